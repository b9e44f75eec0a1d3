"""Python model of the library's low-light table fitting (src/lut), for measuring the whole
low-light path from these tools: run the curve network on an image, apply the curve, take colour
statistics before and after, and fit the 33^3 table that reproduces the change statistically.

It follows the library's arithmetic step for step (8-bit OpenCV conversions, float32 colour
matrices, the same thresholds and weights), so the figures it gives are those of the library up to
float rounding. Images are 8-bit B, G, R numpy arrays.
"""
import cv2
import numpy as np

import lowlight

# RGB -> LMS and log-LMS -> l-alpha-beta of Reinhard et al.'s colour transfer (rows L, M, S and
# l, alpha, beta; columns R, G, B and log L, M, S).
RGB_TO_LMS = np.array([[0.3811, 0.5783, 0.0402],
                       [0.1967, 0.7244, 0.0782],
                       [0.0241, 0.1288, 0.8444]], np.float32)
LMS_TO_LAB = (np.diag([1 / np.sqrt(3), 1 / np.sqrt(6), 1 / np.sqrt(2)])
              @ np.array([[1, 1, 1], [1, 1, -2], [1, -1, 0]])).astype(np.float32)
# The same matrix for pixels stored B, G, R.
BGR_TO_LMS = RGB_TO_LMS[:, ::-1].copy()
LOG_FLOOR = np.float32(0.003921568859368563)
LN10 = 2.302585092994046
THRESHOLD = float(np.float32(1e-7))


def to_lab(bgr8):
    return cv2.cvtColor(bgr8, cv2.COLOR_BGR2Lab).astype(np.float32) / 255


def to_lalphabeta(bgr8):
    lms = cv2.transform(bgr8.astype(np.float32) / 255, BGR_TO_LMS)
    lms = np.log(np.maximum(lms, LOG_FLOOR)) / np.float32(LN10)
    return cv2.transform(lms.astype(np.float32), LMS_TO_LAB)


def grey(bgr8):
    return cv2.cvtColor(bgr8, cv2.COLOR_BGR2GRAY)


def colour_stats(bgr8):
    """14 values: Lab mean[3], Lab dev[3], lalphabeta mean[3], dev[3], grey mean, grey dev."""
    out = []
    for space in (to_lab(bgr8), to_lalphabeta(bgr8)):
        m, s = cv2.meanStdDev(space)
        out += list(m.ravel()) + list(s.ravel())
    m, s = cv2.meanStdDev(grey(bgr8).astype(np.float32) / 255)
    return np.array(out + [m[0, 0], s[0, 0]], np.float64)


# Chroma coring of the fitted table (see core_chroma): threshold in CIELAB units per unit of
# brightening gain above 1, and its largest value.
CHROMA_CORING_PER_GAIN = 5.0
CHROMA_CORING_LIMIT = 20.0
WHITE = np.full((1, 1, 3), 255, np.uint8)


def transfer(points, before, after, space, k):
    """Reinhard transfer of the per-channel statistics, `space` 0 for Lab and 1 for l-alpha-beta.
    Lightness moves from the old mean to the new; the two colour channels are scaled about the
    value a grey has in the space (white's), so that greys stay grey."""
    to_space = to_lab if space == 0 else to_lalphabeta
    v = to_space(points).astype(np.float64)
    neutral = to_space(WHITE)[0, 0].astype(np.float64)
    base = 6 * space
    w = (k, min(1 / 3, k / 3), min(1 / 3, k / 3))
    for c in range(3):
        mb, sb = before[base + c], before[base + 3 + c]
        ma, sa = after[base + c], after[base + 3 + c]
        factor = (w[c] * sa + (1 - w[c]) * sb) / sb
        if c == 0:
            v[..., c] = (v[..., c] - mb) * factor + (w[c] * ma + (1 - w[c]) * mb)
        else:
            v[..., c] = (v[..., c] - neutral[c]) * factor + neutral[c]
    v = v.astype(np.float32)
    if space == 0:
        lab8 = np.clip(np.rint(v * 255), 0, 255).astype(np.uint8)
        return cv2.cvtColor(lab8, cv2.COLOR_Lab2BGR)
    lms = cv2.transform(v, np.linalg.inv(LMS_TO_LAB.astype(np.float64)).astype(np.float32))
    lms = np.power(np.exp(lms), np.float32(LN10))
    bgr = cv2.transform(lms.astype(np.float32),
                        np.linalg.inv(RGB_TO_LMS.astype(np.float64)).astype(np.float32)[::-1].copy())
    return np.clip(np.rint(bgr * 255), 0, 255).astype(np.uint8)


