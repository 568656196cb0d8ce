"""Scalar re-implementation of the batch evaluator's tau inversion (evaluate_time's phases).

Each batch row's time map is the real part of piece tau_piece: a piecewise Chebyshev series,
evaluated by Clenshaw's recurrence one rounded operation at a time, with its derivative run
alongside.  Times are inverted in chunks of 256 samples per row: clamping at the map's end
values, a bracket from ten halvings of [b_0, b_E] (named by a ten-bit path) or from a walk
forward over the 1024 subintervals for non-decreasing times, then a safeguarded Newton
iteration capped at 30 steps.  Python floats stand for double and numpy.float32 scalars for
float; nothing is widened and no fused multiply-add is formed.
"""

import math

import numpy as np

from tests.evaluator.oracle_evaluate import find_element

CHUNK = 256
LEVELS = 10
LAST_PATH = (1 << LEVELS) - 1
MAX_ITER = 30


def _div64(a, b):
    """IEEE quotient of Python floats (Python raises on a zero divisor)."""
    if b != 0.0 or math.isnan(b):
        return a / b
    if a == 0.0 or math.isnan(a):
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def _div32(a, b):
    return a / b


class TimeMap:
    """tau_b and tau_b' of one batch row, in one precision."""

    def __init__(self, breaks, coefs_row, single):
        self.F = np.float32 if single else float
        self.div = _div32 if single else _div64
        self.eps = self.F(2.0**-23 if single else 2.0**-52)
        rdt = np.float32 if single else np.float64
        self.breaks = [self.F(v) for v in np.asarray(breaks, rdt).tolist()]
        re = np.asarray(coefs_row).real.astype(rdt)  # (E, O)
        self.coefs = [[self.F(v) for v in row] for row in re.tolist()]
        self.zero, self.half, self.one = self.F(0.0), self.F(0.5), self.F(1.0)

    def _local(self, phi):
        br = self.breaks
        e = find_element(br, phi)
        h = (br[e + 1] - br[e]) * self.half
        x = self.div(phi - br[e], h) - self.one
        return e, h, x

    def value(self, phi):
        e, _, x = self._local(phi)
        c = self.coefs[e]
        x2 = x + x
        b1 = b2 = self.zero
        for k in range(len(c) - 1, 0, -1):
            b1, b2 = ((x2 * b1) + c[k]) - b2, b1
        return ((x * b1) + c[0]) - b2

    def value_slope(self, phi):
        e, h, x = self._local(phi)
        c = self.coefs[e]
        x2 = x + x
        b1 = b2 = d1 = d2 = self.zero
        for k in range(len(c) - 1, 0, -1):
            d1, d2 = ((x2 * d1) + (b1 + b1)) - d2, d1  # uses beta_{k+1} before it moves on
            b1, b2 = ((x2 * b1) + c[k]) - b2, b1
        return ((x * b1) + c[0]) - b2, self.div(((x * d1) + b1) - d2, h)


def decode(path, b_lo, b_hi, half):
    """Bounds of subinterval `path` of [b_lo, b_hi], halved as the bisection halves."""
    lo, hi = b_lo, b_hi
    for j in range(LEVELS - 1, -1, -1):
        mid = (lo + hi) * half
        if (path >> j) & 1:
            lo = mid
        else:
            hi = mid
    return lo, hi


def newton(tm, lo, hi, start, t):
    """Safeguarded Newton from `start` inside [lo, hi]; returns (phase, converged)."""
    tol = (abs(start) + tm.one) * (tm.F(4.0) * tm.eps)
    phi = start
    for _ in range(MAX_ITER):
        f, fp = tm.value_slope(phi)
        step = tm.div(f - t, fp)
        if abs(step) <= tol:
            return phi, True
        if t >= f:
            lo = phi
        else:
            hi = phi
        phi = phi - step
        if not (lo < phi < hi):
            phi = (hi + lo) * tm.half
    return phi, False


def invert_chunk(tm, times, warm_start):
    """Phases of one chunk's times and the number of samples that did not converge."""
    b_lo, b_hi = tm.breaks[0], tm.breaks[-1]
    tau_lo, tau_hi = tm.value(b_lo), tm.value(b_hi)
    half = tm.half
    prev = None
    path, lo, hi, f_hi = -1, None, None, None
    hist = []  # (t, phi) of the last two solved samples, most recent first
    out, failed = [], 0
    for t in times:
        if prev is not None and prev > t:
            path = -1
            if warm_start == 1:
                hist = []
        prev = t
        if t <= tau_lo:
            out.append(b_lo)
            continue
        if t >= tau_hi:
            out.append(b_hi)
            continue

        if path < 0:
            lo, hi, path = b_lo, b_hi, 0
            for j in range(LEVELS - 1, -1, -1):
                mid = (hi + lo) * half
                if t >= tm.value(mid):
                    lo = mid
                    path |= 1 << j
                else:
                    hi = mid
            f_hi = tau_hi if path == LAST_PATH else tm.value(hi)
        elif t >= f_hi:
            while path <= LAST_PATH - 1:
                path += 1
                lo, hi = decode(path, b_lo, b_hi, half)
                if path == LAST_PATH:
                    f_hi = tau_hi
                    break
                f_hi = tm.value(hi)
                if not (t >= f_hi):
                    break

        start = (hi + lo) * half
        if warm_start != 0 and len(hist) == 2:
            (t1, p1), (t2, p2) = hist
            if not (t1 == t2):
                guess = tm.div((p1 - p2) * (t - t1), t1 - t2) + p1
                if lo < guess < hi:
                    start = guess
        phi, ok = newton(tm, lo, hi, start, t)
        failed += not ok
        if warm_start != 0:
            hist = [(t, phi)] + hist[:1]
        out.append(phi)
    return out, failed


def invert_tau(breaks, coefs, tau_piece, t, warm_start=0, dtype=np.float64):
    """Phases (B, N) of the times t and the number of non-converged samples, as
    BatchEvaluator64/32.evaluate_time inverts them.

    breaks (E + 1,), coefs (B, P, E, O) complex (only the real parts of piece tau_piece are
    read), t (N,) shared by every row or (B, N); warm_start 0 is the batch mode (each sample
    iterated from its bracket's midpoint), any other value the sequential mode with the
    secant start, 1 also forgetting the secant history where the times decrease.
    """
    single = np.dtype(dtype) == np.float32
    rdt = np.float32 if single else np.float64
    coefs = np.asarray(coefs)
    B = coefs.shape[0]
    t = np.asarray(t, dtype=rdt)
    N = t.shape[-1]
    rows = t.reshape(-1, N)
    phases = np.empty((B, N), dtype=rdt)
    failed = 0
    with np.errstate(all="ignore"):
        for b in range(B):
            tm = TimeMap(breaks, coefs[b, tau_piece], single)
            row = [tm.F(v) for v in rows[0 if rows.shape[0] == 1 else b].tolist()]
            for k0 in range(0, N, CHUNK):
                out, n = invert_chunk(tm, row[k0 : k0 + CHUNK], warm_start)
                phases[b, k0 : k0 + len(out)] = out
                failed += n
    return phases, failed
