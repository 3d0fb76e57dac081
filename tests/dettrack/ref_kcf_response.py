#!/usr/bin/python3
"""Reference KCF response with a linear kernel on 8-channel HOG features,
computed with numpy straight from the formulas (orientation sectors and
magnitudes from atan2 and sqrt, 4 x 4-pixel cells with the fixed
interpolation weights, block normalisation truncated at 0.2, Hann window,
Gaussian target, training and detection in the frequency domain).

Input file: "cols rows padding lambda", then the training patch and the test
patch as cols x rows bytes each (decimal). Output: the response, rows of
floats."""
import math
import sys

import numpy as np

NEAR = np.array([87, 62, 38, 13])
FAR = np.array([13, 38, 62, 87])


def sector_table():
    r = np.arange(256)
    dy = 2.0 * r[:, None] - 254.5
    dx = 2.0 * r[None, :] - 254.5
    deg = np.degrees(np.arctan2(dy, dx)) % 360.0
    return (np.floor((deg + 22.5) / 45.0).astype(int)) % 8


SECTOR = sector_table()


def hog8(img):
    img = img.astype(np.int64)
    rows, cols = img.shape
    e, f = cols // 4 + 2, rows // 4 + 2
    g = np.zeros((f, e, 8), dtype=np.int64)
    for y in range(1, rows - 1):
        for x in range(1, cols - 1):
            dx = img[y, x + 1] - img[y, x - 1]
            dy = img[y + 1, x] - img[y - 1, x]
            m = int(math.floor((math.sqrt(dx * dx + dy * dy) + 0.5) * 255.0 / 360.62))
            if m == 0:
                continue
            s = SECTOR[(dy + 255) >> 1, (dx + 255) >> 1]
            u, v = x - 1, y - 1
            cx, cy, uu, vv = u >> 2, v >> 2, u & 3, v & 3
            g[cy, cx, s] += m * NEAR[vv] * NEAR[uu]
            g[cy, cx + 1, s] += m * NEAR[vv] * FAR[uu]
            g[cy + 1, cx, s] += m * FAR[vv] * NEAR[uu]
            g[cy + 1, cx + 1, s] += m * FAR[vv] * FAR[uu]
    energy = (((g[:, :, :4] + g[:, :, 4:]) >> 15) ** 2).sum(axis=2)
    fw, fh = e - 2, f - 2
    n = energy[:-1, :-1] + energy[:-1, 1:] + energy[1:, :-1] + energy[1:, 1:] + 1
    norm = (2.0 ** -15) / np.sqrt(n)            # (fh + 1) x (fw + 1) blocks
    out = np.zeros((fh, fw, 8))
    for by in (0, 1):
        for bx in (0, 1):
            nb = norm[by:by + fh, bx:bx + fw][:, :, None]
            out += np.minimum(g[1:fh + 1, 1:fw + 1, :] * nb, 0.2)
    return 0.5 * out


def main():
    tokens = open(sys.argv[1]).read().split()
    cols, rows = int(tokens[0]), int(tokens[1])
    padding, lam = float(tokens[2]), float(tokens[3])
    pix = np.array([int(t) for t in tokens[4:]], dtype=np.uint8)
    train = pix[:cols * rows].reshape(rows, cols)
    test = pix[cols * rows:2 * cols * rows].reshape(rows, cols)

    x, z = hog8(train), hog8(test)
    fh, fw, ch = x.shape
    hy = 0.5 * (1 - np.cos(2 * np.pi * np.arange(fh) / (fh - 1)))
    hx = 0.5 * (1 - np.cos(2 * np.pi * np.arange(fw) / (fw - 1)))
    hann = np.outer(hy, hx)[:, :, None]
    x, z = x * hann, z * hann
    n = fh * fw * ch
    xf = np.fft.fft2(x, axes=(0, 1))
    zf = np.fft.fft2(z, axes=(0, 1))
    kxx = (np.abs(xf) ** 2).sum(axis=2) / n + lam
    sigma = math.sqrt(fw * fh) / padding * 0.125
    i, j = np.mgrid[0:fh, 0:fw]
    y = np.exp(((i - fh // 2) ** 2 + (j - fw // 2) ** 2) * (-0.5 / sigma ** 2))
    alphaf = np.fft.fft2(y).real / kxx
    kzx = (zf * np.conj(xf)).sum(axis=2) / n
    resp = np.real(np.fft.ifft2(alphaf * kzx))
    with open(sys.argv[2], "w") as f:
        for row in resp:
            f.write(" ".join("%.9g" % v for v in row) + "\n")


if __name__ == "__main__":
    main()
