#!/usr/bin/python3
"""Scores background removal through the library on the set segmentation_set.py builds.

    /usr/bin/python3 tools/models/evaluate_segmentation.py --set SET --zlkfx build/default/tools/zlkfx/zlkfx
        [--presets 0,1,2,3] [--work DIR]

Every still goes through `zlkfx --remove --preset P` as a photo (the tool repeats a photo until
the matte has settled, as a live stream would), every clip as a directory of frames (one
pipeline, frame after frame). The matte is the alpha of the PNG zlkfx writes. Per preset:

  IoU        person = alpha >= 128 against the trimap, the band round the outline left out;
             mean over the stills and the worst still
  edge       mean |alpha - key alpha| inside the band (alpha 0..1), and the boundary F-score:
             outline pixels of the cut matte and of the truth that lie within 3 px of the other
             outline (precision, recall, F = 2PR / (P + R))
  clips      per-frame IoU (mean, worst), and the mean |alpha(t) - alpha(t-1)| over the
             background (trimap 0): with a still speaker all of that is flicker or leaking

Everything is written under --work (default SET/runs); rerunning a preset redoes its files.
"""
import argparse
import glob
import os
import subprocess
import sys

sys.path.insert(0, '/usr/lib/python3/dist-packages')
import cv2  # noqa: E402
import numpy as np  # noqa: E402

TOLERANCE_PX = 3


def read_alpha(path):
    img = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if img is None or img.ndim != 3 or img.shape[2] != 4:
        raise RuntimeError('%s: expected a PNG with alpha' % path)
    return img[..., 3]


def truth(set_dir, name):
    t = cv2.imread(os.path.join(set_dir, 'truth', name + '_trimap.png'), cv2.IMREAD_GRAYSCALE)
    a = cv2.imread(os.path.join(set_dir, 'truth', name + '_alpha.png'), cv2.IMREAD_GRAYSCALE)
    return t, a


def iou(alpha, trimap):
    cut, valid, person = alpha >= 128, trimap != 128, trimap == 255
    union = ((cut | person) & valid).sum()
    return ((cut & person) & valid).sum() / union if union else 1.0


def outline(binary):
    b = binary.astype(np.uint8)
    return (b - cv2.erode(b, np.ones((3, 3), np.uint8))) > 0


def boundary_f(alpha, key_alpha):
    p, t = outline(alpha >= 128), outline(key_alpha >= 128)
    if not p.any() or not t.any():
        return float(p.any() == t.any())
    near_t = cv2.distanceTransform((~t).astype(np.uint8), cv2.DIST_L2, 3) <= TOLERANCE_PX
    near_p = cv2.distanceTransform((~p).astype(np.uint8), cv2.DIST_L2, 3) <= TOLERANCE_PX
    precision, recall = (p & near_t).sum() / p.sum(), (t & near_p).sum() / t.sum()
    return 2 * precision * recall / (precision + recall) if precision + recall else 0.0


def edge_error(alpha, trimap, key_alpha):
    band = trimap == 128
    return float(np.abs(alpha[band].astype(np.float32) - key_alpha[band]).mean() / 255) if band.any() else 0.0


def zlkfx(binary, preset, source, target):
    cmd = [binary, '--remove', '--preset', str(preset), source, '-o', target]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise RuntimeError('%s failed (%d): %s' % (' '.join(cmd), r.returncode, r.stdout))


def score_stills(set_dir, work, binary, preset):
    out_dir = os.path.join(work, 'p%d' % preset, 'stills')
    os.makedirs(out_dir, exist_ok=True)
    rows = []
    for src in sorted(glob.glob(os.path.join(set_dir, 'stills', '*.png'))):
        name = os.path.basename(src)[:-4]
        dst = os.path.join(out_dir, name + '.png')
        zlkfx(binary, preset, src, dst)
        alpha = read_alpha(dst)
        tri, key = truth(set_dir, name)
        rows.append((name, iou(alpha, tri), edge_error(alpha, tri, key), boundary_f(alpha, key)))
    return rows


def score_clip(set_dir, work, binary, preset, clip):
    out_dir = os.path.join(work, 'p%d' % preset, 'clips', clip)
    os.makedirs(out_dir, exist_ok=True)
    for old in glob.glob(os.path.join(out_dir, '*.png')):
        os.remove(old)
    zlkfx(binary, preset, os.path.join(set_dir, 'clips', clip), out_dir + '/')
    tri, _ = truth(set_dir, clip)
    alphas = [read_alpha(p) for p in sorted(glob.glob(os.path.join(out_dir, '*.png')))]
    ious = [iou(a, tri) for a in alphas]
    back = tri == 0
    flicker = [np.abs(a.astype(np.float32) - b)[back].mean() / 255 for a, b in zip(alphas[1:], alphas[:-1])]
    return len(alphas), float(np.mean(ious)), float(np.min(ious)), int(np.argmin(ious)), float(np.mean(flicker))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--set', required=True)
    ap.add_argument('--zlkfx', required=True)
    ap.add_argument('--presets', default='0,1,2,3')
    ap.add_argument('--work')
    ap.add_argument('--per-image', action='store_true', help='list every still')
    a = ap.parse_args()
    work = a.work or os.path.join(a.set, 'runs')
    clips = sorted(os.path.basename(p) for p in glob.glob(os.path.join(a.set, 'clips', '*')))
    for preset in (int(p) for p in a.presets.split(',')):
        rows = score_stills(a.set, work, a.zlkfx, preset)
        ious = np.array([r[1] for r in rows])
        worst = rows[int(np.argmin(ious))]
        print('preset %d  stills %d  IoU mean %.4f  worst %.4f (%s)  below 0.97: %d  '
              'edge |err| %.4f  boundary F %.4f' % (
                  preset, len(rows), ious.mean(), worst[1], worst[0], (ious < 0.97).sum(),
                  np.mean([r[2] for r in rows]), np.mean([r[3] for r in rows])), flush=True)
        if a.per_image:
            for r in sorted(rows, key=lambda r: r[1]):
                print('    %-48s IoU %.4f  edge %.4f  F %.4f' % r)
        for clip in clips:
            n, mean, low, at, flicker = score_clip(a.set, work, a.zlkfx, preset, clip)
            print('preset %d  clip %-16s frames %d  IoU mean %.4f  worst %.4f (frame %d)  '
                  'background |dalpha| %.5f' % (preset, clip, n, mean, low, at, flicker), flush=True)


if __name__ == '__main__':
    main()
