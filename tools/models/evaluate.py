#!/usr/bin/python3
"""Measures the shipped models and tunes the temporal matte blend.

    /usr/bin/python3 tools/models/evaluate.py --media DIR            # report
    /usr/bin/python3 tools/models/evaluate.py --media DIR --tune     # blend parameter search

DIR is a media folder with segmentation/grid_chromakey/{images,masks,trimaps}/,
video/grid_*_360x288.mpg and images/ (face photos). The report gives, per segmentation model:
OpenCV DNN time on one thread; mean IoU against the chroma-key masks (trimap value 128 left
out; image resized to the model input, empty previous matte, matte upscaled and cut at 0.5);
and on one clip the mean absolute frame-to-frame matte change with and without the blend
(each output fed back as the next previous matte). It then counts the faces the detector
finds in two photos, decoding the raw outputs the way the library's parser does.
"""
import argparse
import glob
import os
import sys
import time

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import build_models  # noqa: E402

MODELS = os.path.normpath(os.path.join(HERE, '..', '..', 'resources', 'models'))


def load(model_or_path):
    if isinstance(model_or_path, str):
        return cv2.dnn.readNetFromONNX(model_or_path)
    data = model_or_path.SerializeToString()
    return cv2.dnn.readNetFromONNX(np.frombuffer(data, np.uint8))


def to_planes(bgr, h, w):
    """The R, G, B planes (0..255 floats) of an image resized to the model input."""
    small = cv2.resize(bgr, (w, h), interpolation=cv2.INTER_AREA)
    return small[:, :, ::-1].transpose(2, 0, 1).astype(np.float32)


def run_matte(net, planes, previous):
    net.setInput(np.concatenate([planes, previous[None]])[None])
    return net.forward('matte')[0, 0]


def read_clip(path):
    cap = cv2.VideoCapture(path)
    frames = []
    while True:
        ok, f = cap.read()
        if not ok:
            return frames
        frames.append(f)


def chromakey_set(media):
    d = os.path.join(media, 'segmentation', 'grid_chromakey')
    names = sorted(os.path.basename(p) for p in glob.glob(os.path.join(d, 'images', '*.png')))
    return [(n, cv2.imread(os.path.join(d, 'images', n)),
             cv2.imread(os.path.join(d, 'trimaps', n), cv2.IMREAD_GRAYSCALE)) for n in names]


def iou(matte, trimap):
    """IoU of a model-size matte, upscaled to the trimap and cut at 0.5; 128 = don't care."""
    up = cv2.resize(matte, (trimap.shape[1], trimap.shape[0]), interpolation=cv2.INTER_LINEAR) > 0.5
    valid, truth = trimap != 128, trimap == 255
    return ((up & truth) & valid).sum() / max(((up | truth) & valid).sum(), 1)


def time_ms(net, h, w, runs=30):
    x = np.random.RandomState(0).uniform(0, 255, (1, 4, h, w)).astype(np.float32)
    x[0, 3] /= 255
    for _ in range(3):
        net.setInput(x)
        net.forward('matte')
    t = []
    for _ in range(runs):
        t0 = time.perf_counter()
        net.setInput(x)
        net.forward('matte')
        t.append(time.perf_counter() - t0)
    return 1000 * np.median(t), 1000 * np.min(t)


def mean_change(net, frames, h, w, feed_back=True):
    prev = np.zeros((h, w), np.float32)
    last, changes = None, []
    for f in frames:
        m = run_matte(net, to_planes(f, h, w), prev if feed_back else np.zeros_like(prev))
        if last is not None:
            changes.append(np.abs(m - last).mean())
        last = prev = m
    return float(np.mean(changes))


# Face detector: anchors and decoding as the library's parser does them. ------------------
def face_priors():
    levels = [(8, (10, 16, 24)), (16, (32, 48)), (32, (64, 96)), (64, (128, 192, 256))]
    out = []
    for stride, sizes in levels:
        sw, sh = 320 / stride, 240 / stride
        for r in range(int(np.ceil(240 / stride))):
            for c in range(int(np.ceil(320 / stride))):
                for s in sizes:
                    out.append([(c + .5) / sw, (r + .5) / sh, s / 320, s / 240])
    return np.clip(np.array(out, np.float32), 0, 1)


