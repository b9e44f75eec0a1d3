"""Image-Adaptive-3DLUT (classifier + three basis tables) as the automatic colour-table network.

Upstream (tools/models/upstream/image_adaptive_3dlut/, Apache-2.0, weights trained on MIT-Adobe
FiveK): a small CNN looks at the picture downscaled to 256 x 256 and outputs three weights; the
table is the weighted sum of three learnt 33^3 basis tables, each stored [channel][b][g][r] with
channels R, G, B (red the fastest axis).

The graph the library ships ('apple/color_correction'):
  input  'input' float [1,3,256,256]   planes B, G, R in 0..1 (the producer writes a BGRA
                                       picture's bytes / 255 in memory order)
  output 'lut'   float [1,3,33,33,33]  planes R, G, B; last dimension the red axis; about 0..1,
                                       the producer clamps
The classifier was trained on R, G, B planes, so its first convolution's input channels are
reversed; the bilinear downscale of the upstream network's first layer is the producer's resize.
Weights are unchanged otherwise. Reading the .pth files needs python3-torch.
"""
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
UPSTREAM = os.path.join(HERE, 'upstream', 'image_adaptive_3dlut')
CLASSIFIER = os.path.join(UPSTREAM, 'sRGB_classifier.pth')
BASIS = os.path.join(UPSTREAM, 'sRGB_LUTs.pth')
INPUT = ('input', [1, 3, 256, 256])
OUTPUT = ('lut', [1, 3, 33, 33, 33])
OPSET = 11
# Upstream classifier layers: (state-dict index of the convolution, stride, padding,
# state-dict index of its instance norm or None). Every convolution but the last is followed by
# LeakyReLU(0.2), then the norm.
LAYERS = [(1, 2, 1, 3), (4, 2, 1, 6), (7, 2, 1, 9), (10, 2, 1, 12), (13, 2, 1, None), (16, 1, 0, None)]


def load_upstream():
    import torch
    classifier = {k: v.numpy() for k, v in torch.load(CLASSIFIER, map_location='cpu').items()}
    luts = torch.load(BASIS, map_location='cpu')
    basis = np.stack([luts[str(i)]['LUT'].numpy() for i in range(3)])   # [3 tables, 3, 33, 33, 33]
    return classifier, basis


def build_colour_lut_model(classifier, basis, doc=''):
    inits, nodes = [], []

    def const(name, arr, dtype=np.float32):
        inits.append(numpy_helper.from_array(np.ascontiguousarray(arr.astype(dtype)), name))
        return name

    def node(op, inputs, output, **attrs):
        nodes.append(helper.make_node(op, inputs, [output], name=output, **attrs))
        return output

    x = 'input'
    for n, (conv, stride, pad, norm) in enumerate(LAYERS):
        w = classifier['model.%d.weight' % conv]
        if n == 0:
            w = w[:, ::-1]  # trained on R, G, B planes; fed B, G, R
        x = node('Conv', [x, const('conv%d_w' % n, w), const('conv%d_b' % n, classifier['model.%d.bias' % conv])],
                 'conv%d' % n, kernel_shape=list(w.shape[2:]), strides=[stride, stride], pads=[pad] * 4)
        if n == len(LAYERS) - 1:
            break
        x = node('LeakyRelu', [x], 'lrelu%d' % n, alpha=0.2)
        if norm is not None:
            x = node('InstanceNormalization', [x, const('norm%d_scale' % n, classifier['model.%d.weight' % norm]),
                                               const('norm%d_bias' % n, classifier['model.%d.bias' % norm])],
                     'norm%d' % n, epsilon=1e-5)
    x = node('Reshape', [x, const('weights_shape', np.array([1, 3]), np.int64)], 'table_weights')
    x = node('MatMul', [x, const('basis', basis.reshape(3, -1))], 'table_flat')
    node('Reshape', [x, const('lut_shape', np.array(OUTPUT[1]), np.int64)], 'lut')

    graph = helper.make_graph(
        nodes, 'colour_lut',
        [helper.make_tensor_value_info(INPUT[0], TensorProto.FLOAT, INPUT[1])],
        [helper.make_tensor_value_info(OUTPUT[0], TensorProto.FLOAT, OUTPUT[1])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid('', OPSET)],
                              producer_name='zlk tools/models')
    model.ir_version = 7
    model.doc_string = doc
    onnx.checker.check_model(model)
    return model


def reference_table(classifier, basis, bgr01):
    """The upstream network in torch on B, G, R planes [3,256,256] (for checking the graph)."""
    import torch
    import torch.nn.functional as F
    x = torch.from_numpy(np.ascontiguousarray(bgr01[::-1]))[None].float()
    for n, (conv, stride, pad, norm) in enumerate(LAYERS):
        x = F.conv2d(x, torch.from_numpy(classifier['model.%d.weight' % conv]),
                     torch.from_numpy(classifier['model.%d.bias' % conv]), stride, pad)
        if n == len(LAYERS) - 1:
            break
        x = F.leaky_relu(x, 0.2)
        if norm is not None:
            x = F.instance_norm(x, weight=torch.from_numpy(classifier['model.%d.weight' % norm]),
                                bias=torch.from_numpy(classifier['model.%d.bias' % norm]), eps=1e-5)
    w = x.flatten().numpy()
    return np.tensordot(w, basis, 1)[None]


def apply_table(rgb01, lut):
    """Applies a [3,D,D,D] table (planes R, G, B, index [b][g][r]) trilinearly to an RGB image in
    0..1, in float (for measurements; the library's own arithmetic is integer)."""
    d = lut.shape[-1]
    p = np.clip(rgb01, 0, 1) * (d - 1)
    i0 = np.minimum(np.floor(p).astype(np.int64), d - 2)
    f = (p - i0).astype(np.float32)
    out = np.zeros_like(rgb01, dtype=np.float32)
    for dr in (0, 1):
        for dg in (0, 1):
            for db in (0, 1):
                w = ((f[..., 0] if dr else 1 - f[..., 0]) * (f[..., 1] if dg else 1 - f[..., 1])
                     * (f[..., 2] if db else 1 - f[..., 2]))
                r, g, b = i0[..., 0] + dr, i0[..., 1] + dg, i0[..., 2] + db
                for c in range(3):
                    out[..., c] += w * lut[c][b, g, r]
    return np.clip(out, 0, 1)
