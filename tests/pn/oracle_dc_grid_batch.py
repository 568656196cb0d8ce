"""Oracles of dc_grid_batch: the theta-gradient of K PN-weighted mode coefficients on each row's grid.

For row b, mode k and sample n, with d, r, j = dIdx[k], rIdx[k], pnIdx[k], h = h_j(v[b, n]) for the
row's source point, ph = exp(i (m pi / 2 - pi)) with m = emm[k], V = vals[b, d, n] and U = vals[b, r, n]:

    not blended (r < 0):  c = ph h V
    blended (r >= 0):     c = w V + (1 - w) ph h U,   w = W[b, k]

and vals[b, s + 1 + p] holds the theta_p-derivative of the piece at slot s.

`dc_grid` composes the module's own weights and partials (pn4_weights_batch, pn4_dmode_batch) by the
chain rule, one real operation at a time in Python floats, in the order the function promises: every
complex product the ordinary (ac - bd) + i (ad + bc), a real factor scaling both parts, and no fma, so
it gives the kernel's bits.  `coefficients` forms c itself in NumPy, for finite differences.
"""

import math

import numpy as np

PI = 3.141592653589793


def phase(m):
    """(cos phi, sin phi) of phi = (m pi) 0.5 - pi, from the C library's sine and cosine."""
    phi = (float(m) * PI) * 0.5 - PI
    return math.cos(phi), math.sin(phi)


def mul(a, b):
    return a[0] * b[0] - a[1] * b[1], a[0] * b[1] + a[1] * b[0]


def add(a, b):
    return a[0] + b[0], a[1] + b[1]


def sub(a, b):
    return a[0] - b[0], a[1] - b[1]


def scale(s, a):
    return s * a[0], s * a[1]


def pair(z):
    z = complex(z)
    return z.real, z.imag


def dc_grid(vals, v, dv, weights, partials, dIdx, rIdx, pnIdx, emm, W, dW):
    """(B, 3, K, N) complex128 from the (B, 8, N) weights and (B, 32, N) partials at v."""
    B, _, N = vals.shape
    K = len(dIdx)
    out = np.empty((B, 3, K, N), np.complex128)
    for k in range(K):
        d, r, j = int(dIdx[k]), int(rIdx[k]), int(pnIdx[k])
        ph = phase(emm[k])
        for b in range(B):
            w = float(W[b, k])
            one_minus_w = 1.0 - w
            for n in range(N):
                h = pair(weights[b, j, n])
                dh_dv = pair(partials[b, 4 * j, n])
                V = pair(vals[b, d, n])
                for p in range(3):
                    Dh = add(scale(float(dv[b, p, n]), dh_dv), pair(partials[b, 4 * j + 1 + p, n]))
                    dV = pair(vals[b, d + 1 + p, n])
                    if r < 0:
                        z = mul(ph, add(mul(V, Dh), mul(h, dV)))
                    else:
                        U = pair(vals[b, r, n])
                        X = mul(ph, mul(h, U))
                        dX = mul(ph, add(mul(U, Dh), mul(h, pair(vals[b, r + 1 + p, n]))))
                        z = add(add(scale(one_minus_w, dX), scale(w, dV)), scale(float(dW[b, p, k]), sub(V, X)))
                    out[b, p, k, n] = complex(*z)
    return out


def coefficients(vals, weights, dIdx, rIdx, pnIdx, emm, W):
    """The coefficients c (B, K, N) themselves, in NumPy complex arithmetic."""
    out = []
    for k in range(len(dIdx)):
        ph = complex(*phase(emm[k]))
        ph_h = ph * weights[:, pnIdx[k]]
        c = ph_h * vals[:, dIdx[k]]
        if rIdx[k] >= 0:
            w = W[:, k : k + 1]
            c = w * vals[:, dIdx[k]] + (1 - w) * ph_h * vals[:, rIdx[k]]
        out.append(c)
    return np.stack(out, axis=1)
