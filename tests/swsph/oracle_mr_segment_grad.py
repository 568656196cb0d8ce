"""Oracle of mr_segment_grad: the segment's real arithmetic, operation by operation.

The ramp and the element search run per sample on Python floats; everything else is elementwise
NumPy + - * / on float64 arrays over (b, n), one operation at a time in the kernel's bracketing,
with math.sin and math.cos per element.  Complex values are pairs (re, im) of such arrays.
"""

import math

import numpy as np

from reference.mr_segment_grad import Arguments

PI = 3.141592653589793
HALF_PI = 1.5707963267948966


def ramp(t, ts, te):
    """(w, dw/dt) at the sample t."""
    if te > ts:
        width = te - ts
        tau = (t - ts) / width
        if tau < 0:
            w, alpha = 0.0, 0.0
        else:
            m = 1.0 if 1.0 < tau else tau
            alpha = m * PI
            w = (1.0 - math.cos(alpha)) * 0.5
        dw = (math.sin(alpha) * HALF_PI) / width if ts < t and t < te else 0.0
        return w, dw
    return (1.0 if t >= ts else 0.0), 0.0


def locate(a, t):
    """(clamped time, element, local coordinate, half-width) of the sample t in the breakpoints a."""
    E = len(a) - 1
    x = a[0] if a[0] > t else (a[E] if a[E] < t else t)
    lo, hi = 0, E - 1
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if not (x >= a[mid]):
            hi = mid - 1
        else:
            lo = mid
    d = x - a[lo]
    return x, lo, (d + d) / (a[lo + 1] - a[lo]) - 1.0, (a[lo + 1] - a[lo]) * 0.5


def per_sample(fn, *arrays):
    """fn applied to every (b, n), its results stacked as float64 (or int) arrays of shape (B, N)."""
    shape = arrays[0].shape
    rows = [fn(*(float(a.flat[i]) for a in arrays)) for i in range(arrays[0].size)]
    return [np.array([r[k] for r in rows]).reshape(shape) for k in range(len(rows[0]))] if rows else None


def series(c, u, hw, deriv):
    """Clenshaw's sum of the rows c (B, N, O) at u (B, N): (value, time derivative or None)."""
    O = c.shape[-1]
    u2 = u + u
    value, slope = [], []
    for part in (c.real, c.imag):
        b1 = b2 = d1 = d2 = np.zeros_like(u)
        for k in range(O - 1, 0, -1):
            if deriv:
                d1, d2 = ((u2 * d1) + (b1 + b1)) - d2, d1
            b1, b2 = ((u2 * b1) + part[..., k]) - b2, b1
        value.append(((u * b1) + part[..., 0]) - b2)
        slope.append((((u * d1) + b1) - d2) / hw if deriv else None)
    return tuple(value), (tuple(slope) if deriv else None)


def cmul(f, z):
    return f[0] * z[0] - f[1] * z[1], f[1] * z[0] + f[0] * z[1]


def rotate(s, c, z):
    return c * z[0] - s * z[1], s * z[0] + c * z[1]


def mixed_sum(f, z):
    first = cmul(f[0], z[0])
    acc = (first[0] + 0.0, first[1] + 0.0)
    for fk, zk in zip(f[1:], z[1:]):
        p = cmul(fk, zk)
        acc = (acc[0] + p[0], acc[1] + p[1])
    return acc


def parts(z):
    """A complex array (B,) or (B, N) as a pair broadcasting over (B, N)."""
    z = np.asarray(z)
    if z.ndim == 1:
        z = z[:, None]
    return z.real.copy(), z.imag.copy()


def mr_segment_grad_oracle(**args):
    """(h, dh, dh/dt or None) as new arrays, of mr_segment_grad's arguments by name."""
    arg = Arguments(**args)
    rc, rg = np.asarray(arg.ring_coefficients), np.asarray(arg.ring_coefficient_gradients)
    pc, pg = np.asarray(arg.plunge_coefficients), np.asarray(arg.plunge_coefficient_gradients)
    t = np.asarray(arg.t, np.float64)
    B, P = rc.shape[:2]
    N = t.shape[1]
    deriv = bool(arg.want_time_derivative)
    h = np.empty((B, P, N), np.complex128)
    dh = np.empty((B, 3, P, N), np.complex128)
    dhdt = np.empty((B, P, N), np.complex128) if deriv else None
    if B == 0 or N == 0:
        return h, dh, dhdt
    rb = [float(v) for v in np.asarray(arg.ring_breaks).ravel()[: rc.shape[2] + 1]]
    pb = [float(v) for v in np.asarray(arg.plunge_breaks).ravel()[: pc.shape[2] + 1]]
    w, dw = per_sample(lambda tt: ramp(tt, float(arg.t_split), float(arg.t_blend_end)), t)
    xr, er, ur, hwr = per_sample(lambda tt: locate(rb, tt), t)
    _, ep, up, hwp = per_sample(lambda tt: locate(pb, tt), t)
    er, ep = er.astype(np.int64), ep.astype(np.int64)
    rows = np.arange(B)[:, None]
    wbar = 1.0 - w
    with np.errstate(all="ignore"):
        for i, block in enumerate(np.asarray(arg.mixing_blocks)):
            X, Y, T = [], [[], [], []], []
            for p in block:
                if p < 0:
                    break
                v, dv = series(rc[rows, p, er], ur, hwr, deriv)
                omega = arg.rewind_rate[:, p][:, None]
                phi = omega * xr
                s = np.array([math.sin(a) for a in phi.ravel()]).reshape(phi.shape)
                c = np.array([math.cos(a) for a in phi.ravel()]).reshape(phi.shape)
                X.append(rotate(s, c, v))
                for j in range(3):
                    g, _ = series(rg[rows, j, p, er], ur, hwr, False)
                    a = xr * arg.rewind_rate_gradient[:, j, p][:, None]
                    d = (g[0] + ((v[0] * 0.0) - (a * v[1])), g[1] + ((a * v[0]) + (v[1] * 0.0)))
                    Y[j].append(rotate(s, c, d))
                if deriv:
                    q = (((v[0] * 0.0) - (omega * v[1])) + dv[0], ((omega * v[0]) + (v[1] * 0.0)) + dv[1])
                    T.append(rotate(s, c, q))
            W = len(X)
            for r in range(W):
                q = block[r]
                F = [parts(arg.mixing_matrices[:, i, r, k]) for k in range(W)]
                K = [parts(arg.mixing_matrix_chi_slopes[:, i, r, k]) for k in range(W)]
                M, L = mixed_sum(F, X), mixed_sum(K, X)
                pl, dpl = series(pc[rows, q, ep], up, hwp, deriv)
                h[:, q].real = (pl[0] * wbar) + (w * M[0])
                h[:, q].imag = (pl[1] * wbar) + (w * M[1])
                for j in range(3):
                    MG = mixed_sum(F, Y[j])
                    dp, _ = series(pg[rows, j, q, ep], up, hwp, False)
                    g = arg.remnant_spin_gradient[:, j][:, None]
                    dh[:, j, q].real = (dp[0] * wbar) + (((g * L[0]) + MG[0]) * w)
                    dh[:, j, q].imag = (dp[1] * wbar) + (((g * L[1]) + MG[1]) * w)
                if deriv:
                    MT = mixed_sum(F, T)
                    dhdt[:, q].real = ((dpl[0] * wbar) + (w * MT[0])) + ((M[0] - pl[0]) * dw)
                    dhdt[:, q].imag = ((dpl[1] * wbar) + (w * MT[1])) + ((M[1] - pl[1]) * dw)
    return h, dh, dhdt
