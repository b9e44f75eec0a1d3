#!/usr/bin/python3
"""Checks the model files in resources/models/ the way the library will use them.

    /usr/bin/python3 tools/models/check_models.py [--models resources/models]

For every file: the ONNX graph declares exactly the tensors the library's producers expect
(names, element types, shapes, no weights left over as inputs), OpenCV DNN loads it from memory
and a forward pass with those names yields the declared shapes and sane values, and the
file is byte-identical to what build_models.py makes from upstream/ now.
Exits non-zero on the first failure.
"""
import argparse
import os
import sys

import cv2
import numpy as np
import onnx

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import build_models  # noqa: E402
import colour_lut  # noqa: E402
import face_detector  # noqa: E402
import lowlight  # noqa: E402


def declared(values, elem_type=onnx.TensorProto.FLOAT):
    out = []
    for v in values:
        t = v.type.tensor_type
        assert t.elem_type == elem_type, '%s has element type %d' % (v.name, t.elem_type)
        out.append((v.name, [d.dim_value for d in t.shape.dim]))
    return out


def load(path):
    data = open(path, 'rb').read()
    model = onnx.load_from_string(data)
    onnx.checker.check_model(model)
    weights = {i.name for i in model.graph.initializer}
    assert not weights & {i.name for i in model.graph.input}, 'weights listed as inputs'
    return data, model, cv2.dnn.readNetFromONNX(np.frombuffer(data, np.uint8))


def check_matte(path, h, w):
    data, model, net = load(path)
    assert declared(model.graph.input) == [('input', [1, 4, h, w])], declared(model.graph.input)
    assert declared(model.graph.output) == [('matte', [1, 1, h, w])], declared(model.graph.output)
    rng = np.random.RandomState(1)
    x = np.concatenate([rng.uniform(0, 255, (1, 3, h, w)), np.zeros((1, 1, h, w))], 1).astype(np.float32)
    net.setInput(x)
    fresh = net.forward('matte')
    assert fresh.shape == (1, 1, h, w), fresh.shape
    assert np.isfinite(fresh).all() and fresh.min() >= 0 and fresh.max() <= 1, (fresh.min(), fresh.max())
    # With a previous matte the result stays within 0..1, lies between the fresh matte and the
    # previous one, and keeps the fresh value wherever the network is certain.
    x[0, 3] = rng.uniform(0, 1, (h, w))
    net.setInput(x)
    blended = net.forward('matte')[0, 0]
    lo, hi = np.minimum(fresh[0, 0], x[0, 3]), np.maximum(fresh[0, 0], x[0, 3])
    assert (blended >= lo - 1e-6).all() and (blended <= hi + 1e-6).all(), 'blend leaves the range'
    sure = np.abs(2 * fresh[0, 0] - 1) >= build_models.BLEND[1]
    assert np.allclose(blended[sure], fresh[0, 0][sure], atol=1e-6), 'blend lags where certain'
    return data


def check_face_detector(path):
    data, model, net = load(path)
    assert declared(model.graph.input) == [face_detector.INPUT], declared(model.graph.input)
    assert sorted(declared(model.graph.output)) == list(face_detector.OUTPUTS), declared(model.graph.output)
    x = np.random.RandomState(2).uniform(-1, 1, (1, 3, 240, 320)).astype(np.float32)
    net.setInput(x)
    boxes, scores = net.forward(['boxes', 'scores'])
    assert boxes.shape == (1, 4420, 4) and scores.shape == (1, 4420, 2), (boxes.shape, scores.shape)
    assert np.allclose(scores.sum(-1), 1, atol=1e-4), 'scores are not (background, face) probabilities'
    return data


def check_colour_lut(path):
    data, model, net = load(path)
    assert declared(model.graph.input) == [colour_lut.INPUT], declared(model.graph.input)
    assert declared(model.graph.output) == [colour_lut.OUTPUT], declared(model.graph.output)
    # A mid-grey picture must give a table that rises along each colour's own axis: planes R, G, B
    # with the red index last, as the producer reads them.
    net.setInput(np.full((1, 3, 256, 256), 0.5, np.float32))
    lut = net.forward('lut')[0]
    assert lut.shape == (3, 33, 33, 33) and np.isfinite(lut).all()
    assert lut[0, 16, 16, -1] > lut[0, 16, 16, 0] + 0.5, 'red does not rise along the last axis'
    assert lut[1, 16, -1, 16] > lut[1, 16, 0, 16] + 0.5, 'green does not rise along the middle axis'
    assert lut[2, -1, 16, 16] > lut[2, 0, 16, 16] + 0.5, 'blue does not rise along the first axis'
    # The graph is the upstream network with its input planes reordered: same table as the
    # original on a real picture.
    bgr = cv2.imread(os.path.join(HERE, '..', '..', 'tests', 'data', 'images', 'grace_hopper_517x606.jpg'))
    x = cv2.resize(bgr, (256, 256), interpolation=cv2.INTER_LINEAR).astype(np.float32).transpose(2, 0, 1) / 255
    net.setInput(x[None])
    classifier, basis = colour_lut.load_upstream()
    err = np.abs(net.forward('lut')[0] - colour_lut.reference_table(classifier, basis, x)[0]).max()
    assert err < 1e-4, 'differs from the upstream network by %g' % err
    return data


