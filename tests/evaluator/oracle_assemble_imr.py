"""Independent oracle of the IMR assembly: explicit loops over (b, k, l), one rounding per operation.

The 64 variant computes with float64 scalars and the C library's cos (math.cos); the 32
variant with float32 scalars and the C library's cosf, reached through ctypes.  Every scalar
argument, the tolerance 1e-9 and pi are rounded to the working precision first.
"""

import ctypes
import ctypes.util
import math

import numpy as np

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.cosf.restype = ctypes.c_float
_libm.cosf.argtypes = [ctypes.c_float]

# Sample classes, reported so that a test can check that its fixture reaches each of them.
DEAD, INSPIRAL, BLEND, MR_ONLY, CLAMPED_LOW, CLAMPED_HIGH = (
    "dead",
    "inspiral",
    "blend",
    "mr_only",
    "x<0",
    "x>1",
)


def assemble_oracle(h_insp, idx, h_mr, jdx, i0, t_geo, tau0, t_start, tau_end, mr_hi, b0, blend1, wp, wm, kinds=None):
    """(hp, hc) of assemble_imr64 or assemble_imr32 (chosen by h_insp's dtype); adds the classes met to `kinds`."""
    F = np.float32 if h_insp.dtype == np.complex64 else np.float64
    if F is np.float32:

        def cos(x):
            return F(_libm.cosf(float(x)))

    else:

        def cos(x):
            return F(math.cos(float(x)))

    kinds = set() if kinds is None else kinds
    zero, one, half = F(0), F(1), F(0.5)
    tol, pi = F(1e-9), F(math.pi)
    mr_hi, b0, blend1 = F(mr_hi), F(b0), F(blend1)
    B, _, N = h_insp.shape
    K = len(idx)
    hp = np.zeros((B, N), F)
    hc = np.zeros((B, N), F)
    with np.errstate(all="ignore"):
        for b in range(B):
            ta, ts, te = F(tau0[b]), F(t_start[b]), F(tau_end[b])
            for k in range(N):
                t = F(t_geo[b, k])
                live = t >= ta - tol and t <= mr_hi + tol and not t < ts - tol
                if not live:
                    hp[b, k], hc[b, k] = zero, zero
                    kinds.add(DEAD)
                    continue
                modes = []
                if k < i0:
                    kinds.add(INSPIRAL)
                    for l in range(K):
                        h = h_insp[b, idx[l], k]
                        modes.append((F(h.real), F(h.imag)))
                else:
                    tt = min(mr_hi, max(ta, t))
                    x = (tt - b0) / (min(blend1, te) - b0)
                    if x < zero:
                        x = zero
                        kinds.add(CLAMPED_LOW)
                    elif x > one:
                        x = one
                        kinds.add(CLAMPED_HIGH)
                    w = (one - cos(pi * x)) * half
                    v = one - w
                    inspiral = te >= tt
                    kinds.add(BLEND if inspiral else MR_ONLY)
                    for l in range(K):
                        mr = h_mr[b, jdx[l], k - i0]
                        if inspiral:
                            h = h_insp[b, idx[l], k]
                            ir, ii = F(h.real), F(h.imag)
                        else:
                            ir, ii = zero, zero
                        modes.append((w * F(mr.real) + v * ir, w * F(mr.imag) + v * ii))
                sr, si = zero, zero
                for l, (hr, hi) in enumerate(modes):
                    pr, pim = F(wp[b, l].real), F(wp[b, l].imag)
                    mre, mim = F(wm[b, l].real), F(wm[b, l].imag)
                    nhi = -hi
                    sr = sr + ((hr * mre - nhi * mim) + (hr * pr - hi * pim))
                    si = si + ((hr * mim + nhi * mre) + (hr * pim + hi * pr))
                hp[b, k], hc[b, k] = sr, -si
    return hp, hc
