"""Scalar re-implementation of the batch evaluator's phase-sample evaluation.

Every value is formed one rounded operation at a time, in the grouping the evaluator uses:
Python floats for double, numpy.float32 scalars for float, and the C library's sin/cos
(sinf/cosf for float) for the trigonometry.  Real and imaginary parts are kept apart.
"""

import ctypes
import math

import numpy as np

_libm = ctypes.CDLL("libm.so.6")
for _name in ("sinf", "cosf"):
    getattr(_libm, _name).restype = ctypes.c_float
    getattr(_libm, _name).argtypes = [ctypes.c_float]

POWER_TABLE_MAX = 16


def _sincos64(t):
    # sin/cos of an infinity is NaN in C; math.sin raises instead.
    if math.isinf(t):
        return math.nan, math.nan
    return math.cos(t), math.sin(t)


def _sincos32(t):
    t = float(t)
    return np.float32(_libm.cosf(t)), np.float32(_libm.sinf(t))


def find_element(breaks, phase):
    """Largest e in [0, E - 1] with breaks[e] <= phase, found without touching the end breaks."""
    lo, hi = 0, len(breaks) - 2
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if phase >= breaks[mid]:
            lo = mid
        else:
            hi = mid - 1
    return lo


def _series(cre, cim, base, O, x, x2, zero):
    """Clenshaw sum of C_k T_k(x), C_0 whole; real and imaginary recurrences apart."""
    b1r = b1i = b2r = b2i = zero
    for k in range(O - 1, 0, -1):
        br = ((x2 * b1r) + cre[base + k]) - b2r
        bi = ((x2 * b1i) + cim[base + k]) - b2i
        b2r, b2i = b1r, b1i
        b1r, b1i = br, bi
    return ((x * b1r) + cre[base]) - b2r, ((x * b1i) + cim[base]) - b2i


def _cmul(ar, ai, br, bi):
    return ar * br - ai * bi, ar * bi + ai * br


def _mix_sample(re, im, at, mre, mim, mbase, blocks, nblk, nl, zero):
    """Mix one sample in place, block after block; at(p) is the flat index of piece p."""
    for k in range(nblk):
        row = blocks[k * nl : (k + 1) * nl]
        v = 0
        while v < nl and row[v] >= 0:
            v += 1
        xr = [re[at(row[c])] for c in range(v)]
        xi = [im[at(row[c])] for c in range(v)]
        new = []
        for r in range(v):
            accr = acci = zero
            for c in range(v):
                j = mbase + (k * nl + r) * nl + c
                accr = accr + (mre[j] * xr[c] - mim[j] * xi[c])
                acci = acci + (mre[j] * xi[c] + mim[j] * xr[c])
            new.append((accr, acci))
        for r in range(v):
            re[at(row[r])], im[at(row[r])] = new[r]


def evaluate_oracle(breaks, m, phase_sign, coefs, phi, rates=None, mix=None, blocks=None, dtype=np.float64):
    """Values (B, P, N) of the element fits at phi, as BatchEvaluator64/32.evaluate returns them.

    breaks (E + 1,), m (P,), coefs (B, P, E, O), phi (N,) or (B, N), rates (B, P) or None,
    mix (B, nblk, nl, nl) with blocks (nblk, nl), or None for no mixing.
    dtype np.float64 computes as BatchEvaluator64, np.float32 as BatchEvaluator32.
    """
    single = np.dtype(dtype) == np.float32
    F = np.float32 if single else float
    sincos = _sincos32 if single else _sincos64
    rdt = np.float32 if single else np.float64
    cdt = np.complex64 if single else np.complex128

    def flat(a, t):
        return [F(v) for v in np.asarray(a, dtype=t).ravel().tolist()]

    br = flat(breaks, rdt)
    emm = [int(v) for v in np.asarray(m).ravel()]
    coefs = np.asarray(coefs, dtype=cdt)
    B, P, E, O = coefs.shape
    cre, cim = flat(coefs.real, rdt), flat(coefs.imag, rdt)
    phi = np.asarray(phi, dtype=rdt)
    shared = phi.ndim == 1
    N = phi.shape[-1]
    ph = flat(phi, rdt)
    rate = flat(rates, rdt) if rates is not None and B > 0 else None
    sign = F(phase_sign)
    zero, one = F(0.0), F(1.0)
    max_m = max((abs(v) for v in emm), default=0)

    re = [zero] * (B * P * N)
    im = [zero] * (B * P * N)
    with np.errstate(all="ignore"):
        for b in range(B):
            row = 0 if shared else b
            for s in range(N):
                p_s = ph[row * N + s]
                # For ascending breaks the run walk's membership test agrees with the search,
                # so each sample is placed on its own, whatever run, tile or chunk holds it.
                e = find_element(br, p_s)
                a = br[e]
                h = br[e + 1] - a
                d = p_s - a
                x = (d + d) / h - one
                x2 = x + x
                if 1 <= max_m <= POWER_TABLE_MAX:
                    c1, s1 = sincos(sign * p_s)
                    cpow, spow = [one, c1], [zero, s1]
                    for k in range(2, max_m + 1):
                        cpow.append(cpow[k - 1] * c1 - spow[k - 1] * s1)
                        spow.append(cpow[k - 1] * s1 + spow[k - 1] * c1)
                for p in range(P):
                    yr, yi = _series(cre, cim, ((b * P + p) * E + e) * O, O, x, x2, zero)
                    mp = emm[p]
                    if mp != 0:
                        sigma = one if mp > 0 else -one
                        if max_m <= POWER_TABLE_MAX:
                            zr, zi = cpow[abs(mp)], sigma * spow[abs(mp)]
                        else:
                            c1, s1 = sincos(sign * p_s)
                            sp = sigma * s1
                            zr, zi = c1, sp
                            for _ in range(abs(mp) - 1):
                                zr, zi = zr * c1 - zi * sp, zr * sp + zi * c1
                        yr, yi = _cmul(yr, yi, zr, zi)
                    if rate is not None:
                        cr, sr = sincos(rate[b * P + p] * p_s)
                        yr, yi = yr * cr - yi * sr, yi * cr + yr * sr
                    re[(b * P + p) * N + s] = yr
                    im[(b * P + p) * N + s] = yi

        if mix is not None and B > 0:
            mix = np.asarray(mix, dtype=cdt)
            _, nblk, nl, _ = mix.shape
            mre, mim = flat(mix.real, rdt), flat(mix.imag, rdt)
            blk = [int(v) for v in np.asarray(blocks).ravel()]
            for b in range(B):
                for s in range(N):
                    _mix_sample(
                        re,
                        im,
                        lambda p, b=b, s=s: (b * P + p) * N + s,
                        mre,
                        mim,
                        b * nblk * nl * nl,
                        blk,
                        nblk,
                        nl,
                        zero,
                    )

    out = np.empty((B, P, N), dtype=cdt)
    out.real = np.array(re, dtype=rdt).reshape(B, P, N)
    out.imag = np.array(im, dtype=rdt).reshape(B, P, N)
    return out
