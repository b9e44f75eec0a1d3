#!/usr/bin/python3
"""Builds short matte sequences at every camera shape: chroma-key speakers over panning backgrounds.

    /usr/bin/python3 tools/models/segmentation_shapes.py --media DIR --out SET [--shapes 4x3,16x9,1x1,9x16]

DIR holds segmentation/grid_chromakey/{images,masks,trimaps}/ (the GRID speaker frames with their
keyed masks and trimaps, CC BY 4.0). Every background is drawn here (no photos), so the set needs
nothing else and the same inputs give the same files. It takes a few seconds.

For each shape (4x3 640x480, 16x9 640x360, 1x1 480x480, 9x16 360x640; 3x2 600x400 and 16x10
640x400 on request, for finding the network threshold) and each scene below, SET gets

  <shape>/<scene>/NNNN.png              the frames, NNNN from 0000
  truth/<shape>/<scene>/NNNN_trimap.png 0 background, 255 person, 128 the band round the outline
  truth/<shape>/<scene>/NNNN_alpha.png  the soft key alpha in the band, the mask elsewhere

Scenes (FRAMES frames each, the background panning PAN px a frame):
  centre       one speaker in the middle over a bookshelf
  offcentre    one speaker at a fifth of the width over tartan fabric
  enter_leave  one speaker crossing the frame, half out at the left first, half out at the right
               last, over a brick wall
  two          two speakers side by side over foliage
  bright       a speaker with a white cup and saucer beside the head, over a bright window
  sway         a speaker moving slowly from side to side (the region must follow) over posters

The speaker is pulled from the blue screen as segmentation_set.py does (no blue fringe).
"""
import argparse
import os
import sys

sys.path.insert(0, '/usr/lib/python3/dist-packages')
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cv2  # noqa: E402
import numpy as np  # noqa: E402

from segmentation_set import speakers  # noqa: E402

SHAPES = {'4x3': (640, 480), '16x9': (640, 360), '1x1': (480, 480), '9x16': (360, 640),
          '3x2': (600, 400), '16x10': (640, 400)}
FRAMES = 16
PAN = 4
SPEAKER_H, SPEAKER_W = 285, 352  # the cropped GRID frame


def noise(h, w, seed, blur):
    r = np.random.default_rng(seed).random((h, w)).astype(np.float32)
    r = cv2.GaussianBlur(r, (0, 0), blur)
    return (r - r.min()) / max(float(r.max() - r.min()), 1e-6)


