"""The low-light curve network: a Zero-DCE++-style curve estimator, the curve it drives, the
synthetic darkening it is trained and evaluated on, and the ONNX graph the library ships.

Network (after Zero-DCE++: seven depthwise-separable 3x3 layers, 32 channels, skip
concatenations, tanh): RGB in 0..1 -> three maps alpha (R, G, B) in -1..1 for the curve

    x := x + alpha * (x - x^2)        applied nine times, per channel

which brightens where alpha > 0 and keeps 0 and 1 fixed. The same nine rounds are what the
library applies before it fits its low-light table.

The shipped graph ('apple/llm') takes the library's image input and does its own conversion:
  input  'img'   uint8 [1,H,W,4]  BGRA bytes
  output 'alpha' float [1,3,H,W]  alpha for R, G, B (equal: see below)
Inside: Cast -> Transpose to NCHW -> keep B, G, R -> x / 255 -> the network, whose first layer's
input channels are reordered from R, G, B to B, G, R (the same function, no extra node), then the
three alphas are averaged into one shared by R, G and B.

Only numpy and onnx are needed to build the graph; torch is needed only to train.
"""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

CURVE_ROUNDS = 9
FEATURES = 32
# (name, input channels, output channels) of the seven depthwise-separable layers; the inputs of
# 5, 6 and 7 are concatenations [3, 4], [2, 5] and [1, 6].
LAYERS = [('e_conv1', 3, FEATURES), ('e_conv2', FEATURES, FEATURES), ('e_conv3', FEATURES, FEATURES),
          ('e_conv4', FEATURES, FEATURES), ('e_conv5', 2 * FEATURES, FEATURES),
          ('e_conv6', 2 * FEATURES, FEATURES), ('e_conv7', 2 * FEATURES, 3)]
OPSET = 11


def apply_curve_np(x, alpha, rounds=CURVE_ROUNDS):
    """x, alpha: float arrays of the same shape; returns the curve applied `rounds` times."""
    x = x.astype(np.float32)
    alpha = alpha.astype(np.float32)
    for _ in range(rounds):
        x = x + alpha * (x - x * x)
    return x


# --- synthetic darkening -------------------------------------------------------------------------

def srgb_to_linear(x):
    return np.where(x <= 0.04045, x / 12.92, ((x + 0.055) / 1.055) ** 2.4)


def linear_to_srgb(x):
    x = np.clip(x, 0, 1)
    return np.where(x <= 0.0031308, x * 12.92, 1.055 * np.power(x, 1 / 2.4) - 0.055)


def darken_exposure(rgb, gain, full_well, read_noise, rng):
    """A short exposure: linear light times `gain`, Poisson shot noise for a sensor whose
    full scale holds `full_well` electrons, Gaussian read noise, back to sRGB."""
    lin = srgb_to_linear(rgb) * gain
    if full_well > 0:
        lin = rng.poisson(lin * full_well) / full_well
    lin = lin + rng.normal(0, read_noise, lin.shape)
    return linear_to_srgb(lin).astype(np.float32)


def darken_gamma(rgb, gamma, gain, noise, rng):
    """An sRGB-space darkening: gain * x^gamma plus Gaussian noise."""
    out = gain * np.power(rgb, gamma) + rng.normal(0, noise, rgb.shape)
    return np.clip(out, 0, 1).astype(np.float32)


def random_darkening(rgb, rng):
    """One of the two darkenings above with random parameters (the training distribution)."""
    if rng.uniform() < 0.5:
        return darken_exposure(rgb, rng.uniform(0.03, 0.35), rng.uniform(300, 4000),
                               rng.uniform(0.0005, 0.004), rng)
    return darken_gamma(rgb, rng.uniform(1.3, 2.6), rng.uniform(0.35, 0.9), rng.uniform(0, 0.015), rng)


# --- ONNX graph ----------------------------------------------------------------------------------

