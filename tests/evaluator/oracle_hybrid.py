"""Pure-Python hybrid synthesis: one sample at a time, each operation one rounded Python float operation.

Written from the description of the synthesis, not from the kernel: the segment is the largest
knot index at or below x (a binary search), the cubics take the power form
(((0 + c3) + c2 dx) + c1 dx^2) + c0 dx^3, the powers of z = (cos s Phi, sin s Phi) come from a
table (entry e + 1 = entry e times z, a negative m taking the entry with its sine negated) when
2 <= max |m| <= 16 and from |m| - 1 successive multiplications otherwise, and the weighting is
0 + (w + 0i) v with its +0 additions.
"""

import math

NAN = float("nan")


def segment(knots, x):
    """Largest k in [0, n - 2] with knots[k] <= x; 0 when there is none (NaN included)."""
    lo, hi = 0, len(knots) - 2
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if knots[mid] <= x:
            lo = mid
        else:
            hi = mid - 1
    return lo


def cubic(c3, c2, c1, c0, d):
    d2 = d * d
    d3 = d * d2
    return (((0.0 + c3) + c2 * d) + c1 * d2) + c0 * d3


def sin_cos(a):
    if math.isinf(a) or math.isnan(a):
        return NAN, NAN
    return math.sin(a), math.cos(a)


def times(a, b):
    return a[0] * b[0] - a[1] * b[1], a[0] * b[1] + a[1] * b[0]


def hybrid_oracle(t_knots, phi_coefs, phi_knots, mode_coefs, m, phase_sign, t, weights=None, n_out=0):
    """(strain (K, W) as nested lists of complex, Phi_of_t as a list of float)."""
    tk = [float(v) for v in t_knots]
    pk = [float(v) for v in phi_knots]
    pc = [[float(v) for v in row] for row in phi_coefs]
    mc = [[[complex(v) for v in row] for row in mode] for mode in mode_coefs]
    ms = [int(v) for v in m]
    s = float(phase_sign)
    ts = [float(v) for v in t]
    ws = None if weights is None else [float(v) for v in weights]
    N, K = len(ts), len(ms)
    W = max(N, n_out)
    M = max((abs(v) for v in ms), default=0)
    use_table = 2 <= M <= 16

    strain = [[0j] * W for _ in range(K)]
    phis = []
    for j, x in enumerate(ts):
        k = segment(tk, x)
        phi = cubic(pc[3][k], pc[2][k], pc[1][k], pc[0][k], x - tk[k])
        phis.append(phi)
        sn, cs = sin_cos(s * phi)
        table = [None, (cs, sn)]
        if use_table:
            for _ in range(2, M + 1):
                table.append(times(table[-1], (cs, sn)))
        p = segment(pk, phi)
        dy = phi - pk[p]
        for q in range(K):
            a = [mc[q][r][p] for r in range(4)]
            v = (
                cubic(a[3].real, a[2].real, a[1].real, a[0].real, dy),
                cubic(a[3].imag, a[2].imag, a[1].imag, a[0].imag, dy),
            )
            mq = ms[q]
            if mq != 0:
                am = abs(mq)
                if am == 1 or use_table:
                    zr, zi = table[am]
                    z = (zr, zi if mq > 0 else -zi)
                else:
                    base = (cs, sn if mq > 0 else -sn)
                    z = base
                    for _ in range(am - 1):
                        z = times(z, base)
                v = times(v, z)
            if ws is not None:
                w = ws[j]
                v = (((w * v[0]) - (v[1] * 0.0)) + 0.0, ((v[0] * 0.0) + (w * v[1])) + 0.0)
            strain[q][j] = complex(*v)
    return strain, phis