def bookshelf(h, w, seed=1):
    img = np.full((h, w, 3), (40, 60, 90), np.float32)
    rng = np.random.default_rng(seed)
    shelf = max(h // 4, 40)
    for y0 in range(0, h, shelf):
        img[y0:y0 + 8] = (30, 40, 60)
        x = 0
        while x < w:
            bw = int(rng.integers(8, 26))
            bh = int(rng.integers(shelf // 2, shelf - 10))
            colour = rng.integers(30, 230, 3)
            img[y0 + shelf - bh:y0 + shelf, x:x + bw - 2] = colour
            x += bw
    return img * (0.8 + 0.4 * noise(h, w, seed, 1.0)[..., None])


def tartan(h, w, seed=2):
    yy, xx = np.mgrid[0:h, 0:w]
    img = np.zeros((h, w, 3), np.float32)
    img[...] = (40, 40, 150)
    img[(xx // 24) % 3 == 0] = (30, 120, 40)
    img[(yy // 24) % 3 == 0] = (30, 120, 40)
    img[((xx // 8) % 6 == 0) | ((yy // 8) % 6 == 0)] = (200, 220, 230)
    return img * (0.6 + 0.6 * noise(h, w, seed, 0.7)[..., None])


def brick(h, w, seed=3):
    img = np.full((h, w, 3), (170, 175, 180), np.float32)  # mortar
    rng = np.random.default_rng(seed)
    bh, bw = 22, 48
    for r, y0 in enumerate(range(0, h, bh)):
        off = (r % 2) * bw // 2
        for x0 in range(-off, w, bw):
            c = np.array((60, 80, 160)) * (0.8 + 0.4 * rng.random())
            img[y0 + 2:y0 + bh - 2, max(x0 + 2, 0):max(x0 + bw - 2, 0)] = c
    return img * (0.75 + 0.5 * noise(h, w, seed, 1.2)[..., None])


def foliage(h, w, seed=4):
    n = 0.6 * noise(h, w, seed, 2.0) + 0.4 * noise(h, w, seed + 1, 6.0)
    img = np.stack([40 + 60 * n, 90 + 150 * n, 50 + 70 * n], axis=-1)
    return img * np.linspace(1.1, 0.6, h, dtype=np.float32)[:, None, None]


def window(h, w, seed=5):
    sky = 215 + 35 * noise(h, w, seed, 8.0)
    img = np.stack([sky, sky - 5, sky - 15], axis=-1)
    pane = max(w // 5, 60)
    for x in range(pane // 2, w, pane):
        img[:, x - 6:x + 6] = 45
    img[h // 2 - 6:h // 2 + 6] = 45
    return img


def posters(h, w, seed=6):
    img = np.full((h, w, 3), 120, np.float32)
    rng = np.random.default_rng(seed)
    for y0 in range(15, h - 60, 150):
        for x0 in range(15, w - 60, 130):
            ph, pw = int(rng.integers(90, 135)), int(rng.integers(80, 115))
            block = np.empty((ph, pw, 3), np.float32)
            block[...] = rng.integers(20, 240, 3)
            # A face-like oval and lines of "text" on each poster.
            cv2.ellipse(block, (pw // 2, ph // 3), (pw // 6, ph // 6), 0, 0, 360,
                        tuple(float(v) for v in rng.integers(90, 230, 3)), -1)
            for ty in range(ph // 2 + 10, ph - 8, 10):
                block[ty:ty + 4, 8:pw - 8] = 20
            img[y0:y0 + ph, x0:x0 + pw] = block[:max(0, min(ph, h - y0)), :max(0, min(pw, w - x0))]
    return img


SCENE_BACKGROUNDS = {'centre': bookshelf, 'offcentre': tartan, 'enter_leave': brick, 'two': foliage,
                     'bright': window, 'sway': posters}


def cup(img, cx, cy, r):
    """A white cup on a saucer seen from above: a bright rim round dark coffee, with a highlight."""
    cv2.ellipse(img, (cx, cy + r // 3), (int(r * 1.6), int(r * 1.1)), 0, 0, 360, (200, 205, 210), -1,
                cv2.LINE_AA)
    cv2.ellipse(img, (cx, cy + r // 3), (int(r * 1.5), int(r * 1.0)), 0, 0, 360, (245, 248, 250), 3,
                cv2.LINE_AA)
    cv2.circle(img, (cx, cy), r, (250, 252, 255), -1, cv2.LINE_AA)
    cv2.circle(img, (cx, cy), int(r * 0.78), (30, 50, 80), -1, cv2.LINE_AA)
    cv2.circle(img, (cx - r // 3, cy - r // 3), max(r // 7, 2), (255, 255, 255), -1, cv2.LINE_AA)


def speaker_scale(w, h, people):
    """The GRID frame's scale: the head and shoulders take most of the height, narrower in a tall
    frame (the person is cut at the sides rather than shrunk to a dot)."""
    s = min(0.85 * h / SPEAKER_H, 1.05 * w / SPEAKER_W)
    return s * (0.75 if people == 2 else 1.0)


def place(speaker, w, h, scale, cx):
    """Speaker (image, alpha, backdrop, trimap) scaled and centred at column cx (may lie outside
    the frame), its bottom on the frame's bottom: canvas-sized (image, alpha, backdrop, trimap, covered)."""
    img, alpha, back, tri = speaker
    sh, sw = round(SPEAKER_H * scale), round(SPEAKER_W * scale)
    scaled = [cv2.resize(a, (sw, sh), interpolation=cv2.INTER_LINEAR) for a in (img, alpha, back)]
    tri = cv2.resize(tri, (sw, sh), interpolation=cv2.INTER_NEAREST)
    x0, y0 = int(round(cx - sw / 2)), h - sh
    out = [np.zeros((h, w, 3), np.float32), np.zeros((h, w), np.float32), np.zeros((h, w, 3), np.float32),
           np.zeros((h, w), np.uint8), np.zeros((h, w), bool)]
    cx0, cy0, cx1, cy1 = max(x0, 0), max(y0, 0), min(x0 + sw, w), min(y0 + sh, h)
    if cx1 > cx0 and cy1 > cy0:
        sl = (slice(cy0 - y0, cy1 - y0), slice(cx0 - x0, cx1 - x0))
        for o, a in zip(out[:4], scaled + [tri]):
            o[cy0:cy1, cx0:cx1] = a[sl]
        out[4][cy0:cy1, cx0:cx1] = True
    return out


def composite(layers, background):
    """Speakers laid over the background, first one at the back."""
    out = background.astype(np.float32)
    tri = np.zeros(out.shape[:2], np.uint8)
    alpha = np.zeros(out.shape[:2], np.float32)
    for img, a, back, t, covered in layers:
        mixed = img + (1 - a[..., None]) * (out - back)
        out = np.where(covered[..., None], mixed, out)
        # The nearer speaker's person covers the truth behind it; its band and background do not.
        tri = np.where(t == 255, 255, np.where((t == 128) & (tri != 255), 128, tri))
        alpha = np.where(covered, a + alpha * (1 - a), alpha)
    alpha = np.where(tri == 255, 1.0, np.where(tri == 0, 0.0, alpha))
    return (np.clip(np.rint(out), 0, 255).astype(np.uint8), tri,
            np.clip(np.rint(alpha * 255), 0, 255).astype(np.uint8))


def scene_frames(scene, w, h, spk):
    """(frame, trimap, alpha) for each frame of one scene."""
    strip = SCENE_BACKGROUNDS[scene](h, w + FRAMES * PAN)
    first, second = spk['lbbc2a_f040'], spk['sbia1a_f040']
    s1 = speaker_scale(w, h, 2 if scene == 'two' else 1)
    frames = []
    for t in range(FRAMES):
        u = t / (FRAMES - 1)
        bg = strip[:, t * PAN:t * PAN + w].copy()
        if scene == 'bright':
            # Beside the head: the head's top is about a fifth of the speaker's height below its top.
            r = max(int(0.09 * s1 * SPEAKER_H), 6)
            head_y = h - int(0.78 * s1 * SPEAKER_H)
            cup(bg, int(w / 2 + 0.34 * s1 * SPEAKER_W), head_y, r)
        if scene == 'centre' or scene == 'bright':
            layers = [place(first, w, h, s1, w / 2)]
        elif scene == 'offcentre':
            layers = [place(second, w, h, s1, 0.3 * w)]
        elif scene == 'enter_leave':
            # Half out at the left edge in the first frame, half out at the right in the last.
            layers = [place(first, w, h, s1, w * (0.03 + 0.94 * u))]
        elif scene == 'two':
            layers = [place(first, w, h, s1, 0.27 * w), place(second, w, h, s1, 0.73 * w)]
        else:  # sway
            layers = [place(second, w, h, s1, w * (0.5 + 0.12 * np.sin(2 * np.pi * u)))]
        frames.append(composite(layers, bg))
    return frames


def build(media, out, shapes):
    spk = dict(speakers(media))
    n = 0
    for shape in shapes:
        w, h = SHAPES[shape]
        for scene in SCENE_BACKGROUNDS:
            d = os.path.join(out, shape, scene)
            td = os.path.join(out, 'truth', shape, scene)
            os.makedirs(d, exist_ok=True)
            os.makedirs(td, exist_ok=True)
            for t, (img, tri, alpha) in enumerate(scene_frames(scene, w, h, spk)):
                cv2.imwrite(os.path.join(d, '%04d.png' % t), img)
                cv2.imwrite(os.path.join(td, '%04d_trimap.png' % t), tri)
                cv2.imwrite(os.path.join(td, '%04d_alpha.png' % t), alpha)
                n += 1
    print('%d frames in %s' % (n, out))


if __name__ == '__main__':
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--media', required=True, help='folder with segmentation/grid_chromakey/')
    ap.add_argument('--out', required=True)
    ap.add_argument('--shapes', default='4x3,16x9,1x1,9x16')
    a = ap.parse_args()
    build(a.media, a.out, a.shapes.split(','))
