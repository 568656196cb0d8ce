"""Start-time solve in pure Python: math.fma, math.pow, a true division by math.pi, the fused interp."""

import math

import numpy as np

from tests.module.oracle_numpy_interp import fma, numpy_interp


def stencil_sum(v, c):
    """+0.0, then the rounded products in increasing order; an odd length fuses its last term."""
    O = len(v)
    acc = 0.0
    for o in range(O - O % 2):
        acc = acc + float(v[o]) * float(c[o])
    if O % 2:
        acc = fma(float(v[O - 1]), float(c[O - 1]), acc)
    return acc


def f22_of_x(x):
    return math.pow(x if x > 1e-8 else 1e-8, 1.5) / math.pi


def fmin_starts_oracle(C_tau, C_x, kidx, V, f_min_geo):
    """(starts, f22_first, low_flag) and the scratch (taug, f22)."""
    B, S = len(C_tau), len(kidx)
    taug = [[stencil_sum(V[s], C_tau[b][kidx[s]]) for s in range(S)] for b in range(B)]
    f22 = [[f22_of_x(stencil_sum(V[s], C_x[b][kidx[s]])) for s in range(S)] for b in range(B)]
    starts = [numpy_interp(f_min_geo[b], f22[b], taug[b], fused=True) for b in range(B)]
    flag = [1 if f22[b][0] > float(f_min_geo[b]) * 1.000000000001 else 0 for b in range(B)]
    first = [f22[b][0] for b in range(B)]
    result = np.array(starts, np.float64), np.array(first, np.float64), np.array(flag, np.uint8)
    return result, (np.array(taug, np.float64).reshape(B, S), np.array(f22, np.float64).reshape(B, S))
