"""Oracle of imr_join_grad: the join's real arithmetic on the parts, in the kernel's bracketing."""

import numpy as np


def parts(z):
    return z.real.copy(), z.imag.copy()


def imr_join_grad_oracle(h, dh, h_mr, dh_mr, dh_mr_dt, ramp, ramp_gradient, peak_time_gradient, window_start):
    """(h, dh) after the join: new arrays, the arguments unchanged."""
    h, dh = h.copy(), dh.copy()
    window = slice(window_start, window_start + h_mr.shape[2])
    w = ramp[:, None, :]
    with np.errstate(all="ignore"):
        u = 1.0 - w
        h0 = h[:, :, window].copy()
        d = [m - o for m, o in zip(parts(h_mr), parts(h0))]
        for c in range(3):
            t = peak_time_gradient[:, c, None, None]
            v = ramp_gradient[:, c, None, :]
            new = [
                ((t * a + e) * w + u * g) + v * dd
                for a, e, g, dd in zip(parts(dh_mr_dt), parts(dh_mr[:, c]), parts(dh[:, c, :, window]), d)
            ]
            dh[:, c, :, window].real, dh[:, c, :, window].imag = new
        h[:, :, window].real, h[:, :, window].imag = [u * o + w * m for o, m in zip(parts(h0), parts(h_mr))]
    return h, dh
