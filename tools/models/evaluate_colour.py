#!/usr/bin/python3
"""Measures the two colour networks the way the library uses them, on the photos in tests/data.

    /usr/bin/python3 tools/models/evaluate_colour.py [--models resources/models]

Automatic colour table ('apple/color_correction'): on well-exposed photos, how far the predicted
table is from the identity and how it changes the picture; on the same photos with a colour cast
added (channel gains), the cast before and after the table.

Low light ('apple/llm'): the photos train_lowlight.py holds out, darkened in several ways; for
each, PSNR against the original and the colour cast of
  (a) the dark input,
  (b) one global gamma chosen so that the mean grey matches the original's (it knows the answer's
      brightness, so it is a strong baseline),
  (c) the library's low-light path: the network on the picture scaled to its input, the curve
      applied, the 33^3 table fitted from the colour statistics before and after (lowlight_fit.py)
      and applied to the whole picture at power 1 and at the pipeline's default power 0.6.

Colour cast: mean |a| and mean |b| (CIELAB, D65) over the pixels that are neutral in the original
(chroma below 8, lightness 20..95); on the noisy darkenings this is mostly brightened noise, so the
low-light table also gives the shift |mean a|, |mean b| over the same pixels (the systematic part).
Networks run through OpenCV DNN with one thread.
"""
import argparse
import os
import sys
import time

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import build_models  # noqa: E402
import colour_lut  # noqa: E402
import lowlight  # noqa: E402
import lowlight_fit  # noqa: E402
import train_lowlight  # noqa: E402

IMAGES = os.path.join(HERE, '..', '..', 'tests', 'data', 'images')
COLOUR_PHOTOS = ['astronaut_eileen_collins_512.png', 'grace_hopper_517x606.jpg',
                 'whitehouse_two_people_1126x661.jpg', 'whitehouse_obama_portrait_910x1137.jpg']
# Channel gains (R, G, B) that give a visible cast.
TINTS = [('warm', (1.12, 1.0, 0.82)), ('cool', (0.85, 1.0, 1.15)), ('green', (0.9, 1.1, 0.9))]
# (label, function of (rgb 0..1, rng)) for the low-light figures.
DARKENINGS = [
    ('exposure x0.06, 800 e-', lambda im, r: lowlight.darken_exposure(im, 0.06, 800, 0.0025, r)),
    ('exposure x0.15, 2000 e-', lambda im, r: lowlight.darken_exposure(im, 0.15, 2000, 0.001, r)),
    ('gamma 2.0, x0.6, noise 0.01', lambda im, r: lowlight.darken_gamma(im, 2.0, 0.6, 0.01, r)),
    ('gamma 1.5, x0.45, noise 0.005', lambda im, r: lowlight.darken_gamma(im, 1.5, 0.45, 0.005, r)),
]
DEFAULT_POWER = 0.6


def read_bgr(path):
    im = cv2.imread(path, cv2.IMREAD_COLOR)
    if im is None:
        raise SystemExit('cannot read %s' % path)
    return im


def lab(bgr8):
    return cv2.cvtColor(bgr8.astype(np.float32) / 255, cv2.COLOR_BGR2Lab)


def neutral_mask(bgr8):
    L = lab(bgr8)
    chroma = np.hypot(L[..., 1], L[..., 2])
    return (chroma < 8) & (L[..., 0] > 20) & (L[..., 0] < 95)


def cast(bgr8, mask):
    L = lab(bgr8)[mask]
    return np.abs(L[:, 1]).mean(), np.abs(L[:, 2]).mean()


def shift(bgr8, mask):
    """|mean a|, |mean b| on the neutral areas: the systematic part of the cast (noise averages out)."""
    L = lab(bgr8)[mask]
    return abs(L[:, 1].mean()), abs(L[:, 2].mean())


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return 10 * np.log10(255 ** 2 / mse)


def apply_table_bgr(bgr8, lut, power=1.0):
    """The table applied (trilinear, entries as the library's bytes) with the library's blend."""
    lut = np.clip(np.trunc(lut * 255), 0, 255) / 255
    rgb = colour_lut.apply_table(bgr8[..., ::-1].astype(np.float32) / 255, lut)
    table = np.clip(np.rint(rgb[..., ::-1] * 255), 0, 255).astype(np.int32)
    j, k = int((1 - power) * 256), int(power * 256)
    return np.clip((bgr8.astype(np.int32) * j + table * k) >> 8, 0, 255).astype(np.uint8)


def identity_table(dim=33):
    return lowlight_fit.identity_points(dim)[0][:, ::-1].T.reshape(3, dim, dim, dim).astype(np.float32) / 255


def colour_table(net, bgr8):
    x = cv2.resize(bgr8, (256, 256), interpolation=cv2.INTER_LINEAR).astype(np.float32).transpose(2, 0, 1) / 255
    net.setInput(x[None])
    return net.forward('lut')[0]


def tint(bgr8, gains):
    g = np.array(gains[::-1], np.float32)
    return np.clip(np.rint(bgr8.astype(np.float32) * g), 0, 255).astype(np.uint8)


