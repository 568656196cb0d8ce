"""Oracle of mr_blend64/32: the blend's real arithmetic on the parts, one NumPy operation per rounding."""

import numpy as np


def mr_blend_oracle(h_p, h_r, w):
    w = np.asarray(w, np.float64)[:, None, :]  # (B or 1, 1, N): shared by the pieces
    xr, xi = h_p.real.astype(np.float64), h_p.imag.astype(np.float64)
    yr, yi = h_r.real.astype(np.float64), h_r.imag.astype(np.float64)
    with np.errstate(all="ignore"):
        a = 1.0 - w
        p_re, p_im = a * xr - 0.0 * xi, a * xi + 0.0 * xr
        q_re, q_im = w * yr - 0.0 * yi, w * yi + 0.0 * yr
        out = np.empty(np.broadcast_shapes(h_p.shape, w.shape), np.complex128)
        out.real, out.imag = p_re + q_re, p_im + q_im
    return out
