#!/usr/bin/python3
"""Builds the segmentation evaluation set: chroma-key speakers over hard backgrounds.

    /usr/bin/python3 tools/models/segmentation_set.py --media DIR --out SET

DIR holds segmentation/grid_chromakey/{images,masks,trimaps}/ (blue-screen frames of seven
speakers, their keyed masks and trimaps). The backgrounds are photos and textures that Debian's
python3-skimage ships (CC0 or public domain, see README.md), used as they are or made into a
bright window, patterned fabric, foliage and a wall of posters. Everything is deterministic:
the same inputs give the same files.

Written to SET (640x360, the 16:9 shape of a call):
  stills/NNN_<speaker>_<background>_<placement>.png   the composite
  truth/<same name>_trimap.png   0 background, 255 person, 128 the band round the outline
                                 (IoU leaves it out)
  truth/<same name>_alpha.png    the soft alpha of the key in the band, the mask elsewhere
  clips/<clip>/NNNN.png          a speaker over a background that pans (the person stands
                                 still, so the truth is one trimap/alpha, truth/<clip>_*)

The speaker is pulled from the blue screen without a halo: in the band the alpha comes from
how far a pixel's colour has moved from the local backdrop colour towards the person's, and the
composite is I + (1 - alpha) (background - backdrop), i.e. the backdrop's share of each mixed
pixel is replaced by the new background. Placements put the person in the middle, against the
left or right edge, partly out of frame, or closer (head and shoulders larger, cut at the
bottom).
"""
import argparse
import glob
import os
import sys

sys.path.insert(0, '/usr/lib/python3/dist-packages')
import cv2  # noqa: E402
import numpy as np  # noqa: E402

W, H = 640, 360
SKIMAGE_DATA = '/usr/lib/python3/dist-packages/skimage/data'


def _read(name, gray=False):
    img = cv2.imread(os.path.join(SKIMAGE_DATA, name), cv2.IMREAD_COLOR)
    if img is None:
        raise FileNotFoundError(os.path.join(SKIMAGE_DATA, name) + ' (apt-get install python3-skimage)')
    return img


def cover(img, w, h, shift=0.5):
    """Scales img to cover w x h and crops the rest (shift 0..1 picks where along the long side)."""
    s = max(w / img.shape[1], h / img.shape[0])
    big = cv2.resize(img, (max(w, round(img.shape[1] * s)), max(h, round(img.shape[0] * s))),
                     interpolation=cv2.INTER_AREA if s < 1 else cv2.INTER_CUBIC)
    x0 = int((big.shape[1] - w) * shift)
    y0 = int((big.shape[0] - h) * shift)
    return big[y0:y0 + h, x0:x0 + w]


def tint(gray_bgr, bgr):
    return np.clip(gray_bgr.astype(np.float32) * np.float32(bgr) / 255, 0, 255).astype(np.uint8)


