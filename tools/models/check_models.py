#!/usr/bin/python3
"""Checks the model files in resources/models/ the way the library will use them.

    /usr/bin/python3 tools/models/check_models.py [--models resources/models]

For every file: the ONNX graph declares exactly the tensors the library's producers expect
(names, float32, shapes, no weights left over as inputs), OpenCV DNN loads it from memory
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
import face_detector  # noqa: E402


def declared(values):
    out = []
    for v in values:
        t = v.type.tensor_type
        assert t.elem_type == onnx.TensorProto.FLOAT, '%s is not float32' % v.name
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
    present = {os.path.relpath(os.path.join(d, f), models_dir)
               for d, _, files in os.walk(models_dir) for f in files}
    stray = sorted(present - set(expected))
    assert not stray, 'files not made by build_models.py: %s' % stray
    print('all %d model files ok' % len(expected))


if __name__ == '__main__':
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--models', default=os.path.join(HERE, '..', '..', 'resources', 'models'))
    main(os.path.normpath(ap.parse_args().models))
