#!/usr/bin/python3
"""Writes resources/assets/color_grading_palette.png, the palette that reference grading transforms.

    /usr/bin/python3 tools/assets/make_palette.py [--out resources/assets/color_grading_palette.png]

A 2048 x 2048 8-bit RGB image cut into 190 x 190 square cells: pixel column x belongs to cell
column min(floor((x + 1) * 190 / 2048), 189), rows likewise, and cell i = row * 190 + column.
Cells 0..35936 (33^3) each hold one flat colour, the input colour of 33^3 table entry i
(red fastest): r = i mod 33, g = (i / 33) mod 33, b = i / 1089, level k stored as
floor(k * 255 / 32). The remaining cells are black. The grading reads each cell back as the mean of
a 6 x 6 patch around the cell's centre; the script checks that every such patch lies inside its
cell. Needs python3-numpy and python3-opencv; the output is the same bytes on every run.
"""
import argparse
import os

import cv2
import numpy as np

SIZE = 2048
CELLS = 190
DIM = 33
PITCH = SIZE / CELLS


def palette():
    cell_of = np.minimum((np.arange(SIZE) + 1) * CELLS // SIZE, CELLS - 1)
    index = cell_of[:, None] * CELLS + cell_of[None, :]          # [row, column] -> cell index
    i = np.arange(CELLS * CELLS)
    levels = np.arange(DIM) * 255 // (DIM - 1)
    colours = np.stack([levels[i % DIM], levels[(i // DIM) % DIM], levels[(i // (DIM * DIM)) % DIM]], 1)
    colours[i >= DIM ** 3] = 0
    rgb = colours[index].astype(np.uint8)
    # The 6 x 6 patch read back for each used cell must lie inside that cell.
    for e in range(DIM ** 3):
        col, row = e % CELLS, e // CELLS
        x0 = int(col * PITCH + PITCH / 2) - 3
        y0 = int(row * PITCH + PITCH / 2) - 3
        patch = index[y0:y0 + 6, x0:x0 + 6]
        assert patch.shape == (6, 6) and (patch == e).all(), e
    return rgb


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--out', default=os.path.join(here, '..', '..', 'resources', 'assets',
                                                  'color_grading_palette.png'))
    out = os.path.normpath(ap.parse_args().out)
    rgb = palette()
    os.makedirs(os.path.dirname(out), exist_ok=True)
    if not cv2.imwrite(out, rgb[:, :, ::-1], [cv2.IMWRITE_PNG_COMPRESSION, 9]):
        raise SystemExit('cannot write %s' % out)
    print('%s: %d x %d RGB, %d bytes' % (out, rgb.shape[1], rgb.shape[0], os.path.getsize(out)))


if __name__ == '__main__':
    main()
