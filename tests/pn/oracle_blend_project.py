"""Independent oracle of blend_project in pure Python: explicit loops over Python floats, math.fma
where the stage fuses, the C library's hypot (math.hypot may differ in the last bit) and sorted()
for the median, so that it agrees with the module bit for bit.

The PN weights are a parameter: weights(v, thetas) -> (B, 8, N) complex at the oracle's own v,
either the module's pn4_weights_batch (bitwise) or the series oracle on arrays (to rounding).
"""

import ctypes
import ctypes.util
import math

import numpy as np

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.hypot.restype = ctypes.c_double
_libm.hypot.argtypes = [ctypes.c_double, ctypes.c_double]


def hypot(a, b):
    return _libm.hypot(a, b)


def clenshaw(c, x):
    """sum_i c[i] T_i(x) from the top coefficient down, each step fma(2x, b1, c_i) - b2."""
    if len(c) == 1:
        return c[0]
    x2 = x + x
    b1 = b2 = 0.0
    for i in range(len(c) - 1, 0, -1):
        b1, b2 = math.fma(x2, b1, c[i]) - b2, b1
    return math.fma(x, b1, c[0]) - b2


def series(coefs, x):
    """A complex series (sequence of complex) at x: (re, im), the two parts summed side by side."""
    return clenshaw([float(c.real) for c in coefs], x), clenshaw([float(c.imag) for c in coefs], x)


def cmul(ar, ai, br, bi):
    """(a b) with one rounding in each fused step."""
    return math.fma(ar, br, -(ai * bi)), math.fma(ar, bi, ai * br)


def locate(breaks, x):
    """The element holding x (end elements beyond the grid) and the local coordinate in it."""
    lo, hi = 0, len(breaks) - 2
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if x < breaks[mid]:
            hi = mid - 1
        else:
            lo = mid
    return lo, (x - breaks[lo]) * 2 / (breaks[lo + 1] - breaks[lo]) - 1


def median(values):
    s = sorted(values)
    t = len(s) // 2
    return s[t] if len(s) % 2 else (s[t] + s[t - 1]) * 0.5


def phase(m):
    a = math.fma(m * math.pi, 0.5, -math.pi)
    return math.cos(a), math.sin(a)


def blend_project(breaks, Craw, phi, p_tau, p_xpc, dIdx, rIdx, wIdx, emm, thetas, vD, pvR, calR, i0, stw, p2s, weights):
    """(coefs (B, K, E, O2) complex128, tau (B, N) float64) of the stage."""
    B, _, E, _ = Craw.shape
    N, K = len(phi), len(dIdx)
    O2, C = p2s.shape
    br = [float(b) for b in breaks]
    at = [locate(br, float(x)) for x in phi]
    piece = [[[list(Craw[b, p, e]) for e in range(E)] for p in range(Craw.shape[1])] for b in range(B)]

    tau = np.zeros((B, N))
    v = np.zeros((B, N))
    for b in range(B):
        for n, (e, x) in enumerate(at):
            tau[b, n] = clenshaw([float(c.real) for c in piece[b][p_tau][e]], x)
            xv = clenshaw([float(c.real) for c in piece[b][p_xpc][e]], x)
            v[b, n] = math.sqrt(1e-8 if xv < 1e-8 else xv)
    W = np.asarray(weights(v, np.asarray(thetas, dtype=np.float64)))
    P = [phase(int(m)) for m in emm]

    med = [[0.0] * K for _ in range(B)]
    vR = [[1.0] * K for _ in range(B)]
    for b in range(B):
        for k in range(K):
            if rIdx[k] < 0:
                continue
            mags = [hypot(*cmul(w.real, w.imag, *P[k])) for w in W[b, wIdx[k]]]
            m = median(mags)
            med[b][k] = m * m
            if med[b][k] != 0.0:
                vR[b][k] = (med[b][k] * float(pvR[b, k])) * float(calR[k])

    blended = np.zeros((B, K, N), dtype=np.complex128)
    for b in range(B):
        for n, (e, x) in enumerate(at):
            for k in range(K):
                w = W[b, wIdx[k], n]
                pw = cmul(*P[k], w.real, w.imag)
                if rIdx[k] < 0:
                    out = cmul(*series(piece[b][dIdx[k]][e], x), *pw)
                else:
                    q = cmul(*series(piece[b][rIdx[k]][e], x), *pw)
                    if med[b][k] == 0.0:
                        out = q
                    else:
                        d = series(piece[b][dIdx[k]][e], x)
                        VD, VR = float(vD[b, k]), vR[b][k]
                        a = 1.0 / VD
                        c = 1.0 / VR
                        qp = (q[0] / VR, q[1] / VR)
                        s = a + c
                        dp = (d[0] / VD, d[1] / VD)
                        out = ((dp[0] + qp[0]) / s, (dp[1] + qp[1]) / s)
                blended[b, k, n] = complex(*out)

    coefs = np.zeros((B, K, E, O2), dtype=np.complex128)
    for b in range(B):
        for k in range(K):
            s = blended[b, k]
            for e in range(E):
                y = []
                for j in range(C):
                    a, w = int(i0[e * C + j]), float(stw[e * C + j])
                    y.append(
                        (
                            math.fma(w, s[a + 1].real, (1.0 - w) * s[a].real),
                            math.fma(w, s[a + 1].imag, (1.0 - w) * s[a].imag),
                        )
                    )
                for o in range(O2):
                    re = im = 0.0
                    for j in range(C):
                        re = re + float(p2s[o, j]) * y[j][0]
                        im = im + float(p2s[o, j]) * y[j][1]
                    coefs[b, k, e, o] = complex(re, im)
    return coefs, tau