def check_lowlight(path):
    data, model, net = load(path)
    w, h = build_models.LOWLIGHT_SIZE
    assert declared(model.graph.input, onnx.TensorProto.UINT8) == [('img', [1, h, w, 4])], model.graph.input
    assert declared(model.graph.output) == [('alpha', [1, 3, h, w])], declared(model.graph.output)
    rng = np.random.RandomState(3)
    img = rng.randint(0, 256, (1, h, w, 4)).astype(np.float32)
    net.setInput(img, 'img')
    alpha = net.forward('alpha')
    assert alpha.shape == (1, 3, h, w) and np.abs(alpha).max() <= 1, 'alpha outside -1..1'
    # The graph is the trained network fed with the R, G, B planes (although the input is BGRA),
    # its three alphas averaged into the one curve every channel gets.
    weights = lowlight.load_weights(build_models.LOWLIGHT_WEIGHTS)
    rgb = img[0, :, :, 2::-1] / 255
    shared = lowlight_reference(weights, rgb).mean(0)
    assert np.abs(alpha[0] - shared[None]).max() < 1e-4, 'not the mean of the network\'s three alphas'
    # A dark picture is brightened, and by more than a bright one.
    gains = []
    for level in (30, 220):
        net.setInput(np.full((1, h, w, 4), level, np.float32), 'img')
        a = net.forward('alpha')[0]
        gains.append(lowlight.apply_curve_np(np.full(a.shape, level / 255, np.float32), a).mean() * 255 - level)
    assert gains[0] > 20 and gains[1] < gains[0], gains
    return data


def lowlight_reference(weights, rgb):
    """The trained network in numpy on an [H,W,3] R, G, B picture in 0..1 -> alpha [3,H,W]."""
    def conv(x, w, b, group):
        n, c = w.shape[0], x.shape[0]
        xp = np.pad(x, ((0, 0), (1, 1), (1, 1))) if w.shape[2] == 3 else x
        out = np.zeros((n,) + x.shape[1:], np.float64)
        per = c // group
        for o in range(n):
            g = o // (n // group)
            for i in range(per):
                for dy in range(w.shape[2]):
                    for dx in range(w.shape[3]):
                        out[o] += w[o, i, dy, dx] * xp[g * per + i, dy:dy + x.shape[1], dx:dx + x.shape[2]]
            out[o] += b[o]
        return out

    def ds(name, x):
        d = conv(x, weights[name + '.depth_conv.weight'], weights[name + '.depth_conv.bias'], x.shape[0])
        return conv(d, weights[name + '.point_conv.weight'], weights[name + '.point_conv.bias'], 1)

    relu = lambda t: np.maximum(t, 0)
    x = rgb.transpose(2, 0, 1).astype(np.float64)
    x1 = relu(ds('e_conv1', x))
    x2 = relu(ds('e_conv2', x1))
    x3 = relu(ds('e_conv3', x2))
    x4 = relu(ds('e_conv4', x3))
    x5 = relu(ds('e_conv5', np.concatenate([x3, x4])))
    x6 = relu(ds('e_conv6', np.concatenate([x2, x5])))
    return np.tanh(ds('e_conv7', np.concatenate([x1, x6])))


def main(models_dir):
    cv2.setNumThreads(1)
    expected = {}
    for entry in build_models.SEGMENTATION:
        rel, _, _, _, h, w = entry
        expected[rel] = build_models.segmentation_model(entry).SerializeToString()
        data = check_matte(os.path.join(models_dir, rel), h, w)
        assert data == expected[rel], '%s differs from a fresh build' % rel
        print('ok  %-24s input [1,4,%d,%d]  matte [1,1,%d,%d]' % (rel, h, w, h, w))
    rel = build_models.FACE_DETECTOR
    data = check_face_detector(os.path.join(models_dir, rel))
    expected[rel] = face_detector.build_face_detector(build_models.FACE_NET).SerializeToString()
    assert data == expected[rel], '%s differs from a fresh build' % rel
    print('ok  %-24s input [1,3,240,320]  boxes [1,4420,4]  scores [1,4420,2]' % rel)
    rel = build_models.COLOUR_LUT
    data = check_colour_lut(os.path.join(models_dir, rel))
    expected[rel] = build_models.colour_lut_model().SerializeToString()
    assert data == expected[rel], '%s differs from a fresh build' % rel
    print('ok  %-24s input [1,3,256,256] B,G,R  lut [1,3,33,33,33] R,G,B' % rel)
    rel = build_models.LOWLIGHT
    data = check_lowlight(os.path.join(models_dir, rel))
    expected[rel] = build_models.lowlight_model().SerializeToString()
    assert data == expected[rel], '%s differs from a fresh build' % rel
    w, h = build_models.LOWLIGHT_SIZE
    print('ok  %-24s img uint8 [1,%d,%d,4] BGRA  alpha [1,3,%d,%d] R,G,B' % (rel, h, w, h, w))
    present = {os.path.relpath(os.path.join(d, f), models_dir)
               for d, _, files in os.walk(models_dir) for f in files}
    stray = sorted(present - set(expected))
    assert not stray, 'files not made by build_models.py: %s' % stray
    print('all %d model files ok' % len(expected))


if __name__ == '__main__':
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--models', default=os.path.join(HERE, '..', '..', 'resources', 'models'))
    main(os.path.normpath(ap.parse_args().models))
