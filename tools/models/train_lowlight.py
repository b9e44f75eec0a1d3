#!/usr/bin/python3
"""Trains the low-light curve network and writes its weights to tools/models/lowlight_weights.npz.

    OMP_NUM_THREADS=1 /usr/bin/python3 tools/models/train_lowlight.py [--iterations 2400]

CPU only, one thread, fixed seeds: the same command on the same packages gives the same weights
(600 iterations of roughly 0.7 s of CPU each; 59 minutes of wall time on a 2-core machine shared under a load of 10-16). Needs python3-torch, python3-opencv, python3-skimage.

Data: permissively licensed photos (the public-domain and CC0 samples of Debian's python3-skimage:
astronaut, chelsea, rocket; and public-domain photos in tests/data/images), darkened on the fly by lowlight.random_darkening
(short exposures with shot and read noise, or sRGB gamma and gain with noise). The photos listed in
HELD_OUT are never trained on; evaluate_colour.py --only lowlight reports on them.

Loss, per batch of darkened crops x with originals t and enhanced y = curve(x, alpha):
  - the zero-reference losses of Zero-DCE: spatial consistency (4x4-pooled luminance gradients of y
    follow those of x), exposure control (16x16 patch means of y towards 0.5), colour constancy and
    illumination smoothness (total variation of alpha);
  - the colour constancy term compares y's channel means with the original's proportions instead of
    with grey: a photo's own colour is kept, only a cast the curve would add is penalised (the grey
    world form turns warm scenes blue and was why an earlier attempt tinted);
  - a supervised L1 term towards the undarkened original, possible because the darkening is
    synthetic; it sets the brightness and keeps the network from over-brightening;
  - a supervised term through the library's use of the curve: the library does not apply the curve
    to frames but fits a table to the statistics before and after it, whose grey is the affine map
        0.9 * max(0, (g - mean_before) * dev_after / dev_before + mean_after) + 0.1 * g
    of the input grey g. The term compares that map, with the statistics of x and y, to the
    original's grey, so the network learns the brightness and contrast that make the best table.
Samples are whole photos scaled to SIDE pixels on their short side and cropped square, so that
the statistics are those of a picture, as in the library.
"""
import argparse
import os
import sys
import time

import cv2
import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import lowlight  # noqa: E402

REPO = os.path.normpath(os.path.join(HERE, '..', '..'))
SKIMAGE = '/usr/lib/python3/dist-packages/skimage/data'
IMAGES = os.path.join(REPO, 'tests', 'data', 'images')
TRAIN = [os.path.join(SKIMAGE, n) for n in ('astronaut.png', 'chelsea.png', 'rocket.jpg')]
TRAIN += [os.path.join(IMAGES, n) for n in ('whitehouse_obama_portrait_910x1137.jpg',
                                            'whitehouse_obama_podium_626x1200.jpg')]
HELD_OUT = [os.path.join(SKIMAGE, 'coffee.png'), os.path.join(IMAGES, 'grace_hopper_517x606.jpg'),
            os.path.join(IMAGES, 'whitehouse_two_people_1126x661.jpg')]
WEIGHTS = os.path.join(HERE, 'lowlight_weights.npz')
SEED = 14
SIDE = 80
BATCH = 8


class DSConv(nn.Module):
    def __init__(self, i, o):
        super().__init__()
        self.depth_conv = nn.Conv2d(i, i, 3, 1, 1, groups=i)
        self.point_conv = nn.Conv2d(i, o, 1)

    def forward(self, x):
        return self.point_conv(self.depth_conv(x))


class CurveNet(nn.Module):
    """The network of lowlight.LAYERS; RGB 0..1 in, alpha in -1..1 out."""

    def __init__(self):
        super().__init__()
        for name, i, o in lowlight.LAYERS:
            setattr(self, name, DSConv(i, o))

    def forward(self, x):
        x1 = F.relu(self.e_conv1(x))
        x2 = F.relu(self.e_conv2(x1))
        x3 = F.relu(self.e_conv3(x2))
        x4 = F.relu(self.e_conv4(x3))
        x5 = F.relu(self.e_conv5(torch.cat([x3, x4], 1)))
        x6 = F.relu(self.e_conv6(torch.cat([x2, x5], 1)))
        return torch.tanh(self.e_conv7(torch.cat([x1, x6], 1)))


def apply_curve(x, alpha):
    for _ in range(lowlight.CURVE_ROUNDS):
        x = x + alpha * (x - x * x)
    return x


def read_rgb(path):
    bgr = cv2.imread(path, cv2.IMREAD_COLOR)
    if bgr is None:
        raise SystemExit('cannot read %s' % path)
    return bgr[:, :, ::-1].astype(np.float32) / 255


