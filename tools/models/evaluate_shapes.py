#!/usr/bin/python3
"""Scores the person matte at every camera shape, per preset and engine, on segmentation_shapes.py's set.

    /usr/bin/python3 tools/models/evaluate_shapes.py --set SET --zlkfx build/default/tools/zlkfx/zlkfx
        [--presets 0,1,2,3] [--backends cpu,gpu] [--shapes 4x3,16x9,1x1,9x16] [--work DIR] [--jobs 4]
        [--per-scene]

Each scene goes through `zlkfx --remove --preset P --backend B` as a directory of frames (one
pipeline, frame after frame, as a camera would give them); the matte is the alpha of the PNGs it
writes. Per preset, engine and shape, over every frame of every scene:

  IoU       person = alpha >= 128 against the trimap, the band round the outline left out:
            the mean over all frames, and the worst frame (scene/frame)
  F@3px     boundary F-score: outline pixels of the cut matte and of the truth within 3 px of the
            other outline (as evaluate_segmentation.py)
  halo      mean alpha (0..1) over the background within 10 px outside the band: how far the
            matte spills onto the background round the person
  flicker   mean |alpha(t) - alpha(t-1)| (0..1) over the pixels that are background in both frames
"""
import argparse
import concurrent.futures
import glob
import os
import subprocess
import sys

sys.path.insert(0, '/usr/lib/python3/dist-packages')
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cv2  # noqa: E402
import numpy as np  # noqa: E402

from evaluate_segmentation import boundary_f, iou, read_alpha  # noqa: E402

HALO_PX = 10


def run_scene(binary, preset, backend, source, target):
    os.makedirs(target, exist_ok=True)
    for old in glob.glob(os.path.join(target, '*.png')):
        os.remove(old)
    cmd = [binary, '--remove', '--preset', str(preset), '--backend', backend, source, '-o', target + '/']
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise RuntimeError('%s failed (%d): %s' % (' '.join(cmd), r.returncode, r.stdout))


def halo(alpha, trimap):
    near = cv2.dilate((trimap != 0).astype(np.uint8),
                      cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * HALO_PX + 1, 2 * HALO_PX + 1))) > 0
    ring = near & (trimap == 0)
    return float(alpha[ring].mean() / 255) if ring.any() else 0.0


def score_scene(set_dir, out_dir, shape, scene):
    truth_dir = os.path.join(set_dir, 'truth', shape, scene)
    frames = sorted(glob.glob(os.path.join(out_dir, '*.png')))
    rows, prev = [], None
    for t, path in enumerate(frames):
        alpha = read_alpha(path)
        tri = cv2.imread(os.path.join(truth_dir, '%04d_trimap.png' % t), cv2.IMREAD_GRAYSCALE)
        key = cv2.imread(os.path.join(truth_dir, '%04d_alpha.png' % t), cv2.IMREAD_GRAYSCALE)
        flicker = None
        if prev is not None:
            back = (tri == 0) & (prev[1] == 0)
            flicker = float(np.abs(alpha.astype(np.float32) - prev[0])[back].mean() / 255) if back.any() else 0.0
        rows.append((scene, t, iou(alpha, tri), boundary_f(alpha, key), halo(alpha, tri), flicker))
        prev = (alpha, tri)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--set', required=True)
    ap.add_argument('--zlkfx', required=True)
    ap.add_argument('--presets', default='0,1,2,3')
    ap.add_argument('--backends', default='cpu,gpu')
    ap.add_argument('--shapes', default='4x3,16x9,1x1,9x16')
    ap.add_argument('--work')
    ap.add_argument('--jobs', type=int, default=4)
    ap.add_argument('--per-scene', action='store_true', help='a line per scene as well')
    a = ap.parse_args()
    work = a.work or os.path.join(a.set, 'runs')
    jobs = []
    for preset in (int(p) for p in a.presets.split(',')):
        for backend in a.backends.split(','):
            for shape in a.shapes.split(','):
                for scene in sorted(os.listdir(os.path.join(a.set, shape))):
                    out = os.path.join(work, 'p%d' % preset, backend, shape, scene)
                    jobs.append((preset, backend, shape, scene, os.path.join(a.set, shape, scene), out))
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        list(pool.map(lambda j: run_scene(a.zlkfx, j[0], j[1], j[4], j[5]), jobs))

    print('| preset | engine | shape | mean IoU | worst frame | F@3px | halo | flicker |')
    print('|---|---|---|---|---|---|---|---|')
    groups = {}
    for preset, backend, shape, scene, _, out in jobs:
        rows = score_scene(a.set, out, shape, scene)
        groups.setdefault((preset, backend, shape), []).extend(rows)
        if a.per_scene:
            ious = [r[2] for r in rows]
            print('    p%d %s %s %-12s IoU %.4f worst %.4f (frame %d) F %.3f halo %.4f flicker %.5f' % (
                preset, backend, shape, scene, np.mean(ious), min(ious), int(np.argmin(ious)),
                np.mean([r[3] for r in rows]), np.mean([r[4] for r in rows]),
                np.mean([r[5] for r in rows if r[5] is not None])), file=sys.stderr)
    for (preset, backend, shape), rows in groups.items():
        worst = min(rows, key=lambda r: r[2])
        print('| %d | %s | %s | %.4f | %.4f (%s %d) | %.3f | %.4f | %.5f |' % (
            preset, backend, shape, np.mean([r[2] for r in rows]), worst[2], worst[0], worst[1],
            np.mean([r[3] for r in rows]), np.mean([r[4] for r in rows]),
            np.mean([r[5] for r in rows if r[5] is not None])))


if __name__ == '__main__':
    main()