def build_lowlight_model(weights, height, width, doc=''):
    """weights: dict of numpy arrays named like the torch state dict
    ('e_conv1.depth_conv.weight', ...). Returns the ONNX model of the module docstring."""
    inits, nodes = [], []

    def const(name, arr):
        inits.append(numpy_helper.from_array(np.ascontiguousarray(arr.astype(np.float32)), name))
        return name

    def node(op, inputs, output, **attrs):
        nodes.append(helper.make_node(op, inputs, [output], name=output, **attrs))
        return output

    x = node('Cast', ['img'], 'img_float', to=TensorProto.FLOAT)
    x = node('Transpose', [x], 'img_planes', perm=[0, 3, 1, 2])
    inits.append(numpy_helper.from_array(np.array([0], np.int64), 'slice_start'))
    inits.append(numpy_helper.from_array(np.array([3], np.int64), 'slice_end'))
    inits.append(numpy_helper.from_array(np.array([1], np.int64), 'slice_axis'))
    x = node('Slice', [x, 'slice_start', 'slice_end', 'slice_axis'], 'bgr_bytes')
    x = node('Mul', [x, const('inv255', np.array([1 / 255], np.float32))], 'bgr')

    def ds_conv(name, inp, in_ch, out_ch, bgr_input=False):
        dw = weights[name + '.depth_conv.weight']
        dwb = weights[name + '.depth_conv.bias']
        if bgr_input:  # the network was trained on R, G, B planes; the graph feeds B, G, R
            dw, dwb = dw[::-1], dwb[::-1]
            pw = weights[name + '.point_conv.weight'][:, ::-1]
        else:
            pw = weights[name + '.point_conv.weight']
        d = node('Conv', [inp, const(name + '_dw_w', dw), const(name + '_dw_b', dwb)], name + '_dw',
                 kernel_shape=[3, 3], pads=[1, 1, 1, 1], group=in_ch)
        return node('Conv', [d, const(name + '_pw_w', pw),
                             const(name + '_pw_b', weights[name + '.point_conv.bias'])], name + '_pw',
                    kernel_shape=[1, 1])

    relu = lambda t: node('Relu', [t], t + '_relu')
    cat = lambda a, b, n: node('Concat', [a, b], n, axis=1)
    x1 = relu(ds_conv('e_conv1', x, 3, FEATURES, bgr_input=True))
    x2 = relu(ds_conv('e_conv2', x1, FEATURES, FEATURES))
    x3 = relu(ds_conv('e_conv3', x2, FEATURES, FEATURES))
    x4 = relu(ds_conv('e_conv4', x3, FEATURES, FEATURES))
    x5 = relu(ds_conv('e_conv5', cat(x3, x4, 'cat34'), 2 * FEATURES, FEATURES))
    x6 = relu(ds_conv('e_conv6', cat(x2, x5, 'cat25'), 2 * FEATURES, FEATURES))
    r = ds_conv('e_conv7', cat(x1, x6, 'cat16'), 2 * FEATURES, 3)
    a = node('Tanh', [r], 'alpha_rgb')
    # One curve for all three channels: the mean of the network's three alphas in each plane, so the
    # curve changes brightness and contrast but never hue (a grey stays grey). Colour balance is the
    # colour correction's job; per-channel curves tinted the pictures.
    node('Conv', [a, const('alpha_mean_w', np.full((3, 3, 1, 1), 1 / 3, np.float32))], 'alpha', kernel_shape=[1, 1])

    graph = helper.make_graph(
        nodes, 'lowlight_curves',
        [helper.make_tensor_value_info('img', TensorProto.UINT8, [1, height, width, 4])],
        [helper.make_tensor_value_info('alpha', TensorProto.FLOAT, [1, 3, height, width])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid('', OPSET)],
                              producer_name='zlk tools/models')
    model.ir_version = 7
    model.doc_string = doc
    onnx.checker.check_model(model)
    return model


def load_weights(path):
    with np.load(path) as z:
        return {k: z[k] for k in z.files}
