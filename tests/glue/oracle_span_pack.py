"""Span packing plan in pure Python: bisections, gathers and clips on Python floats."""

import numpy as np


def bisect(n, below):
    """First index of [0, n) where below(mid) stops holding, by the launcher's bisection."""
    lo, hi = 0, n
    while lo < hi:
        mid = lo + ((hi - lo) >> 1)
        if below(mid):
            lo = mid + 1
        else:
            hi = mid
    return lo


def clip(x, lo, hi):
    """max by x > lo, then min by v < hi: ordered comparisons, so NaN takes the bound."""
    v = x if x > lo else lo
    return v if v < hi else hi


def span_pack_oracle(t_geo, tau0, mr_lo, mr_hi, b0, tol):
    """(tg_pack, t_eval, tail, n0, n1, i0) of span_pack64."""
    rows = [[float(v) for v in row] for row in np.asarray(t_geo, np.float64)]
    taus = [float(v) for v in np.asarray(tau0, np.float64)]
    mr_lo, mr_hi, b0, tol = float(mr_lo), float(mr_hi), float(b0), float(tol)
    B, N = len(rows), len(rows[0])
    n0, n1 = [], []
    for row, tau in zip(rows, taus):
        start, end = tau - tol, mr_hi + tol
        first = bisect(N, lambda i: row[i] < start)
        past = bisect(N, lambda i: not row[i] > end)
        n0.append(first)
        n1.append(past if first < past else first + 1)
    J = max([0] + [e - a for a, e in zip(n0, n1)])
    pack, ev = [], []
    for b, row in enumerate(rows):
        last = n1[b] - 1 if n1[b] < N else N - 1
        pack.append([row[min(n0[b] + j, last)] for j in range(J)])
        ev.append([clip(x, taus[b], mr_hi) for x in pack[b]])
    i0 = J
    for b in range(B):
        i0 = min(i0, bisect(J, lambda j: ev[b][j] < b0))
    tail = [[clip(ev[b][i0 + j], mr_lo, mr_hi) for j in range(J - i0)] for b in range(B)]

    def grid(values, width):
        return np.array(values, np.float64).reshape(B, width)

    return (grid(pack, J), grid(ev, J), grid(tail, J - i0), np.array(n0, np.int32), np.array(n1, np.int32), i0)