def backgrounds():
    """name -> 640x360 BGR background. Photos with animals and faces, textures, and four made here."""
    bg = {
        'cat': cover(_read('chelsea.png'), W, H),
        'coffee': cover(_read('coffee.png'), W, H),
        'rocket': cover(_read('rocket.jpg'), W, H),
        'brick': tint(cover(_read('brick.png'), W, H), (120, 150, 230)),
        'gravel': cover(_read('gravel.png'), W, H),
        'cells': cover(_read('ihc.png'), W, H),
        'coins': cover(_read('coins.png'), W, H),
    }
    # Foliage: the grass texture tinted green, darker towards the bottom.
    grass = tint(cover(_read('grass.png'), W, H), (60, 200, 90))
    ramp = np.linspace(1.1, 0.6, H, dtype=np.float32)[:, None, None]
    bg['foliage'] = np.clip(grass * ramp, 0, 255).astype(np.uint8)
    # A bright window: overexposed sky (the rocket photo's upper part lifted towards white)
    # in four panes with dark frames, a wall either side.
    sky = cover(_read('rocket.jpg')[:200], W, H).astype(np.float32)
    win = np.clip(205 + sky * 0.25, 0, 255)
    win[:, :90] = win[:, -90:] = (150, 170, 185)
    for x in (90, 315, 545):
        win[:, x - 6:x + 6] = 45
    win[170:182, 90:551] = 45
    bg['window'] = win.astype(np.uint8)
    # Patterned fabric: a tartan of coloured stripes with the gravel texture as weave.
    yy, xx = np.mgrid[0:H, 0:W]
    weave = cover(_read('gravel.png'), W, H).astype(np.float32) / 255
    fabric = np.zeros((H, W, 3), np.float32)
    fabric[...] = (40, 40, 150)
    fabric[(xx // 24) % 3 == 0] = (30, 120, 40)
    fabric[(yy // 24) % 3 == 0] = (30, 120, 40)
    fabric[((xx // 8) % 6 == 0) | ((yy // 8) % 6 == 0)] = (200, 220, 230)
    bg['fabric'] = np.clip(fabric * (0.6 + 0.6 * weave), 0, 255).astype(np.uint8)
    # Posters: a grid of pictures (faces, the cat, the rocket, text) on a grey wall.
    wall = np.full((H, W, 3), 120, np.uint8)
    tiles = ['astronaut.png', 'chelsea.png', 'text.png', 'rocket.jpg', 'coffee.png', 'camera.png']
    for i, t in enumerate(tiles):
        x, y = 20 + (i % 3) * 210, 20 + (i // 3) * 172
        wall[y:y + 150, x:x + 190] = cover(_read(t), 190, 150, 0.3)
    bg['posters'] = wall
    # Framed portraits on a wall: faces beside and above the speaker's head.
    wall = np.full((H, W, 3), (150, 185, 205), np.uint8)
    for t, (x, y, w, h) in (('astronaut.png', (30, 30, 170, 200)), ('camera.png', (440, 20, 170, 200)),
                            ('chelsea.png', (250, 10, 150, 110))):
        wall[y - 8:y + h + 8, x - 8:x + w + 8] = 40
        wall[y:y + h, x:x + w] = cover(_read(t), w, h, 0.3)
    bg['portraits'] = wall
    return bg


def backdrop_field(img, mask):
    """The blue-screen colour behind the person, filled in from the visible backdrop."""
    known = (cv2.erode(255 - mask, np.ones((9, 9), np.uint8)) > 0).astype(np.float32)
    known[:3] = 0
    field = np.zeros(img.shape, np.float32)
    weight = cv2.GaussianBlur(known, (0, 0), 25) + 1e-6
    for c in range(3):
        field[..., c] = cv2.GaussianBlur(img[..., c].astype(np.float32) * known, (0, 0), 25) / weight
    return field


def key_speaker(img, mask, trimap):
    """(image, soft alpha 0..1, backdrop colour field) of one chroma-key frame."""
    back = backdrop_field(img, mask)
    f = img.astype(np.float32)
    # Blue-screen key: the backdrop is blue-green with little red; people have red >= blue.
    key = (f[..., 0] + f[..., 1]) / 2 - f[..., 2]
    key_back = (back[..., 0] + back[..., 1]) / 2 - back[..., 2]
    inner = mask > 0
    key_person = np.median(key[cv2.erode(mask, np.ones((7, 7), np.uint8)) > 0])
    soft = np.clip((key_back - key) / np.maximum(key_back - key_person, 1), 0, 1)
    alpha = inner.astype(np.float32)
    band = trimap == 128
    alpha[band] = soft[band]
    return f, alpha, back


SPEAKER_CROP = (slice(3, 288), slice(0, 352))  # the top rows and the right border are not picture

# Placement: (name, scale of the 352x285 speaker frame, horizontal position of its left edge as
# a share of the room left over (0 left edge, 1 right edge; below 0 or above 1 goes out of frame)).
PLACEMENTS = [
    ('centre', 1.27, 0.5),
    ('left', 1.27, 0.0),
    ('right', 1.27, 1.0),
    ('out_left', 1.27, -0.45),
    ('out_right', 1.27, 1.5),
    ('close', 1.7, 0.35),
]


def place(speaker, placement):
    """Speaker (image, alpha, backdrop, trimap) scaled and placed on the canvas, its bottom at
    the frame's bottom; returns canvas-sized (image, alpha, backdrop, trimap, coverage)."""
    img, alpha, back, tri = speaker
    _, s, pos = placement
    h, w = round(img.shape[0] * s), round(img.shape[1] * s)
    scaled = [cv2.resize(a, (w, h), interpolation=cv2.INTER_LINEAR) for a in (img, alpha, back)]
    tri = cv2.resize(tri, (w, h), interpolation=cv2.INTER_NEAREST)
    x0, y0 = int(round((W - w) * pos)), H - h
    out = [np.zeros((H, W, 3), np.float32), np.zeros((H, W), np.float32),
           np.zeros((H, W, 3), np.float32), np.zeros((H, W), np.uint8)]
    cover_ = np.zeros((H, W), bool)
    cx0, cy0, cx1, cy1 = max(x0, 0), max(y0, 0), min(x0 + w, W), min(y0 + h, H)
    sl = (slice(cy0 - y0, cy1 - y0), slice(cx0 - x0, cx1 - x0))
    for o, a in zip(out, scaled + [tri]):
        o[cy0:cy1, cx0:cx1] = a[sl]
    cover_[cy0:cy1, cx0:cx1] = True
    return out + [cover_]


def composite(placed, bg):
    img, alpha, back, tri, covered = placed
    bgf = bg.astype(np.float32)
    out = np.where(covered[..., None], img + (1 - alpha[..., None]) * (bgf - back), bgf)
    return np.clip(np.rint(out), 0, 255).astype(np.uint8)


def truth_images(placed):
    _, alpha, _, tri, _ = placed
    return tri, np.clip(np.rint(alpha * 255), 0, 255).astype(np.uint8)


def speakers(media):
    d = os.path.join(media, 'segmentation', 'grid_chromakey')
    out = []
    for p in sorted(glob.glob(os.path.join(d, 'images', '*.png'))):
        n = os.path.basename(p)
        img = cv2.imread(p)[SPEAKER_CROP]
        mask = cv2.imread(os.path.join(d, 'masks', n), cv2.IMREAD_GRAYSCALE)[SPEAKER_CROP]
        tri = cv2.imread(os.path.join(d, 'trimaps', n), cv2.IMREAD_GRAYSCALE)[SPEAKER_CROP]
        f, alpha, back = key_speaker(img, mask, tri)
        out.append((n[:-4], (f, alpha, back, tri)))
    return out


# The panning clips: (name, speaker frame, placement, background strip pictures, frames, px/frame).
CLIPS = [
    ('pan_coffee_cat', 'lbbc2a_f040', ('centre', 1.27, 0.5), ['coffee.png', 'chelsea.png'], 75, 6),
    ('pan_posters', 'sbia1a_f040', ('left', 1.27, 0.15), None, 75, 5),
]


def clip_strip(pictures, bg, frames, step):
    """A background wider than the frame to pan over."""
    width = W + frames * step
    if pictures is None:
        strip = np.concatenate([bg['posters'], bg['cat'], bg['posters']], axis=1)
    else:
        strip = np.concatenate([cover(_read(p), W, H) for p in pictures] * 2, axis=1)
    return cv2.resize(strip, (width, H), interpolation=cv2.INTER_AREA) if strip.shape[1] < width else strip


def build(media, out):
    bg = backgrounds()
    names = sorted(bg)
    spk = speakers(media)
    for sub in ('stills', 'truth', 'clips', 'backgrounds'):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
    for n in names:
        cv2.imwrite(os.path.join(out, 'backgrounds', n + '.png'), bg[n])
    k = 0
    # Every speaker frame over four backgrounds and in four placements, rotating through both
    # lists so each background and each placement meets every speaker.
    for i, (sname, sp) in enumerate(spk):
        for j in range(4):
            b = names[(3 * i + j) % len(names)]
            pl = PLACEMENTS[(i + j) % len(PLACEMENTS)]
            placed = place(sp, pl)
            name = '%03d_%s_%s_%s' % (k, sname, b, pl[0])
            cv2.imwrite(os.path.join(out, 'stills', name + '.png'), composite(placed, bg[b]))
            tri, alpha = truth_images(placed)
            cv2.imwrite(os.path.join(out, 'truth', name + '_trimap.png'), tri)
            cv2.imwrite(os.path.join(out, 'truth', name + '_alpha.png'), alpha)
            k += 1
    by_name = dict(spk)
    for cname, sname, pl, pictures, frames, step in CLIPS:
        placed = place(by_name[sname], pl)
        strip = clip_strip(pictures, bg, frames, step)
        d = os.path.join(out, 'clips', cname)
        os.makedirs(d, exist_ok=True)
        for t in range(frames):
            cv2.imwrite(os.path.join(d, '%04d.png' % t), composite(placed, strip[:, t * step:t * step + W]))
        tri, alpha = truth_images(placed)
        cv2.imwrite(os.path.join(out, 'truth', cname + '_trimap.png'), tri)
        cv2.imwrite(os.path.join(out, 'truth', cname + '_alpha.png'), alpha)
    print('%d stills, %d clips in %s' % (k, len(CLIPS), out))


if __name__ == '__main__':
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--media', required=True, help='folder with segmentation/grid_chromakey/')
    ap.add_argument('--out', required=True)
    a = ap.parse_args()
    build(a.media, a.out)
