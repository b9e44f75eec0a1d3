"""Reads the parts of a TFLite flatbuffer that the converter needs.

Works on the raw flatbuffer with python3-flatbuffers, so no generated schema code is
needed. Field slot numbers follow the public TFLite schema (schema.fbs):

  Model:        0 version, 1 operator_codes, 2 subgraphs, 3 description, 4 buffers
  SubGraph:     0 tensors, 1 inputs, 2 outputs, 3 operators, 4 name
  Tensor:       0 shape, 1 type, 2 buffer, 3 name, 4 quantization
  Operator:     0 opcode_index, 1 inputs, 2 outputs, 3 builtin_options_type,
                4 builtin_options, 5 custom_options
  OperatorCode: 0 deprecated_builtin_code, 1 custom_code, 2 version, 3 builtin_code
  Buffer:       0 data
"""
import struct

import flatbuffers
import numpy as np
from flatbuffers import number_types as N
from flatbuffers.table import Table

BUILTIN = {0: 'ADD', 1: 'AVERAGE_POOL_2D', 2: 'CONCATENATION', 3: 'CONV_2D',
           4: 'DEPTHWISE_CONV_2D', 6: 'DEQUANTIZE', 14: 'LOGISTIC', 18: 'MUL', 19: 'RELU',
           21: 'RELU6', 22: 'RESHAPE', 23: 'RESIZE_BILINEAR', 32: 'CUSTOM', 40: 'MEAN',
           117: 'HARD_SWISH'}
TENSOR_TYPES = {0: np.float32, 1: np.float16, 2: np.int32, 3: np.uint8, 4: np.int64, 9: np.int8}


def _field(t, slot):
    return t.Offset(4 + 2 * slot)


def _scalar(t, slot, flags, default=0):
    o = _field(t, slot)
    return t.Get(flags, o + t.Pos) if o else default


def _subtable(t, slot):
    o = _field(t, slot)
    return Table(t.Bytes, t.Indirect(o + t.Pos)) if o else None


def _string(t, slot):
    o = _field(t, slot)
    return t.String(o + t.Pos).decode() if o else None


def _tables(t, slot):
    o = _field(t, slot)
    if not o:
        return []
    start = t.Vector(o)
    return [Table(t.Bytes, t.Indirect(start + 4 * i)) for i in range(t.VectorLen(o))]


def _ints(t, slot):
    o = _field(t, slot)
    return [int(x) for x in t.GetVectorAsNumpy(N.Int32Flags, o)] if o else []


class TfliteModel:
    """The first subgraph of a .tflite file: tensors, constant buffers and operators."""

    def __init__(self, path):
        with open(path, 'rb') as f:
            self.buf = bytearray(f.read())
        root = Table(self.buf, flatbuffers.encode.Get(flatbuffers.packer.uoffset, self.buf, 0))
        self.description = _string(root, 3)
        opcodes = []
        for oc in _tables(root, 1):
            code = max(_scalar(oc, 0, N.Int8Flags), _scalar(oc, 3, N.Int32Flags))
            opcodes.append((code, _string(oc, 1)))
        self.buffers = []
        for b in _tables(root, 4):
            o = _field(b, 0)
            self.buffers.append(bytes(b.GetVectorAsNumpy(N.Uint8Flags, o)) if o else b'')
        sg = _tables(root, 2)[0]
        self.tensors = [dict(shape=_ints(t, 0), type=_scalar(t, 1, N.Int8Flags),
                             buffer=_scalar(t, 2, N.Uint32Flags), name=_string(t, 3))
                        for t in _tables(sg, 0)]
        self.inputs = _ints(sg, 1)
        self.outputs = _ints(sg, 2)
        self.ops = []
        for op in _tables(sg, 3):
            code, custom = opcodes[_scalar(op, 0, N.Uint32Flags)]
            co = _field(op, 5)
            self.ops.append(dict(
                type=custom if code == 32 else BUILTIN.get(code, 'OP%d' % code),
                inputs=_ints(op, 1), outputs=_ints(op, 2), opt=_subtable(op, 4),
                custom=bytes(op.GetVectorAsNumpy(N.Uint8Flags, co)) if co else b''))

    def const(self, ti):
        """The constant data of tensor ti as a numpy array, or None for a computed tensor."""
        t = self.tensors[ti]
        data = self.buffers[t['buffer']] if t['buffer'] < len(self.buffers) else b''
        if not data:
            return None
        return np.frombuffer(data, dtype=TENSOR_TYPES[t['type']]).reshape(t['shape'])


# Builtin option tables (slot numbers from schema.fbs).
def conv_opts(opt):        # Conv2DOptions
    return dict(padding=_scalar(opt, 0, N.Int8Flags), stride_w=_scalar(opt, 1, N.Int32Flags),
                stride_h=_scalar(opt, 2, N.Int32Flags), act=_scalar(opt, 3, N.Int8Flags),
                dil_w=_scalar(opt, 4, N.Int32Flags, 1), dil_h=_scalar(opt, 5, N.Int32Flags, 1))


def dwconv_opts(opt):      # DepthwiseConv2DOptions
    return dict(padding=_scalar(opt, 0, N.Int8Flags), stride_w=_scalar(opt, 1, N.Int32Flags),
                stride_h=_scalar(opt, 2, N.Int32Flags), depth_mult=_scalar(opt, 3, N.Int32Flags),
                act=_scalar(opt, 4, N.Int8Flags), dil_w=_scalar(opt, 5, N.Int32Flags, 1),
                dil_h=_scalar(opt, 6, N.Int32Flags, 1))


def pool_opts(opt):        # Pool2DOptions
    return dict(padding=_scalar(opt, 0, N.Int8Flags), stride_w=_scalar(opt, 1, N.Int32Flags),
                stride_h=_scalar(opt, 2, N.Int32Flags), fw=_scalar(opt, 3, N.Int32Flags),
                fh=_scalar(opt, 4, N.Int32Flags), act=_scalar(opt, 5, N.Int8Flags))


def fused_act(opt):        # Add/Mul options: slot 0 is the fused activation
    return _scalar(opt, 0, N.Int8Flags) if opt is not None else 0


def resize_opts(opt):      # ResizeBilinearOptions: 2 align_corners, 3 half_pixel_centers
    if opt is None:
        return dict(align_corners=False, half_pixel=False)
    return dict(align_corners=bool(_scalar(opt, 2, N.BoolFlags)),
                half_pixel=bool(_scalar(opt, 3, N.BoolFlags)))


def transpose_conv_bias_opts(raw):
    """MediaPipe's custom Convolution2DTransposeBias op stores a raw
    TfLiteTransposeConvParams {int padding (1 SAME, 2 VALID); int stride_w; int stride_h}."""
    pad, sw, sh = struct.unpack('<iii', raw[:12])
    return dict(padding=pad, stride_w=sw, stride_h=sh)
