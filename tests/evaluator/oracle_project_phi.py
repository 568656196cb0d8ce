"""Independent oracle of the phase projection: explicit loops, Python floats, one rounding per operation."""

import numpy as np


def project_oracle(y, i0, w, p2s):
    """(B, K, E, O) coefficients: linear interpolation to the nodes, then sequential sums over c from +0.0."""
    y = np.asarray(y, np.complex128)
    B, K, _ = y.shape
    O, C = p2s.shape
    E = len(i0) // C
    p = [[float(v) for v in row] for row in p2s]
    out = np.empty((B, K, E, O), np.complex128)
    for b in range(B):
        for k in range(K):
            row = y[b, k]
            for e in range(E):
                vr, vi = [], []
                for c in range(C):
                    j, t = int(i0[e * C + c]), float(w[e * C + c])
                    left, right = complex(row[j]), complex(row[j + 1])
                    vr.append(t * right.real + (1.0 - t) * left.real)
                    vi.append(t * right.imag + (1.0 - t) * left.imag)
                for o in range(O):
                    re = im = 0.0
                    for c in range(C):
                        re = re + p[o][c] * vr[c]
                        im = im + p[o][c] * vi[c]
                    out[b, k, e, o] = complex(re, im)
    return out


def project_einsum(y, i0, w, p2s):
    """The same projection as NumPy's gathered lerp and einsum: equal to the oracle within rounding."""
    O, C = p2s.shape
    E = len(i0) // C
    nodes = (w * y[..., i0 + 1] + (1.0 - w) * y[..., i0]).reshape(*y.shape[:2], E, C)
    return np.einsum("bkec,oc->bkeo", nodes, p2s)