def identity_points(dim=33):
    i = np.arange(dim ** 3)
    level = lambda k: k * 255 // (dim - 1)
    rgb = np.stack([level(i % dim), level((i // dim) % dim), level(i // (dim * dim))], 1)
    return rgb[:, ::-1].astype(np.uint8).reshape(1, -1, 3)


def core_chroma(bgr8, threshold):
    """Chroma C in CIELAB (float) becomes C * C^2 / (C^2 + threshold^2): colours near the grey axis
    (brightened noise, the tint of the darkening) are pulled onto it, strong colours keep theirs."""
    lab = cv2.cvtColor(bgr8.astype(np.float32) * np.float32(1 / 255), cv2.COLOR_BGR2Lab)
    c2 = lab[..., 1] * lab[..., 1] + lab[..., 2] * lab[..., 2]
    keep = c2 / (c2 + np.float32(threshold * threshold))
    lab[..., 1] *= keep
    lab[..., 2] *= keep
    return np.clip(np.rint(cv2.cvtColor(lab, cv2.COLOR_Lab2BGR) * 255), 0, 255).astype(np.uint8)


def coring_threshold(before, after, k=1.0):
    """The coring follows the brightening of the mean grey: none for an unchanged picture."""
    if before[12] <= THRESHOLD:
        return 0.0
    centre = k * after[12] + (1 - k) * before[12]
    return min(CHROMA_CORING_LIMIT, CHROMA_CORING_PER_GAIN * max(0.0, centre / before[12] - 1))


def fit_table(before, after, dim=33, k=1.0):
    """Returns the table as [3, dim, dim, dim] floats in 0..1 (planes R, G, B, index [b][g][r]),
    or None where the library produces an empty table."""
    devs = list(before[3:6]) + list(before[9:12]) + list(after[3:6]) + list(after[9:12])
    if min(devs) <= THRESHOLD:
        return None
    points = identity_points(dim)
    a = transfer(points, before, after, 0, k)
    b = transfer(points, before, after, 1, k)
    y0 = grey(points)
    p = cv2.addWeighted(a, 0.6, b, 0.4, 0)
    if before[13] > THRESHOLD and after[13] > THRESHOLD:
        yp = np.maximum(grey(p).astype(np.float64) / 255, float(LOG_FLOOR))
        yi = y0.astype(np.float64) / 255
        target = np.maximum(0, (yi - before[12]) * ((before[13] * (1 - k) + after[13] * k) / before[13])
                            + (k * after[12] + (1 - k) * before[12]))
        channels = []
        for c in range(3):
            v = np.clip(np.rint(255 * (p[..., c].astype(np.float64) / 255) / yp * target), 0, 255).astype(np.uint8)
            channels.append(cv2.addWeighted(v, float(np.float32(0.9)), y0, float(np.float32(0.1)), 0))
        p = cv2.merge(channels)
    threshold = coring_threshold(before, after, k)
    if threshold > 0:
        p = core_chroma(p, threshold)
    rgb = p.reshape(-1, 3)[:, ::-1].astype(np.float32) / 255
    return rgb.T.reshape(3, dim, dim, dim)


def run_curve_net(net, bgr8, size):
    """The curve network on the image scaled (bilinear) to `size` (w, h): alpha [h, w, 3] R, G, B."""
    small = cv2.resize(bgr8, size, interpolation=cv2.INTER_LINEAR)
    bgra = cv2.cvtColor(small, cv2.COLOR_BGR2BGRA)
    net.setInput(bgra[None].astype(np.float32), 'img')
    return net.forward('alpha')[0].transpose(1, 2, 0)


def apply_curve(bgr8, alpha):
    """Nine curve rounds with alpha (R, G, B) scaled bilinearly to the image's size."""
    h, w = bgr8.shape[:2]
    if alpha.shape[:2] != (h, w):
        alpha = cv2.resize(alpha, (w, h), interpolation=cv2.INTER_LINEAR)
    rgb = bgr8[..., ::-1].astype(np.float32) / 255
    out = lowlight.apply_curve_np(rgb, alpha)
    return np.clip(np.rint(out[..., ::-1] * 255), 0, 255).astype(np.uint8)


def stats_image(bgr8, long_side=320):
    """The picture the fitting works on: the frame downscaled (area) to at most `long_side`."""
    h, w = bgr8.shape[:2]
    s = long_side / max(h, w)
    if s >= 1:
        return bgr8
    return cv2.resize(bgr8, (max(1, round(w * s)), max(1, round(h * s))), interpolation=cv2.INTER_AREA)
