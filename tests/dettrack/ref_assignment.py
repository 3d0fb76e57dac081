#!/usr/bin/python3
"""Reference answers for the tracker's assignment solver.

Input: one cost matrix per line, "rows cols v00 v01 ...". Output: one line
per matrix, the optimal total from scipy.optimize.linear_sum_assignment,
then for matrices up to 60 on a side whose optimum is unique the pairs
"r c r c ...", or "-" when the optimum is not unique (or not checked)."""
import sys

import numpy as np
from scipy.optimize import linear_sum_assignment


def unique_optimum(c, rows, cols, total):
    # The optimum is unique when forbidding any of its pairs makes it worse.
    big = np.abs(c).sum() + 1
    for r, k in zip(rows, cols):
        d = c.copy()
        d[r, k] = big
        rr, cc = linear_sum_assignment(d)
        if d[rr, cc].sum() <= total:
            return False
    return True


def main():
    out = []
    for line in open(sys.argv[1]):
        v = [int(x) for x in line.split()]
        if not v:
            continue
        nr, nc = v[0], v[1]
        if nr == 0 or nc == 0:
            out.append("0")
            continue
        c = np.array(v[2:], dtype=np.int64).reshape(nr, nc)
        rows, cols = linear_sum_assignment(c)
        total = int(c[rows, cols].sum())
        pairs = "-"
        if max(c.shape) <= 60 and unique_optimum(c, rows, cols, total):
            pairs = " ".join("%d %d" % (r, k) for r, k in zip(rows, cols))
        out.append("%d %s" % (total, pairs))
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
