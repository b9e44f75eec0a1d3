#!/usr/bin/python3
"""Rebuilds every model file in resources/models/ from the upstream files in upstream/.

Run with Debian's Python (python3-onnx, python3-numpy, python3-flatbuffers, and python3-torch to
read the colour-table network's .pth files):
    /usr/bin/python3 tools/models/build_models.py [--out resources/models]
The output is deterministic: the same upstream files give byte-identical model files.
"""
import argparse
import hashlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import colour_lut  # noqa: E402
import face_detector  # noqa: E402
import lowlight  # noqa: E402
import selfie  # noqa: E402

UPSTREAM = os.path.join(HERE, 'upstream')
SELFIE_DIR = os.path.join(UPSTREAM, 'mediapipe_selfie_segmentation')
LANDSCAPE_NET = os.path.join(SELFIE_DIR, 'selfie_segmentation_landscape.tflite')
SQUARE_NET = os.path.join(SELFIE_DIR, 'selfie_segmentation.tflite')
FACE_NET = os.path.join(UPSTREAM, 'ultra_light_face_detector',
                        'version-RFB-320_without_postprocessing.onnx')

# Temporal blend (floor, full_at), see selfie.add_temporal_blend; chosen with
# evaluate.py --tune on the chroma-key clips and a moving-person sequence.
BLEND = (0.1, 0.9)

# Segmentation catalogue: model file -> (family, preset, network, input height, input width).
# Family 0 serves frames at least as wide as high with the landscape network at 16:9-like
# sizes; family 1 serves upright frames with the square network. Presets are speed/quality
# tiers, each at least as good as the next on the set of segmentation_set.py: 0 best, 1 the
# default, 2 lighter, 3 lightest. At 192x112 and 160x96 the landscape network keeps people at
# the frame edges and against bright or furry backgrounds that it loses at its 256x144 (and
# far more often at 336x192, which the first preset 0 used), but there it takes large round
# objects (a cup) for a head, which 256x144 does not; presets 0 and 1 average the network
# over several of these sizes (MULTISCALE).
SEGMENTATION = [
    ('apple/m-1.0.1', 0, 0, LANDSCAPE_NET, 144, 256),
    ('apple/m-5.5.0', 0, 1, LANDSCAPE_NET, 144, 256),
    ('apple/m-3.1.1', 0, 2, LANDSCAPE_NET, 112, 192),
    ('apple/m-4.0.1', 0, 3, LANDSCAPE_NET, 96, 160),
    ('apple/pmq', 1, 0, SQUARE_NET, 320, 256),
    ('apple/pmb', 1, 1, SQUARE_NET, 256, 256),
    ('apple/pms', 1, 2, SQUARE_NET, 224, 176),
    ('apple/pml', 1, 3, SQUARE_NET, 160, 128),
]
# Further (height, width) a segmentation model also runs its network at, inside the graph
# (selfie.add_multiscale_network); the matte is the mean over all its sizes.
MULTISCALE = {
    'apple/m-1.0.1': ((112, 192), (96, 160)),
    'apple/m-5.5.0': ((96, 160),),
}
FACE_DETECTOR = 'apple/face_detector_ulf'

# Automatic colour tables: Image-Adaptive-3DLUT, wrapped (colour_lut.py).
COLOUR_LUT = 'apple/color_correction'

# Low-light curves: our own network (lowlight.py), trained by train_lowlight.py into
# lowlight_weights.npz, at a fixed input of LOWLIGHT_SIZE (width, height). The library fits a
# global table from the curve, so a small picture of the frame is enough.
LOWLIGHT = 'apple/llm'
LOWLIGHT_WEIGHTS = os.path.join(HERE, 'lowlight_weights.npz')
LOWLIGHT_SIZE = (128, 72)


def segmentation_model(entry, blend=BLEND):
    path, family, preset, net, h, w = entry
    extra = MULTISCALE.get(path, ())
    doc = ('Person matte, family %d preset %d. Input [1,4,%d,%d]: R, G, B as 0..255 and the '
           'previous matte in 0..1. Output [1,1,%d,%d] in 0..1. Network: %s (MediaPipe selfie '
           'segmentation, Apache-2.0)%s.' % (
               family, preset, h, w, h, w, os.path.basename(net),
               ', also run at %s and averaged' % ', '.join('%dx%d' % (sw, sh) for sh, sw in extra)
               if extra else ''))
    return selfie.build_matte_model(net, h, w, blend, doc, extra)


def colour_lut_model():
    classifier, basis = colour_lut.load_upstream()
    doc = ('Automatic colour table. Input [1,3,256,256]: planes B, G, R in 0..1. Output [1,3,33,33,33]: '
           'planes R, G, B, index [b][g][r]. Network: Image-Adaptive-3DLUT sRGB classifier and basis '
           'tables (Apache-2.0; weights trained on MIT-Adobe FiveK).')
    return colour_lut.build_colour_lut_model(classifier, basis, doc)


def lowlight_model():
    w, h = LOWLIGHT_SIZE
    doc = ('Low-light curves. Input img [1,%d,%d,4]: BGRA bytes. Output alpha [1,3,%d,%d]: per-pixel alpha '
           'for R, G, B of x + alpha (x - x^2), applied nine times. Network: our own, trained by '
           'tools/models/train_lowlight.py.' % (h, w, h, w))
    return lowlight.build_lowlight_model(lowlight.load_weights(LOWLIGHT_WEIGHTS), h, w, doc)


def build_all(out_dir):
    products = [(e[0], segmentation_model(e)) for e in SEGMENTATION]
    products.append((FACE_DETECTOR, face_detector.build_face_detector(FACE_NET)))
    products.append((COLOUR_LUT, colour_lut_model()))
    products.append((LOWLIGHT, lowlight_model()))
    for rel, model in products:
        data = model.SerializeToString()
        dst = os.path.join(out_dir, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        with open(dst, 'wb') as f:
            f.write(data)
        print('%-26s %8d bytes  sha256 %s' % (rel, len(data), hashlib.sha256(data).hexdigest()[:16]))


if __name__ == '__main__':
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--out', default=os.path.join(HERE, '..', '..', 'resources', 'models'))
    build_all(os.path.normpath(ap.parse_args().out))
