"""MediaPipe selfie segmentation (TFLite) to ONNX, and the matte wrapper around it.

The TFLite graph is NHWC with fp16 weights and one custom op; it is rewritten node by node
into an NCHW ONNX graph with fp32 weights that OpenCV DNN 4.6 runs:

  DEQUANTIZE (fp16 constants)   -> folded into fp32 initializers
  CONV_2D / DEPTHWISE_CONV_2D   -> Conv (depthwise as a grouped Conv), SAME padding made explicit
  Convolution2DTransposeBias    -> ConvTranspose with bias
  HARD_SWISH                    -> x * HardSigmoid(x)
  MEAN over H, W, global AVERAGE_POOL_2D -> GlobalAveragePool
  RESIZE_BILINEAR               -> Resize (linear, half_pixel or align_corners as stored)
  RELU, LOGISTIC, ADD, MUL      -> Relu, Sigmoid, Add, Mul

The network is fully convolutional with a total stride of 16, so it is rebuilt for any input
size whose sides are multiples of 16: every padding is recomputed from the new spatial sizes.
"""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

import tflite_reader as tr

OPSET = 11


def _same_pads(size, k, s, d=1):
    """TensorFlow SAME padding (before, after) for one axis."""
    k_eff = (k - 1) * d + 1
    out = (size + s - 1) // s
    total = max((out - 1) * s + k_eff - size, 0)
    return total // 2, total - total // 2


class GraphBuilder:
    """Collects nodes and initializers under unique, stable names. With share_constants, equal
    constants (same type, shape and bytes) are stored once, so a network added several times
    (one copy per input scale) carries its weights once."""

    def __init__(self, prefix='', share_constants=False):
        self.prefix = prefix
        self.nodes = []
        self.inits = []
        self._count = 0
        self._shared = {} if share_constants else None

    def name(self, stem):
        self._count += 1
        return '%s%s_%d' % (self.prefix, stem, self._count)

    def const(self, arr, stem='c'):
        arr = np.ascontiguousarray(arr)
        key = (arr.dtype.str, arr.shape, arr.tobytes())
        if self._shared is not None and key in self._shared:
            return self._shared[key]
        n = self.name(stem)
        self.inits.append(numpy_helper.from_array(arr, n))
        if self._shared is not None:
            self._shared[key] = n
        return n

    def node(self, op, inputs, stem=None, output=None, **attrs):
        out = output or self.name(stem or op.lower())
        self.nodes.append(helper.make_node(op, list(inputs), [out], **attrs))
        return out