def detect_faces(net, bgr, priors):
    """Letterboxes the photo into 320x240, runs the net and returns merged face boxes."""
    scale = min(320 / bgr.shape[1], 240 / bgr.shape[0])
    w, h = round(bgr.shape[1] * scale), round(bgr.shape[0] * scale)
    canvas = np.zeros((240, 320, 3), np.uint8)
    x0, y0 = (320 - w) // 2, (240 - h) // 2
    canvas[y0:y0 + h, x0:x0 + w] = cv2.resize(bgr, (w, h), interpolation=cv2.INTER_AREA)
    x = ((canvas[:, :, ::-1].astype(np.float32) - 127) / 128).transpose(2, 0, 1)[None]
    net.setInput(x)
    boxes, scores = net.forward(['boxes', 'scores'])
    cands = []
    for k in np.nonzero(scores[0, :, 1] >= 0.7)[0]:
        b, (pcx, pcy, pw, ph) = boxes[0, k], priors[k]
        cx, cy = b[0] * 0.1 * pw + pcx, b[1] * 0.1 * ph + pcy
        bw, bh = np.exp(b[2] * 0.2) * pw, np.exp(b[3] * 0.2) * ph
        cands.append(((cx - bw / 2) * 320, (cy - bh / 2) * 240, bw * 320, bh * 240, scores[0, k, 1]))
    cands.sort(key=lambda c: -c[4])
    taken, result = [False] * len(cands), []
    for i, a in enumerate(cands):
        if taken[i]:
            continue
        taken[i], cluster = True, [a]
        for j in range(i + 1, len(cands)):
            k = cands[j]
            if taken[j]:
                continue
            ih = min(a[1] + a[3], k[1] + k[3]) - max(a[1], k[1]) + 1
            iw = min(a[0] + a[2], k[0] + k[2]) - max(a[0], k[0]) + 1
            if ih <= 0 or iw <= 0:
                continue
            inter = iw * ih
            union = (a[2] + 1) * (a[3] + 1) + (k[2] + 1) * (k[3] + 1) - inter
            if inter / union > 0.3:
                taken[j] = True
                cluster.append(k)
        c = np.array(cluster)
        wt = np.exp(c[:, 4]) / np.exp(c[:, 4]).sum()
        x1, y1 = (wt * c[:, 0]).sum(), (wt * c[:, 1]).sum()
        x2, y2 = (wt * (c[:, 0] + c[:, 2])).sum(), (wt * (c[:, 1] + c[:, 3])).sum()
        result.append((x1, y1, x2 - x1, y2 - y1, (wt * c[:, 4]).sum()))
    return result


def report(media, clip):
    cv2.setNumThreads(1)
    stills = chromakey_set(media)
    frames = read_clip(os.path.join(media, 'video', 'grid_%s_360x288.mpg' % clip))
    print('%-14s %-6s %-9s %8s %8s %9s %8s %8s %8s' % (
        'model', 'fam/pr', 'input', 'ms(med)', 'ms(min)', 'IoU mean', 'IoU min',
        'chg raw', 'chg blend'))
    for entry in build_models.SEGMENTATION:
        path, family, preset, _, h, w = entry
        net = load(os.path.join(MODELS, path))
        med, best = time_ms(net, h, w)
        scores = [iou(run_matte(net, to_planes(img, h, w), np.zeros((h, w), np.float32)), tri)
                  for _, img, tri in stills]
        raw = load(build_models.segmentation_model(entry, blend=None))
        print('%-14s %d/%d    %3dx%-5d %8.1f %8.1f %9.4f %8.4f %8.5f %8.5f' % (
            path, family, preset, w, h, med, best, np.mean(scores), np.min(scores),
            mean_change(raw, frames, h, w), mean_change(net, frames, h, w)), flush=True)
    net, priors = load(os.path.join(MODELS, build_models.FACE_DETECTOR)), face_priors()
    for name in ('grace_hopper_517x606.jpg', 'whitehouse_two_people_1126x661.jpg'):
        faces = detect_faces(net, cv2.imread(os.path.join(media, 'images', name)), priors)
        print('faces in %s: %d  %s' % (name, len(faces),
                                       ['(%.0f,%.0f %.0fx%.0f s=%.3f)' % f for f in faces]))