def loss_spatial(x, y):
    px = F.avg_pool2d(x.mean(1, keepdim=True), 4)
    py = F.avg_pool2d(y.mean(1, keepdim=True), 4)
    total = 0
    for dy, dx in ((0, 1), (1, 0)):
        gx = px[..., dy:, dx:] - px[..., :px.shape[2] - dy, :px.shape[3] - dx]
        gy = py[..., dy:, dx:] - py[..., :py.shape[2] - dy, :py.shape[3] - dx]
        total = total + ((gx.abs() - gy.abs()) ** 2).mean()
    return total


def loss_exposure(y, level=0.5):
    return ((F.avg_pool2d(y.mean(1, keepdim=True), 16) - level) ** 2).mean()


def loss_colour(y, t):
    my, mt = y.mean((2, 3)), t.mean((2, 3))
    cy = my / (my.sum(1, keepdim=True) + 1e-4)
    ct = mt / (mt.sum(1, keepdim=True) + 1e-4)
    return ((cy - ct) ** 2).sum(1).mean()


def grey(x):
    """The 8-bit grey conversion's weights on R, G, B planes."""
    return 0.299 * x[:, 0] + 0.587 * x[:, 1] + 0.114 * x[:, 2]


def loss_table(x, y, t):
    gx, gy, gt = grey(x), grey(y), grey(t)
    mb, sb = gx.mean((1, 2), keepdim=True), gx.std((1, 2), unbiased=False, keepdim=True) + 1e-4
    ma, sa = gy.mean((1, 2), keepdim=True), gy.std((1, 2), unbiased=False, keepdim=True)
    fitted = 0.9 * F.relu((gx - mb) * sa / sb + ma) + 0.1 * gx
    return (fitted.clamp(0, 1) - gt).abs().mean()


def loss_smooth(a):
    return ((a[..., 1:, :] - a[..., :-1, :]) ** 2).mean() + ((a[..., :, 1:] - a[..., :, :-1]) ** 2).mean()


def make_batch(photos, rng):
    dark, clean = [], []
    for _ in range(BATCH):
        im = photos[rng.randint(len(photos))]
        # Frames reach the network downscaled about tenfold: whole photos at a short side of SIDE
        # (a little more at random), cropped square.
        s = SIDE * rng.uniform(1.0, 1.3) / min(im.shape[:2])
        h, w = max(SIDE, round(im.shape[0] * s)), max(SIDE, round(im.shape[1] * s))
        im = cv2.resize(im, (w, h), interpolation=cv2.INTER_AREA)
        y0, x0 = rng.randint(0, h - SIDE + 1), rng.randint(0, w - SIDE + 1)
        c = im[y0:y0 + SIDE, x0:x0 + SIDE]
        if rng.uniform() < 0.5:
            c = c[:, ::-1]
        clean.append(c.transpose(2, 0, 1))
        dark.append(lowlight.random_darkening(c, rng).transpose(2, 0, 1))
    as_tensor = lambda a: torch.from_numpy(np.ascontiguousarray(np.stack(a))).float()
    return as_tensor(dark), as_tensor(clean)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--iterations', type=int, default=600)
    ap.add_argument('--out', default=WEIGHTS)
    args = ap.parse_args()
    torch.set_num_threads(1)
    torch.manual_seed(SEED)
    rng = np.random.RandomState(SEED)
    photos = [read_rgb(p) for p in TRAIN]
    net = CurveNet()
    print('training photos %d, parameters %d' % (len(photos), sum(p.numel() for p in net.parameters())))
    opt = torch.optim.Adam(net.parameters(), lr=2e-3)
    sched = torch.optim.lr_scheduler.CosineAnnealingLR(opt, args.iterations, eta_min=1e-4)
    t0 = time.time()
    for it in range(args.iterations):
        x, t = make_batch(photos, rng)
        a = net(x)
        y = apply_curve(x, a)
        parts = {'l1': F.l1_loss(y, t), 'table': loss_table(x, y, t), 'spa': loss_spatial(x, y),
                 'exp': loss_exposure(y), 'col': loss_colour(y, t), 'tv': loss_smooth(a)}
        loss = (0.5 * parts['l1'] + parts['table'] + 0.5 * parts['spa'] + 0.05 * parts['exp']
                + 5 * parts['col'] + 20 * parts['tv'])
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        opt.step()
        sched.step()
        if it % 100 == 0 or it == args.iterations - 1:
            print('it %5d  loss %.4f  %s  mean out %.3f / target %.3f  %.0fs' % (
                it, loss.item(), ' '.join('%s %.4f' % kv for kv in ((k, v.item()) for k, v in parts.items())),
                y.mean().item(), t.mean().item(), time.time() - t0), flush=True)
    weights = {k: v.detach().numpy().astype(np.float32) for k, v in net.state_dict().items()}
    np.savez(args.out, **weights)
    print('wrote %s after %.0f s' % (args.out, time.time() - t0))


if __name__ == '__main__':
    main()