def add_selfie_network(g, tflite_path, x, height, width):
    """Appends the selfie network to builder g. x names an NCHW float tensor [1,3,height,width]
    holding RGB in 0..1; returns the name of the [1,1,height,width] person probability."""
    if height % 16 or width % 16:
        raise ValueError('input sides must be multiples of 16, got %dx%d' % (width, height))
    m = tr.TfliteModel(tflite_path)
    value = {m.inputs[0]: x}            # TFLite tensor index -> ONNX value name
    size = {m.inputs[0]: (height, width)}  # TFLite tensor index -> spatial size at our input size
    folded = {}

    def weights(ti):
        if ti in folded:
            return folded[ti]
        c = m.const(ti)
        return None if c is None else c.astype(np.float32)

    def activation(out, act):
        if act == 0:
            return out
        if act == 1:
            return g.node('Relu', [out])
        raise NotImplementedError('fused activation %d' % act)

    for op in m.ops:
        kind, ins, outs = op['type'], op['inputs'], op['outputs']
        if kind == 'DEQUANTIZE':
            folded[outs[0]] = m.const(ins[0]).astype(np.float32)
            continue
        src = value.get(ins[0])
        hw = size.get(ins[0])
        if kind in ('CONV_2D', 'DEPTHWISE_CONV_2D'):
            o = tr.conv_opts(op['opt']) if kind == 'CONV_2D' else tr.dwconv_opts(op['opt'])
            w = weights(ins[1])
            if kind == 'CONV_2D':
                w, group = w.transpose(0, 3, 1, 2), 1        # OHWI -> OIHW
            else:
                w, group = w.transpose(3, 0, 1, 2), w.shape[3]  # 1HWC -> C1HW
            kh, kw = w.shape[2:]
            if o['padding'] == 0:       # SAME
                pt, pb = _same_pads(hw[0], kh, o['stride_h'], o['dil_h'])
                pl, pr = _same_pads(hw[1], kw, o['stride_w'], o['dil_w'])
                oh = -(-hw[0] // o['stride_h'])
                ow = -(-hw[1] // o['stride_w'])
            else:                       # VALID
                pt = pb = pl = pr = 0
                oh = (hw[0] - (kh - 1) * o['dil_h'] - 1) // o['stride_h'] + 1
                ow = (hw[1] - (kw - 1) * o['dil_w'] - 1) // o['stride_w'] + 1
            conv_in = [src, g.const(w, 'w')]
            if len(ins) > 2 and ins[2] >= 0:
                conv_in.append(g.const(weights(ins[2]), 'b'))
            out = g.node('Conv', conv_in, 'conv', kernel_shape=[kh, kw],
                         strides=[o['stride_h'], o['stride_w']],
                         dilations=[o['dil_h'], o['dil_w']], pads=[pt, pl, pb, pr], group=group)
            value[outs[0]], size[outs[0]] = activation(out, o['act']), (oh, ow)
            continue
        if kind == 'Convolution2DTransposeBias':
            o = tr.transpose_conv_bias_opts(op['custom'])
            w = weights(ins[1]).transpose(3, 0, 1, 2)      # OHWI -> IOHW
            kh, kw = w.shape[2:]
            oh, ow = hw[0] * o['stride_h'], hw[1] * o['stride_w']
            ph = max((hw[0] - 1) * o['stride_h'] + kh - oh, 0)
            pw = max((hw[1] - 1) * o['stride_w'] + kw - ow, 0)
            value[outs[0]] = g.node('ConvTranspose', [src, g.const(w, 'w'), g.const(weights(ins[2]), 'b')],
                                    'deconv', kernel_shape=[kh, kw],
                                    strides=[o['stride_h'], o['stride_w']],
                                    pads=[ph // 2, pw // 2, ph - ph // 2, pw - pw // 2])
            size[outs[0]] = (oh, ow)
            continue
        if kind == 'RELU':
            out = g.node('Relu', [src])
        elif kind == 'LOGISTIC':
            out = g.node('Sigmoid', [src])
        elif kind == 'HARD_SWISH':
            gate = g.node('HardSigmoid', [src], 'hsig', alpha=1.0 / 6, beta=0.5)
            out = g.node('Mul', [src, gate], 'hswish')
        elif kind in ('ADD', 'MUL'):
            a, b = value[ins[0]], value[ins[1]]
            out = activation(g.node(kind.capitalize(), [a, b]), tr.fused_act(op['opt']))
            # Broadcasting of a squeezed [1,C,1,1] operand keeps the larger spatial size.
            hw = max(size[ins[0]], size[ins[1]])
        elif kind == 'MEAN':
            axes = sorted(int(v) for v in m.const(ins[1]))
            assert axes == [1, 2], axes
            out, hw = g.node('GlobalAveragePool', [src], 'gap'), (1, 1)
        elif kind == 'AVERAGE_POOL_2D':
            # Only the global form occurs: the window covers the whole feature map.
            po = tr.pool_opts(op['opt'])
            assert [po['fh'], po['fw']] == m.tensors[ins[0]]['shape'][1:3], po
            out, hw = activation(g.node('GlobalAveragePool', [src], 'gap'), po['act']), (1, 1)
        elif kind == 'RESIZE_BILINEAR':
            ro = tr.resize_opts(op['opt'])
            th, tw = (int(v) for v in m.const(ins[1]))
            sh, sw = m.tensors[ins[0]]['shape'][1:3]
            fh, fw = th // sh, tw // sw            # the graph only upsamples by whole factors
            assert fh * sh == th and fw * sw == tw
            mode = 'align_corners' if ro['align_corners'] else (
                'half_pixel' if ro['half_pixel'] else 'asymmetric')
            out = g.node('Resize', [src, g.const(np.zeros(0, np.float32), 'roi'),
                                    g.const(np.array([1, 1, fh, fw], np.float32), 'scales')],
                         'resize', mode='linear', coordinate_transformation_mode=mode)
            hw = (hw[0] * fh, hw[1] * fw)
        else:
            raise NotImplementedError(kind)
        value[outs[0]], size[outs[0]] = out, hw

    result = m.outputs[0]
    assert size[result] == (height, width), size[result]
    return value[result]


def add_temporal_blend(g, fresh, previous, floor, full_at, height, width):
    """Blends the network's matte m with the previous matte p where the network is unsure.

    The confidence c = |2m - 1| is 0 where m is 0.5 and 1 where m is 0 or 1. The share kept
    from the previous matte falls linearly from 1 - floor at c = 0 to nothing at c = full_at:
        keep = clip((1 - floor) * (1 - c / full_at), 0, 1)
        out  = m + keep * (p - m)
    Confident pixels therefore follow the network at once (no lag behind motion), while the
    pixels it hesitates over, mostly along the outline, move only part of the way each frame,
    which removes most of the flicker there. With both inputs in 0..1 the output is too.

    A previous plane that is zero everywhere means there is no history yet (a new producer):
    then keep is forced to 0 and the network's matte passes through unchanged, instead of
    the first frame being pulled towards "background" where the network is unsure.
    """
    two_m = g.node('Mul', [fresh, g.const(np.array(2, np.float32))], 'blend_2m')
    centred = g.node('Sub', [two_m, g.const(np.array(1, np.float32))], 'blend_centred')
    conf = g.node('Abs', [centred], 'blend_confidence')
    # HardSigmoid is max(0, min(1, alpha * x + beta)): the clipped ramp in one node
    # (OpenCV 4.6 reads Clip only in its attribute form, which opset 11 no longer has).
    keep = g.node('HardSigmoid', [conf], 'blend_keep',
                  alpha=-(1.0 - floor) / full_at, beta=1.0 - floor)
    # History gate: 1 when any previous value is above about 1e-6, else 0. OpenCV 4.6 does
    # not broadcast a [1,1,1,1] operand in Mul, so the gate is spread to H x W by Resize.
    peak = g.node('ReduceMax', [previous], 'blend_peak', axes=[1, 2, 3], keepdims=1)
    gate = g.node('HardSigmoid', [peak], 'blend_gate', alpha=1e6, beta=0.0)
    gate = g.node('Resize', [gate, g.const(np.zeros(0, np.float32), 'roi'),
                             g.const(np.array([1, 1, height, width], np.float32), 'scales')],
                  'blend_gate_map', mode='nearest')
    keep = g.node('Mul', [keep, gate], 'blend_keep_gated')
    delta = g.node('Sub', [previous, fresh], 'blend_delta')
    step = g.node('Mul', [keep, delta], 'blend_step')
    return g.node('Add', [fresh, step], output='matte')


def _resize_to(g, x, channels, height, width):
    """Bilinear (half-pixel) resize of an NCHW tensor [1,channels,...] to height x width."""
    return g.node('Resize', [x, g.const(np.zeros(0, np.float32), 'roi'), g.const(np.zeros(0, np.float32), 'scales'),
                             g.const(np.array([1, channels, height, width], np.int64), 'sizes')],
                  'resize', mode='linear', coordinate_transformation_mode='half_pixel')


def add_multiscale_network(g, tflite_path, rgb01, height, width, extra_sizes):
    """The network run on the picture at its own size and again at each (height, width) of
    extra_sizes (the picture scaled down bilinearly, the matte scaled back up); the result is
    the mean of the mattes. At a smaller size the network sees more of the person within its
    receptive field, at a larger one it draws the outline more finely; the mean keeps the
    confident parts that the scales agree on and damps what only one of them sees."""
    mattes = [add_selfie_network(g, tflite_path, rgb01, height, width)]
    for h, w in extra_sizes:
        small = _resize_to(g, rgb01, 3, h, w)
        mattes.append(_resize_to(g, add_selfie_network(g, tflite_path, small, h, w), 1, height, width))
    total = mattes[0]
    for m in mattes[1:]:
        total = g.node('Add', [total, m], 'scale_sum')
    return g.node('Mul', [total, g.const(np.array(1.0 / len(mattes), np.float32))], 'scale_mean')


def build_matte_model(tflite_path, height, width, blend=None, doc='', extra_sizes=()):
    """The shipped matte model: input 'input' [1,4,H,W] (R, G, B as 0..255 and the previous
    matte in 0..1), output 'matte' [1,1,H,W] in 0..1. blend is None (the network's matte
    is returned as is) or (floor, full_at) for add_temporal_blend. extra_sizes lists further
    (height, width) the network also runs at (add_multiscale_network)."""
    g = GraphBuilder(share_constants=bool(extra_sizes))
    starts = lambda v: g.const(np.array([v], np.int64))
    axis1 = g.const(np.array([1], np.int64), 'axes')
    rgb = g.node('Slice', ['input', starts(0), starts(3), axis1], 'rgb')
    rgb01 = g.node('Mul', [rgb, g.const(np.array(1.0 / 255.0, np.float32))], 'rgb01')
    if extra_sizes:
        fresh = add_multiscale_network(g, tflite_path, rgb01, height, width, extra_sizes)
    else:
        fresh = add_selfie_network(g, tflite_path, rgb01, height, width)
    if blend is None:
        g.nodes[-1].output[0] = 'matte'
    else:
        previous = g.node('Slice', ['input', starts(3), starts(4), axis1], 'previous')
        add_temporal_blend(g, fresh, previous, *blend, height, width)
    graph = helper.make_graph(
        g.nodes, 'matte',
        [helper.make_tensor_value_info('input', TensorProto.FLOAT, [1, 4, height, width])],
        [helper.make_tensor_value_info('matte', TensorProto.FLOAT, [1, 1, height, width])],
        g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid('', OPSET)],
                              producer_name='zlk tools/models')
    model.ir_version = 7
    model.doc_string = doc
    onnx.checker.check_model(model)
    return model
