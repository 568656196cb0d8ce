"""Pure-Python anchor contraction: four Dot2 sums per output, Python floats and math.fma."""

import math

import numpy as np


def dot2(xs, ys):
    """Dot2 of two sequences of floats: TwoProduct by one fma, TwoSum as written, then comp + s."""
    s = 0.0
    comp = 0.0
    for x, y in zip(xs, ys, strict=True):
        p = x * y
        e = math.fma(x, y, -p)
        t = s + p
        z = t - s
        err = (s - (t - z)) + (p - z)
        comp = comp + (err + e)
        s = t
    return comp + s


def _leading(a, dtype):
    """The first two extents of a, and its leading d0 * d1 values in row-major order."""
    a = np.ascontiguousarray(a, dtype=dtype)
    d0, d1 = a.shape[0], a.shape[1]
    return a.reshape(-1)[: d0 * d1].reshape(d0, d1)


def anchor_contract(rows, trend, krows, alpha):
    """out[r, c] = (Dot2(krows[r], alpha[:, c]) + Dot2(rows[r], trend[:, c])), real and imaginary apart."""
    rows, krows = _leading(rows, np.float64), _leading(krows, np.float64)
    trend, alpha = _leading(trend, np.complex128), _leading(alpha, np.complex128)
    n_rows, n_cols = rows.shape[0], trend.shape[1]
    out = np.empty((n_rows, n_cols), np.complex128)
    rows_l, krows_l = rows.tolist(), krows.tolist()
    for c in range(n_cols):
        t_re, t_im = trend[:, c].real.tolist(), trend[:, c].imag.tolist()
        a_re, a_im = alpha[:, c].real.tolist(), alpha[:, c].imag.tolist()
        for r in range(n_rows):
            re = dot2(krows_l[r], a_re) + dot2(rows_l[r], t_re)
            im = dot2(krows_l[r], a_im) + dot2(rows_l[r], t_im)
            out[r, c] = complex(re, im)
    return out