# Blend tuning. -------------------------------------------------------------------------
def blend_np(m, prev, floor, full_at):
    """The same arithmetic as selfie.add_temporal_blend."""
    if prev.max() < 1e-6:
        return m
    keep = np.clip((1 - floor) * (1 - np.abs(2 * m - 1) / full_at), 0, 1)
    return m + keep * (prev - m)


def pan(img, dx, interp):
    mat = np.float32([[1, 0, dx], [0, 1, 0]])
    return cv2.warpAffine(img, mat, (img.shape[1], img.shape[0]), flags=interp,
                          borderMode=cv2.BORDER_REPLICATE)


def tune(media):
    """Grid search over (floor, full_at) for the default landscape model.

    Raw network mattes do not depend on the previous plane, so each sequence is run through
    the network once and the blend is replayed in numpy for every candidate. Scores:
      flicker  mean |matte(t) - matte(t-1)| on the three clips (lower is steadier);
      clip IoU IoU at the chroma-key frames 10, 40 and 70 reached with history;
      pan IoU  IoU on stills panned 6 px per frame (at 360x288) for 12 frames, which
               measures how far the blended matte lags behind a moving person.
    """
    cv2.setNumThreads(2)
    entry = next(e for e in build_models.SEGMENTATION if e[1:3] == (0, 1))
    _, _, _, _, h, w = entry
    net = load(build_models.segmentation_model(entry, blend=None))
    zero = np.zeros((h, w), np.float32)
    tri_dir = os.path.join(media, 'segmentation', 'grid_chromakey', 'trimaps')
    clips = []
    for p in sorted(glob.glob(os.path.join(media, 'video', 'grid_*_360x288.mpg'))):
        name = os.path.basename(p).split('_')[1]
        raw = [run_matte(net, to_planes(f, h, w), zero) for f in read_clip(p)]
        tris = {k: cv2.imread(os.path.join(tri_dir, '%s_f%03d.png' % (name, k)), cv2.IMREAD_GRAYSCALE)
                for k in (10, 40, 70)}
        clips.append((raw, {k: t for k, t in tris.items() if t is not None}))
    pans = []
    for _, img, tri in chromakey_set(media)[::3]:
        seq = [(run_matte(net, to_planes(pan(img, 6 * t, cv2.INTER_LINEAR), h, w), zero),
                pan(tri, 6 * t, cv2.INTER_NEAREST)) for t in range(12)]
        pans.append(seq)

    def score(floor, full_at):
        flick, clip_iou, pan_iou = [], [], []
        for raw, tris in clips:
            prev, out = zero, []
            for m in raw:
                prev = blend_np(m, prev, floor, full_at) if floor < 1 else m
                out.append(prev)
            flick.append(np.mean([np.abs(a - b).mean() for a, b in zip(out[1:], out[:-1])]))
            clip_iou += [iou(out[k], t) for k, t in tris.items()]
        for seq in pans:
            prev = zero
            for t, (m, tri) in enumerate(seq):
                prev = blend_np(m, prev, floor, full_at) if floor < 1 else m
                if t >= 2:
                    pan_iou.append(iou(prev, tri))
        return np.mean(flick), np.mean(clip_iou), np.mean(pan_iou)

    base = score(1.0, 1.0)
    print('no blend          flicker %.5f  clip IoU %.4f  pan IoU %.4f' % base)
    for floor in (0.0, 0.1, 0.2, 0.3, 0.5):
        for full_at in (0.3, 0.5, 0.7, 0.9, 1.0):
            s = score(floor, full_at)
            print('floor %.1f full_at %.1f  flicker %.5f (%3.0f%%)  clip IoU %.4f  pan IoU %.4f (%+.4f)' % (
                floor, full_at, s[0], 100 * s[0] / base[0], s[1], s[2], s[2] - base[2]), flush=True)


if __name__ == '__main__':
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--media', required=True)
    ap.add_argument('--clip', default='bbaf2n', help='clip for the frame-to-frame change')
    ap.add_argument('--tune', action='store_true')
    a = ap.parse_args()
    tune(a.media) if a.tune else report(a.media, a.clip)