def evaluate_colour_table(models_dir):
    net = cv2.dnn.readNetFromONNX(os.path.join(models_dir, build_models.COLOUR_LUT))
    ident = identity_table()
    print('Automatic colour table (apple/color_correction), cast = mean |a|, |b| on neutral areas')
    print('%-40s %12s %10s  %14s %14s' % ('photo', '|table-id|', 'changed', 'cast before', 'cast after'))
    rows = {'neutral': [], 'tinted': []}
    for name in COLOUR_PHOTOS:
        orig = read_bgr(os.path.join(IMAGES, name))
        mask = neutral_mask(orig)
        for label, gains in [('as taken', None)] + TINTS:
            src = orig if gains is None else tint(orig, gains)
            lut = colour_table(net, src)
            out = apply_table_bgr(src, lut)
            dist = np.abs(np.clip(lut, 0, 1) - ident).mean() * 255
            changed = np.abs(out.astype(np.int32) - src).mean()
            before, after = cast(src, mask), cast(out, mask)
            rows['neutral' if gains is None else 'tinted'].append(before + after)
            print('%-40s %12.1f %10.1f  %6.2f, %5.2f  %6.2f, %5.2f' % (
                '%s, %s' % (name.split('_')[0] + '_' + name.split('_')[1], label), dist, changed,
                before[0], before[1], after[0], after[1]))
    for kind, r in rows.items():
        m = np.mean(r, 0)
        print('mean over %-7s photos: cast %.2f, %.2f -> %.2f, %.2f' % (kind, m[0], m[1], m[2], m[3]))
    t0 = time.perf_counter()
    for _ in range(10):
        colour_table(net, orig)
    print('inference, 1 thread: %.1f ms' % ((time.perf_counter() - t0) * 100))


def gamma_matching(dark, orig):
    target = lowlight_fit.grey(orig).mean() / 255
    d = dark.astype(np.float64) / 255
    lo, hi = 0.05, 1.0
    for _ in range(50):
        g = (lo + hi) / 2
        if cv2.cvtColor(np.clip(np.rint(d ** g * 255), 0, 255).astype(np.uint8), cv2.COLOR_BGR2GRAY).mean() / 255 > target:
            lo = g
        else:
            hi = g
    return np.clip(np.rint(d ** ((lo + hi) / 2) * 255), 0, 255).astype(np.uint8)


def lowlight_path(net, dark):
    """The library's low-light path on one picture; returns the table-applied results at power 1
    and at the default power, and the curve-enhanced picture itself."""
    small = lowlight_fit.stats_image(dark)
    alpha = lowlight_fit.run_curve_net(net, small, build_models.LOWLIGHT_SIZE)
    enhanced = lowlight_fit.apply_curve(small, alpha)
    table = lowlight_fit.fit_table(lowlight_fit.colour_stats(small), lowlight_fit.colour_stats(enhanced))
    if table is None:
        return dark, dark, enhanced
    return apply_table_bgr(dark, table, 1.0), apply_table_bgr(dark, table, DEFAULT_POWER), enhanced


def evaluate_lowlight(models_dir, photos):
    net = cv2.dnn.readNetFromONNX(os.path.join(models_dir, build_models.LOWLIGHT))
    print('\nLow light (apple/llm) on %d photos: PSNR dB / cast |a|, |b| / shift |mean a|, |mean b|' % len(photos))
    head = ['(a) dark', '(b) gamma', '(c) ours p=1', 'ours p=0.6', 'curve only']
    print('%-34s' % 'darkening, photo' + ''.join('%34s' % h for h in head))
    total = []
    for label, darken in DARKENINGS:
        per = []
        for path in photos:
            orig = read_bgr(path)
            rng = np.random.RandomState(7)
            dark = np.clip(np.rint(darken(orig[..., ::-1].astype(np.float32) / 255, rng)[..., ::-1] * 255),
                           0, 255).astype(np.uint8)
            ours, ours_default, _ = lowlight_path(net, dark)
            curve_full = lowlight_fit.apply_curve(
                dark, lowlight_fit.run_curve_net(net, dark, build_models.LOWLIGHT_SIZE))
            mask = neutral_mask(orig)
            row = []
            for img in (dark, gamma_matching(dark, orig), ours, ours_default, curve_full):
                row.append((psnr(img, orig),) + cast(img, mask) + shift(img, mask))
            per.append(row)
            print('%-34s' % ('  ' + os.path.basename(path)[:30]) + ''.join(
                '%8.2f / %4.1f, %4.1f / %4.1f, %4.1f' % r for r in row))
        m = np.mean(per, 0)
        total.append(m)
        print('%-34s' % label + ''.join('%8.2f / %4.1f, %4.1f / %4.1f, %4.1f' % tuple(r) for r in m))
    m = np.mean(total, 0)
    print('%-34s' % 'mean of all' + ''.join('%8.2f / %4.1f, %4.1f / %4.1f, %4.1f' % tuple(r) for r in m))
    small = cv2.resize(read_bgr(train_lowlight.HELD_OUT[0]), build_models.LOWLIGHT_SIZE)
    t0 = time.perf_counter()
    for _ in range(20):
        lowlight_fit.run_curve_net(net, small, build_models.LOWLIGHT_SIZE)
    print('inference at %dx%d, 1 thread: %.1f ms' % (build_models.LOWLIGHT_SIZE + ((time.perf_counter() - t0) * 50,)))
    return m


if __name__ == '__main__':
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--models', default=os.path.join(HERE, '..', '..', 'resources', 'models'))
    ap.add_argument('--only', choices=['colour', 'lowlight'])
    ap.add_argument('--training-photos', action='store_true',
                    help='low light on the photos the network was trained on (to tune the fit on)')
    args = ap.parse_args()
    cv2.setNumThreads(1)
    models = os.path.normpath(args.models)
    if args.only != 'lowlight':
        evaluate_colour_table(models)
    if args.only != 'colour':
        evaluate_lowlight(models, train_lowlight.TRAIN if args.training_photos else train_lowlight.HELD_OUT)
