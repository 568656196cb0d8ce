"""Shared-grid bounds as one Python loop with math.fma."""

import math


def grid_bounds_oracle(tau_start, msec, tc, mr_hi, t_first, t_last, check):
    lo_min, hi_max = math.inf, -math.inf
    bad_lo = bad_hi = -1
    lo_thr, hi_thr = t_first - 1e-12, 1e-12 + t_last
    for b, (tau, scale, offset) in enumerate(zip(map(float, tau_start), map(float, msec), map(float, tc))):
        t_lo = math.fma(scale, tau, offset)
        t_hi = math.fma(scale, float(mr_hi), offset)
        if t_lo < lo_min:
            lo_min = t_lo
        if t_hi > hi_max:
            hi_max = t_hi
        if check and bad_lo < 0 and lo_thr > t_lo:
            bad_lo = b
        if check and bad_hi < 0 and t_hi > hi_thr:
            bad_hi = b
    return lo_min, hi_max, bad_lo, bad_hi
