"""np.interp of one abscissa, step by step on Python floats, in its two forms.

verbatim: NumPy's arithmetic (a NaN x returns itself; product and sum rounded apart).
fused: no NaN test on x; the final multiply-add is math.fma, rounded once.
"""

import math


def fma(a, b, c):
    """math.fma with IEEE results where Python raises: NaN for an invalid operation."""
    try:
        return math.fma(a, b, c)
    except ValueError:
        return math.nan
    except OverflowError:
        return a * b + c  # infinite either way


def div(a, b):
    """a / b with IEEE results for a zero divisor."""
    if b != 0.0:
        return a / b
    if a == 0.0 or math.isnan(a) or math.isnan(b):
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def interval(x, xp):
    """The interval index j: probes at 1, 2, 3, then bisection of [3, 9) or [3, n)."""
    n = len(xp)
    lo, hi = 0, n
    if n >= 4:
        for j in range(3):
            if x < xp[j + 1]:
                return j
        lo, hi = 3, (9 if n >= 11 and x < xp[9] else n)
    while lo < hi:
        mid = lo + (hi - lo) // 2
        if x >= xp[mid]:
            lo = mid + 1
        else:
            hi = mid
    return lo - 1


def numpy_interp(x, xp, fp, fused):
    x, xp, fp = float(x), [float(v) for v in xp], [float(v) for v in fp]
    n = len(xp)
    if not fused and math.isnan(x):
        return x
    if x > xp[n - 1]:
        return fp[n - 1]
    if x < xp[0]:
        return fp[0]
    j = interval(x, xp)
    if j == -1:
        return fp[0]
    if j == n - 1:
        return fp[n - 1]
    if x == xp[j]:
        return fp[j]
    slope = div(fp[j + 1] - fp[j], xp[j + 1] - xp[j])
    r = fma(x - xp[j], slope, fp[j]) if fused else (x - xp[j]) * slope + fp[j]
    if not math.isnan(r):
        return r
    r = fma(slope, x - xp[j + 1], fp[j + 1]) if fused else (x - xp[j + 1]) * slope + fp[j + 1]
    if not math.isnan(r):
        return r
    return fp[j] if fp[j] == fp[j + 1] else r
