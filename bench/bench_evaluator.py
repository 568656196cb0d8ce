"""Benchmark of BatchEvaluator64/32: evaluate, evaluate_time, evaluate_grad and evaluate_time_grad
against vectorised NumPy baselines.

Run from the checkout root:

    tools/sid run python3 bench/bench_evaluator.py [--quick] [--only evaluate,time,grad]

The parent process compiles the reference loop (bench/sincos_reference.c) into a temporary shared
library, then runs one worker subprocess per thread count (KOKKOS_NUM_THREADS is read once at
import).  Each worker builds every case, checks our results against the NumPy baseline, and only
then times our method, the NumPy baseline and the reference loop, reporting medians as JSON.
The parent prints the markdown tables.

Parts (--only picks a comma-separated subset; all three by default):

- evaluate: every case shares one sorted phase grid of shape (N,) across its rows, spanning
  [breaks[0], breaks[E]], with m = -4..4 spread over the pieces, phase_sign 1, no rewind rates and
  no mixing.
- time: evaluate_time(t, tau_piece) with an increasing cubic time map in piece TAU_PIECE (exact
  per-element Chebyshev series, a different scale and offset per row) and random other pieces; t
  is (B, N), per row uniform over the map's range widened by 1% at each end, once sorted and once
  shuffled within each row.  The baseline bisects ten levels over the same series, iterates a
  masked Newton step from each bracket's midpoint, then evaluates every piece at the phases.
- grad: evaluate_grad(phi) on the shared phase grid and evaluate_time_grad(t, tau_piece) on the
  sorted times, with D = 3 parameter directions of random gradient coefficients.
"""

import argparse
import ctypes
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from numpy.polynomial import chebyshev

REPO = Path(__file__).resolve().parents[1]
BENCH = Path(__file__).resolve().parent
THREADS = (1, 8)

# (B, P, E, O, N)
CASES = [
    (64, 16, 32, 12, 16384),
    (1, 16, 32, 12, 100000),
    (1024, 16, 32, 12, 4096),
]
DTYPES = {"64": (np.float64, np.complex128), "32": (np.float32, np.complex64)}
REFERENCE_N = 1 << 24
# Samples per row block of the NumPy baseline: a few (block, P, N) complex temporaries of this size
# stay far below the memory budget while the full (B, P, N) result is written block by block.
BASELINE_BLOCK_SAMPLES = 1 << 21

PARTS = ("evaluate", "time", "grad")
# Shape of the time-sample and gradient cases.
TIME_CASE = (64, 16, 32, 12, 16384)
TAU_PIECE = 5  # m = 1
GRAD_D = 3
ORDERS = ("sorted", "shuffled")
# The inversion: ten halvings of [b_0, b_E], then at most this many Newton steps per sample.
LEVELS = 10
MAX_NEWTON = 30
CHUNK = 256
# Samples per (dtype, order) that the scalar oracle of the tests inverts with counters attached.
ORACLE_SAMPLES = 256


# ---------------------------------------------------------------------------------------------
# NumPy baseline


class NumpyEvaluator:
    """The same evaluation in vectorised NumPy: element search, per-order coefficient gather,
    Clenshaw over (rows, P, N) and the phase factor exp(i*m*phase_sign*phi)."""

    def __init__(self, breaks, m, phase_sign, coefs):
        real = breaks.dtype.type
        self.breaks = breaks
        self.msign = (np.asarray(m) * phase_sign).astype(real)
        # (B, P, O, E): one contiguous (B, P, E) plane per order, gathered along its last axis.
        self.coefs = np.ascontiguousarray(np.moveaxis(coefs, 3, 2))
        self.ctype = coefs.dtype

    def evaluate(self, phi):
        B, P, O, E = self.coefs.shape
        N = phi.shape[0]
        breaks = self.breaks
        e = np.clip(np.searchsorted(breaks, phi, side="right") - 1, 0, E - 1)
        a = breaks[e]
        h = breaks[e + 1] - a
        d = phi - a
        x = (d + d) / h - 1
        x2 = x + x
        rot = np.exp(1j * (self.msign[:, None] * phi[None, :]))  # (P, N), complex of the element type
        out = np.empty((B, P, N), self.ctype)
        rows = max(1, BASELINE_BLOCK_SAMPLES // max(1, P * N))
        for r0 in range(0, B, rows):
            c = self.coefs[r0 : r0 + rows]
            b1 = np.take(c[:, :, O - 1, :], e, axis=-1)
            b2 = np.zeros_like(b1)
            for k in range(O - 2, 0, -1):
                t = x2 * b1
                t += np.take(c[:, :, k, :], e, axis=-1)
                t -= b2
                b2, b1 = b1, t
            y = x * b1
            y += np.take(c[:, :, 0, :], e, axis=-1)
            y -= b2
            np.multiply(y, rot, out=out[r0 : r0 + rows])
        return out


def cheb_planes(coefs):
    """(O, B, P, E) copy of a (B, P, E, O) tensor: the order-k plane of a block of rows is one
    contiguous (rows, P, E) array, gathered with flat indices."""
    return np.ascontiguousarray(np.moveaxis(coefs, 3, 0))


def gather_index(rows, pieces, E, e):
    """Flat index into a contiguous (rows, pieces, E) plane of element e[r, n] of every
    (row, piece, sample): shape (rows, pieces, N)."""
    base = (np.arange(rows)[:, None] * pieces + np.arange(pieces)[None, :]) * E  # (rows, pieces)
    return base[:, :, None] + e[:, None, :]


def clenshaw(planes, r0, r1, idx, x, x2, h=None):
    """Chebyshev series of the gathered coefficients of rows [r0, r1) and, given the half widths h,
    its phase derivative: b_k = ((2x b_{k+1}) + c_k) - b_{k+2} and d_k = ((2x d_{k+1}) + 2 b_{k+1})
    - d_{k+2} from k = O - 1 down to 1, x and 2x broadcast over the piece axis (O >= 2)."""
    O = planes.shape[0]

    def coef(k):
        return np.take(planes[k, r0:r1].reshape(-1), idx)

    b1 = coef(O - 1)
    b2 = np.zeros_like(b1)
    if h is not None:
        d1 = np.zeros_like(b1)
        d2 = np.zeros_like(b1)
    for k in range(O - 2, 0, -1):
        if h is not None:
            d = x2 * d1
            d += b1 + b1
            d -= d2
            d2, d1 = d1, d
        t = x2 * b1
        t += coef(k)
        t -= b2
        b2, b1 = b1, t
    y = x * b1
    y += coef(0)
    y -= b2
    if h is None:
        return y, None
    dy = x * d1
    dy += b1
    dy -= d2
    dy /= h
    return y, dy


class NumpyTimeMap:
    """Vectorised inversion of the time map (the real part of piece tau_piece): clamping at the map's
    end values, ten bisection levels over [b_0, b_E], then a masked safeguarded Newton iteration from
    each bracket's midpoint, every sample stopping once |step| <= (|phi_start| + 1) 4 eps.  The
    series are formed in the element type with the evaluator's grouping of operations."""

    def __init__(self, breaks, coefs, tau_piece):
        self.real = breaks.dtype.type
        self.breaks = breaks
        self.E = len(breaks) - 1
        tau = np.ascontiguousarray(coefs[:, tau_piece].real)  # (B, E, O)
        self.O = tau.shape[2]
        self.flat = tau.reshape(-1)
        self.eps = self.real(np.finfo(self.real).eps)

    def local(self, rows, phi):
        """Flat coefficient base, half width and local coordinate of each (row, phase)."""
        br = self.breaks
        e = np.clip(np.searchsorted(br, phi, side="right") - 1, 0, self.E - 1)
        a = br[e]
        h = (br[e + 1] - a) * self.real(0.5)
        x = (phi - a) / h - 1
        return (rows * self.E + e) * self.O, h, x

    def value(self, rows, phi, slope=False):
        """tau_b(phi), and with slope also tau_b'(phi), for the flat sample arrays rows and phi."""
        base, h, x = self.local(rows, phi)
        c = self.flat
        x2 = x + x
        b1 = np.zeros_like(x)
        b2 = np.zeros_like(x)
        d1 = np.zeros_like(x)
        d2 = np.zeros_like(x)
        for k in range(self.O - 1, 0, -1):
            if slope:
                d = x2 * d1
                d += b1 + b1
                d -= d2
                d2, d1 = d1, d
            b = x2 * b1
            b += np.take(c, base + k)
            b -= b2
            b2, b1 = b1, b
        f = x * b1
        f += np.take(c, base)
        f -= b2
        if not slope:
            return f
        fp = x * d1
        fp += b1
        fp -= d2
        fp /= h
        return f, fp

    def invert(self, t, stats=None):
        """Phases (B, N) of the times t (B, N).  stats, when given, receives the number of clamped
        samples, of Newton evaluations (active lanes summed over the steps), of samples that did
        not converge, and every sample's bracket path (-1 when clamped)."""
        B, N = t.shape
        real = self.real
        b_lo, b_hi = self.breaks[0], self.breaks[-1]
        ends = self.value(np.repeat(np.arange(B), 2), np.tile(np.array([b_lo, b_hi], real), B)).reshape(B, 2)
        low = t <= ends[:, :1]
        high = ~low & (t >= ends[:, 1:])
        phi = np.where(low, b_lo, b_hi).astype(real)
        free = np.flatnonzero(~(low | high))
        rows = free // N
        tf = t.reshape(-1)[free]

        lo = np.full(free.size, b_lo, real)
        hi = np.full(free.size, b_hi, real)
        path = np.zeros(free.size, np.int32) if stats is not None else None
        for _ in range(LEVELS):
            mid = (hi + lo) * real(0.5)
            up = tf >= self.value(rows, mid)
            lo = np.where(up, mid, lo)
            hi = np.where(up, hi, mid)
            if path is not None:
                path = path + path + up
        p = (hi + lo) * real(0.5)
        tol = (np.abs(p) + 1) * (self.eps * 4)

        active = np.arange(free.size)
        evaluations = 0
        for _ in range(MAX_NEWTON):
            if active.size == 0:
                break
            pa, ta = p[active], tf[active]
            f, fp = self.value(rows[active], pa, slope=True)
            evaluations += active.size
            step = (f - ta) / fp
            going = ~(np.abs(step) <= tol[active])
            active, pa, ta, f, step = active[going], pa[going], ta[going], f[going], step[going]
            up = ta >= f
            la = np.where(up, pa, lo[active])
            ha = np.where(up, hi[active], pa)
            pa = pa - step
            pa = np.where((la < pa) & (pa < ha), pa, (ha + la) * real(0.5))
            lo[active], hi[active], p[active] = la, ha, pa
        phi.reshape(-1)[free] = p
        if stats is not None:
            full_path = np.full(B * N, -1, np.int32)
            full_path[free] = path
            stats.update(
                clamped=int(B * N - free.size),
                evaluations=int(evaluations),
                nonconverged=int(active.size),
                path=full_path.reshape(B, N),
            )
        return phi


class NumpyRowEvaluator:
    """Vectorised evaluation at per-row phases (B, N): element search, Clenshaw over the gathered
    coefficients, and the factor exp(i m phase_sign phi) formed once per distinct m.  With gradient
    coefficients and a time map it also forms the gradients at fixed time:
    dV/dtheta_d = (G_d + sigma_d (C' + i mu C)) F with sigma_d = -Re(G_tau,d) / tau'."""

    def __init__(self, breaks, m, phase_sign, coefs, gcoefs=None, tau_piece=None):
        self.real = breaks.dtype.type
        self.breaks = breaks
        self.E = len(breaks) - 1
        self.P = coefs.shape[1]
        self.ctype = coefs.dtype
        mu = (np.asarray(m) * phase_sign).astype(self.real)
        self.mu_unique, self.mu_of_piece = np.unique(mu, return_inverse=True)
        self.mu = mu
        self.planes = cheb_planes(coefs)
        if tau_piece is not None:
            self.time_map = NumpyTimeMap(breaks, coefs, tau_piece)
        if gcoefs is not None:
            self.D = gcoefs.shape[1] // self.P
            self.gplanes = cheb_planes(gcoefs)
            if tau_piece is not None:
                # Re of the time map's gradient series, one pseudo-piece per direction: (O, B, D, E)
                self.gtau = np.ascontiguousarray(self.gplanes[:, :, tau_piece :: self.P].real)

    def _block(self, phi, r0, r1):
        br = self.breaks
        ph = phi[r0:r1]
        e = np.clip(np.searchsorted(br, ph, side="right") - 1, 0, self.E - 1)
        a = br[e]
        h = (br[e + 1] - a) * self.real(0.5)
        x = (ph - a) / h - 1
        rot = np.exp(1j * (self.mu_unique[None, :, None] * ph[:, None, :]))[:, self.mu_of_piece]
        return e, h, x, rot

    def evaluate(self, phi):
        B, N = phi.shape
        P = self.P
        out = np.empty((B, P, N), self.ctype)
        rows = max(1, BASELINE_BLOCK_SAMPLES // max(1, P * N))
        for r0 in range(0, B, rows):
            r1 = min(B, r0 + rows)
            e, _, x, rot = self._block(phi, r0, r1)
            idx = gather_index(r1 - r0, P, self.E, e)
            xb = x[:, None, :]
            y, _ = clenshaw(self.planes, r0, r1, idx, xb, xb + xb)
            np.multiply(y, rot, out=out[r0:r1])
        return out

    def evaluate_time(self, t):
        phi = self.time_map.invert(t)
        return self.evaluate(phi), phi

    def evaluate_time_grad(self, t):
        phi = self.time_map.invert(t)
        B, N = phi.shape
        P, D = self.P, self.D
        values = np.empty((B, P, N), self.ctype)
        grads = np.empty((B, D, P, N), self.ctype)
        rows = max(1, BASELINE_BLOCK_SAMPLES // max(1, (1 + D) * P * N))
        for r0 in range(0, B, rows):
            r1 = min(B, r0 + rows)
            nr = r1 - r0
            e, h, x, rot = self._block(phi, r0, r1)
            # Slope of the time map and the phase sensitivities sigma_d = -Re(G_tau,d) / tau'.
            rr = np.repeat(np.arange(r0, r1), N)
            _, slope = self.time_map.value(rr, phi[r0:r1].reshape(-1), slope=True)
            xd = x[:, None, :]
            g_tau, _ = clenshaw(self.gtau, r0, r1, gather_index(nr, D, self.E, e), xd, xd + xd)
            sigma = -g_tau / slope.reshape(nr, 1, N)  # (rows, D, N)
            # Pieces: C and C' together, then V = C F and K = C' + i mu C.
            hb = h[:, None, :]
            c, dc = clenshaw(self.planes, r0, r1, gather_index(nr, P, self.E, e), xd, xd + xd, hb)
            np.multiply(c, rot, out=values[r0:r1])
            k = dc
            k += (1j * self.mu[None, :, None]) * c
            del c, dc
            # Directions: G_d, then (G_d + sigma_d K) F.
            g, _ = clenshaw(self.gplanes, r0, r1, gather_index(nr, D * P, self.E, e), xd, xd + xd)
            g = g.reshape(nr, D, P, N)
            g += sigma[:, :, None, :] * k[:, None]
            np.multiply(g, rot[:, None], out=grads[r0:r1])
        return values, grads, phi


# ---------------------------------------------------------------------------------------------
# Worker: one subprocess per thread count


def median_ms(fn, repeats, min_seconds=0.0, max_repeats=200):
    """Median of at least `repeats` calls; fast calls repeat until `min_seconds` have passed, so a
    short burst of unrelated load cannot move the median of a millisecond kernel."""
    times = []
    while len(times) < repeats or (sum(times) < min_seconds and len(times) < max_repeats):
        t0 = time.perf_counter()
        r = fn()
        times.append(time.perf_counter() - t0)
        del r
    return 1e3 * float(np.median(times))


def busy_seconds():
    """CPU seconds spent by the whole machine (from /proc/stat) and by this process."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    user, nice, system, _idle, _iowait, irq, softirq, steal = fields[:8]
    own = os.times()
    return (user + nice + system + irq + softirq + steal) / os.sysconf("SC_CLK_TCK"), own.user + own.system


def make_case(B, P, E, O, N, real, cplx, seed):
    rng = np.random.default_rng(seed)
    breaks = np.cumsum(np.r_[0.0, rng.uniform(0.5, 1.5, E)]).astype(real)
    m = np.array([p % 9 - 4 for p in range(P)], np.int32)  # -4..4, repeated over the pieces
    coefs = (rng.normal(size=(B, P, E, O)) + 1j * rng.normal(size=(B, P, E, O))).astype(cplx)
    phi = np.linspace(breaks[0], breaks[-1], N, dtype=real)
    phi[-1] = breaks[-1]
    return breaks, m, coefs, phi


def agreement(ours, ref, tag):
    """Relative error against the baseline; 64: rtol 1e-10 per element (atol scaled by the
    largest value), 32: 1e-4 of the largest value."""
    scale = float(np.max(np.abs(ref)))
    err = float(np.max(np.abs(ours - ref))) / scale
    if tag == "64":
        ok = bool(np.allclose(ours, ref, rtol=1e-10, atol=1e-10 * scale))
    else:
        ok = err <= 1e-4
    return ok, err


def time_case(real, cplx, seed, D=0):
    """The TIME_CASE fit: random pieces, piece TAU_PIECE's real part an increasing cubic time map
    tau_b(phi) = offset_b + scale_b (s + L (0.5 u^2 - 0.2 u^3)), s = phi - b_0, u = s / L, L = b_E - b_0
    (slope between scale_b and 1.42 scale_b), interpolated exactly on every element; D directions of
    random gradient coefficients; times per row uniform over [tau_lo - 1%, tau_hi + 1%] of the map's
    range, sorted and shuffled; and the shared phase grid of the evaluate cases."""
    B, P, E, O, N = TIME_CASE
    breaks, m, coefs, _ = make_case(B, P, E, O, N, np.float64, np.complex128, seed)
    rng = np.random.default_rng(seed + 1)
    b0, span = breaks[0], breaks[-1] - breaks[0]
    scale = rng.uniform(0.8, 1.25, B)
    offset = rng.uniform(-1.0, 1.0, B)

    def tau(phi, b):
        s = phi - b0
        u = s / span
        return offset[b] + scale[b] * (s + span * (0.5 * u**2 - 0.2 * u**3))

    coefs.real[:, TAU_PIECE] = 0.0
    for b in range(B):
        for e in range(E):
            a, half = breaks[e], 0.5 * (breaks[e + 1] - breaks[e])
            coefs.real[b, TAU_PIECE, e, :4] = chebyshev.chebinterpolate(lambda x: tau(a + (x + 1.0) * half, b), 3)
    gcoefs = None
    if D:
        gcoefs = (rng.normal(size=(B, D * P, E, O)) + 1j * rng.normal(size=(B, D * P, E, O))).astype(cplx)
    lo = tau(breaks[0], np.arange(B))
    hi = tau(breaks[-1], np.arange(B))
    margin = 0.01 * (hi - lo)
    t = np.sort(rng.uniform((lo - margin)[:, None], (hi + margin)[:, None], (B, N)), axis=1).astype(real)
    phi = np.linspace(breaks[0], breaks[-1], N).astype(real)
    phi[-1] = real(breaks[-1])
    return dict(
        breaks=breaks.astype(real),
        m=m,
        coefs=coefs.astype(cplx),
        gcoefs=gcoefs,
        phi=phi,
        t={"sorted": t, "shuffled": rng.permuted(t, axis=1)},
    )


def phase_agreement(ours, ref):
    """Largest |phi_ours - phi_numpy| / (|phi| + 1): both stop within (|phi| + 1) 4 eps of the root."""
    err = float(np.max(np.abs(ours.astype(np.float64) - ref) / (np.abs(ref.astype(np.float64)) + 1.0)))
    return err <= 16 * float(np.finfo(ours.dtype).eps), err


def digest_of(*arrays):
    h = hashlib.blake2b(digest_size=16)
    for a in arrays:
        h.update(np.ascontiguousarray(a).view(np.uint8).reshape(-1))
    return h.hexdigest()


def median_with_first_ms(first_seconds, fn, extra):
    """Median over an already timed call (the checking call) and `extra` further calls: for calls
    of seconds, where a warm-up call and a minimum timing would only add minutes."""
    times = [first_seconds]
    for _ in range(extra):
        t0 = time.perf_counter()
        r = fn()
        times.append(time.perf_counter() - t0)
        del r
    return 1e3 * float(np.median(times))


def bracket_evaluations(t, path):
    """Time-map evaluations the batch mode spends outside Newton, per sample: two end values per chunk
    of 256, then per unclamped sample ten bisection levels and tau(hi) (not at the last subinterval)
    when no bracket is kept, one evaluation per subinterval walked forward when the time rose past
    the kept bracket, none inside it.  A decrease from the previous time drops the kept bracket.
    `path` is every sample's subinterval (-1 when clamped), as the bisection finds it."""
    last = (1 << LEVELS) - 1
    B, N = t.shape
    total = 0
    for b in range(B):
        times, paths = t[b].tolist(), path[b].tolist()
        for k0 in range(0, N, CHUNK):
            total += 2
            prev, kept = None, -1
            for tk, pk in zip(times[k0 : k0 + CHUNK], paths[k0 : k0 + CHUNK], strict=True):
                if prev is not None and prev > tk:
                    kept = -1
                prev = tk
                if pk < 0:
                    continue
                if kept < 0:
                    total += LEVELS + (pk != last)
                    kept = pk
                elif pk > kept:
                    total += pk - kept - (pk == last)
                    kept = pk
    return total / (B * N)


def oracle_chunk(breaks, coefs, t_chunk, single):
    """The tests' scalar oracle on one chunk, with counters on its time-map evaluations: returns the
    phases, the non-converged count, the Newton evaluations and the other evaluations."""
    sys.path.insert(0, str(REPO / "tests" / "evaluator"))
    sys.dont_write_bytecode = True  # leave no caches in the tests' folder
    import oracle_tau

    class CountingTimeMap(oracle_tau.TimeMap):
        values = slopes = 0

        def value(self, phi):
            self.values += 1
            return super().value(phi)

        def value_slope(self, phi):
            self.slopes += 1
            return super().value_slope(phi)

    tm = CountingTimeMap(breaks, coefs[TAU_PIECE], single)
    with np.errstate(all="ignore"):
        phases, failed = oracle_tau.invert_chunk(tm, [tm.F(v) for v in t_chunk.tolist()], 0)
    return np.array(phases, t_chunk.dtype), failed, tm.slopes, tm.values


def timed_call(fn):
    t0 = time.perf_counter()
    r = fn()
    return r, time.perf_counter() - t0


def time_ours(ev, fn, first_seconds, timing):
    """Our median, with the workspace grows counted around the timed calls: after a checking call
    under a second, a warm-up call and `repeats` timed calls (at least `min_seconds` of them); after
    a slower one, which then serves as the warm-up, `extra` + 1 timed calls."""
    repeats, min_seconds, extra = timing
    if first_seconds > 1.0:
        before = ev.workspace_grows()
        ms = median_ms(fn, extra + 1)
    else:
        fn()
        before = ev.workspace_grows()
        ms = median_ms(fn, repeats, min_seconds)
    return dict(ours_ms=ms, grows_before=before, grows_after=ev.workspace_grows())


def check(ok, what, err):
    if not ok:
        raise SystemExit(f"{what} disagrees with NumPy (rel err {err:.3g})")


def time_part(evaluator, threads, timing, numpy_extra):
    """evaluate_time on sorted and shuffled times; inversion statistics for the report."""
    B, P, E, O, N = TIME_CASE
    cases, inversion = [], []
    for tag, (real, cplx) in DTYPES.items():
        case = time_case(real, cplx, seed=2000)
        ev = evaluator[tag](case["breaks"], case["m"], 1.0)
        ev.set_coefficients(case["coefs"])
        base = NumpyRowEvaluator(case["breaks"], case["m"], 1.0, case["coefs"], tau_piece=TAU_PIECE)
        for order in ORDERS:
            t = case["t"][order]
            what = f"evaluate_time {order} {tag}"
            ev.reset_tau_nonconverged_count()
            (values, phi), first_ours = timed_call(lambda: ev.evaluate_time(t, TAU_PIECE))  # noqa: F821
            ours_failed = ev.tau_nonconverged_count()
            stats = {}
            t0 = time.perf_counter()
            ref_phi = base.time_map.invert(t, stats)
            ref_values = base.evaluate(ref_phi)
            first_numpy = time.perf_counter() - t0
            ok, phase_err = phase_agreement(phi, ref_phi)
            check(ok, what + " phases", phase_err)
            ok, err = agreement(values, ref_values, tag)
            check(ok, what + " values", err)
            row = dict(
                case=f"evaluate_time B={B} P={P} E={E} O={O} N={N}, {order} t",
                dtype=tag,
                order=order,
                rel_err=err,
                phase_err=phase_err,
                phase_bits=bool(np.array_equal(phi, ref_phi)),
                digest=digest_of(values, phi),
                out_bytes=values.nbytes + phi.nbytes,
            )
            inv = dict(
                dtype=tag,
                order=order,
                clamped=stats["clamped"] / (B * N),
                newton=stats["evaluations"] / (B * N - stats["clamped"]),
                ours_failed=ours_failed,
                numpy_failed=stats["nonconverged"],
            )
            if threads == 1:
                inv["bracket"] = bracket_evaluations(t, stats["path"])
                # One chunk through the scalar oracle: the middle of row 0 when sorted, its first
                # 256 samples (spread over the whole range) when shuffled.
                k0 = CHUNK * (N // (2 * CHUNK)) if order == "sorted" else 0
                k1 = k0 + ORACLE_SAMPLES
                o_phi, o_failed, o_newton, o_values = oracle_chunk(
                    case["breaks"], case["coefs"][0], t[0, k0:k1], tag == "32"
                )
                o_free = int(np.count_nonzero(stats["path"][0, k0:k1] >= 0))
                inv.update(
                    oracle_newton=o_newton / max(1, o_free),
                    oracle_bracket=o_values / ORACLE_SAMPLES,
                    model_bracket=bracket_evaluations(t[:1, k0:k1], stats["path"][:1, k0:k1]),
                    oracle_failed=o_failed,
                    oracle_bits=bool(np.array_equal(o_phi, phi[0, k0:k1])),
                )
            del values, phi, ref_values, ref_phi, stats

            row.update(time_ours(ev, lambda: ev.evaluate_time(t, TAU_PIECE), first_ours, timing))  # noqa: F821
            row["numpy_ms"] = median_with_first_ms(first_numpy, lambda: base.evaluate_time(t), numpy_extra)  # noqa: F821
            cases.append(row)
            inversion.append(inv)
        del ev, base
    return cases, inversion


def grad_part(evaluator, timing, numpy_extra):
    """evaluate_grad on the shared phase grid and evaluate_time_grad on the sorted times, D = GRAD_D."""
    B, P, E, O, N = TIME_CASE
    D = GRAD_D
    cases = []
    for tag, (real, cplx) in DTYPES.items():
        case = time_case(real, cplx, seed=3000, D=D)
        phi, t = case["phi"], case["t"]["sorted"]
        ev = evaluator[tag](case["breaks"], case["m"], 1.0)
        ev.set_coefficients(case["coefs"])
        ev.set_gradient_coefficients(case["gcoefs"])

        # Values and the D directions are (1 + D) P series under the same phase factors.
        stacked = NumpyEvaluator(
            case["breaks"], np.tile(case["m"], 1 + D), 1.0, np.concatenate([case["coefs"], case["gcoefs"]], axis=1)
        )

        def numpy_grad(stacked=stacked):
            out = stacked.evaluate(phi)
            return out[:, :P], out[:, P:].reshape(B, D, P, N)

        timed = NumpyRowEvaluator(case["breaks"], case["m"], 1.0, case["coefs"], case["gcoefs"], TAU_PIECE)
        runs = [
            (
                "evaluate_grad",
                f"B={B} P={P} E={E} O={O} N={N} D={D}, shared phi",
                lambda: ev.evaluate_grad(phi),  # noqa: F821
                numpy_grad,
            ),
            (
                "evaluate_time_grad",
                f"B={B} P={P} E={E} O={O} N={N} D={D}, sorted t",
                lambda: ev.evaluate_time_grad(t, TAU_PIECE),  # noqa: F821
                lambda: timed.evaluate_time_grad(t),  # noqa: F821
            ),
        ]
        for name, shape, ours_fn, numpy_fn in runs:
            ours, first_ours = timed_call(ours_fn)
            ref, first_numpy = timed_call(numpy_fn)
            row = dict(
                case=f"{name} {shape}", dtype=tag, digest=digest_of(*ours), out_bytes=sum(a.nbytes for a in ours)
            )
            ok, row["rel_err"] = agreement(ours[0], ref[0], tag)
            check(ok, f"{name} {tag} values", row["rel_err"])
            ok, row["grad_err"] = agreement(ours[1], ref[1], tag)
            check(ok, f"{name} {tag} gradients", row["grad_err"])
            if len(ours) == 3:
                ok, row["phase_err"] = phase_agreement(ours[2], ref[2])
                check(ok, f"{name} {tag} phases", row["phase_err"])
            del ours, ref

            row.update(time_ours(ev, ours_fn, first_ours, timing))
            row["numpy_ms"] = median_with_first_ms(first_numpy, numpy_fn, numpy_extra)
            cases.append(row)
        del ev, stacked, timed
    return cases


def worker(args):
    from redivazidaduv import dizevezaze as dz

    evaluator = {"64": dz.BatchEvaluator64, "32": dz.BatchEvaluator32}
    threads = args.worker
    repeats = 3 if args.quick else 7
    min_seconds = 0.0 if args.quick else 1.0
    results = {"threads": threads, "cases": [], "time_cases": [], "grad_cases": [], "inversion": []}
    wall0, (machine0, own0) = time.perf_counter(), busy_seconds()

    for ci, (B, P, E, O, N) in enumerate(CASES if "evaluate" in args.only else []):
        for tag, (real, cplx) in DTYPES.items():
            breaks, m, coefs, phi = make_case(B, P, E, O, N, real, cplx, seed=1000 + ci)
            ev = evaluator[tag](breaks, m, 1.0)
            ev.set_coefficients(coefs)
            base = NumpyEvaluator(breaks, m, 1.0, coefs)

            # Check first; the two calls double as warm-up.
            ours = ev.evaluate(phi)
            t0 = time.perf_counter()
            ref = base.evaluate(phi)
            first_numpy = time.perf_counter() - t0
            ok, err = agreement(ours, ref, tag)
            digest = hashlib.blake2b(ours.view(np.uint8).reshape(-1), digest_size=16).hexdigest()
            out_bytes = ours.nbytes
            del ours, ref
            if not ok:
                raise SystemExit(f"B={B} N={N} {tag}: evaluate disagrees with NumPy (rel err {err:.3g})")

            ev.evaluate(phi)
            grows_before = ev.workspace_grows()
            ours_ms = median_ms(lambda: ev.evaluate(phi), repeats, min_seconds)  # noqa: F821
            grows_after = ev.workspace_grows()
            numpy_repeats = 3 if (args.quick or first_numpy > 1.0) else 5
            numpy_ms = median_ms(lambda: base.evaluate(phi), numpy_repeats)  # noqa: F821

            results["cases"].append(
                dict(
                    B=B,
                    P=P,
                    E=E,
                    O=O,
                    N=N,
                    dtype=tag,
                    ours_ms=ours_ms,
                    numpy_ms=numpy_ms,
                    rel_err=err,
                    grows_before=grows_before,
                    grows_after=grows_after,
                    digest=digest,
                    out_bytes=out_bytes,
                )
            )
            del ev, base

    # The NumPy baselines of the time and gradient cases take seconds per call: the checking call
    # counts as one repeat, and the 1-thread run, whose baseline timing is only informative (the
    # speed-up is taken in the 8-thread run), times the checking call alone.
    extra = 1 if args.quick else 2
    timing = (repeats, min_seconds, extra)
    numpy_extra = 0 if threads == 1 else extra
    if "time" in args.only:
        results["time_cases"], results["inversion"] = time_part(evaluator, threads, timing, numpy_extra)
    if "grad" in args.only:
        results["grad_cases"] = grad_part(evaluator, timing, numpy_extra)

    lib = ctypes.CDLL(args.lib)
    dptr = ctypes.POINTER(ctypes.c_double)
    lib.sincos_reference.argtypes = [dptr, dptr, dptr, ctypes.c_long, ctypes.c_int]
    lib.sincos_reference.restype = None
    lib.first_touch.argtypes = [ctypes.c_void_p, ctypes.c_long, ctypes.c_int]
    lib.first_touch.restype = None

    x = np.random.default_rng(7).uniform(0.0, 64.0, REFERENCE_N)
    s = np.zeros_like(x)
    c = np.zeros_like(x)

    def reference():
        lib.sincos_reference(
            x.ctypes.data_as(dptr), s.ctypes.data_as(dptr), c.ctypes.data_as(dptr), REFERENCE_N, threads
        )

    reference()
    if not (np.array_equal(s, np.sin(x)) or np.allclose(s, np.sin(x), rtol=0, atol=1e-15)):
        raise SystemExit("reference loop gives wrong sines")
    results["reference_ms"] = median_ms(reference, repeats, min_seconds)

    # Page-fault cost of a fresh result array of each case's size, touched on this many threads.
    touch = {}
    all_cases = results["cases"] + results["time_cases"] + results["grad_cases"]
    for case in all_cases:
        nbytes = case["out_bytes"]
        if nbytes in touch:
            continue

        def fresh():
            buf = np.empty(nbytes, np.uint8)
            lib.first_touch(buf.ctypes.data, nbytes, threads)
            return buf

        fresh()
        touch[nbytes] = median_ms(fresh, repeats, min_seconds)
    for case in all_cases:
        case["touch_ms"] = touch[case["out_bytes"]]

    machine1, own1 = busy_seconds()
    # Cores kept busy by anything but this worker, averaged over its run.
    results["foreign_cores"] = max(0.0, (machine1 - machine0) - (own1 - own0)) / (time.perf_counter() - wall0)
    print(json.dumps(results))


# ---------------------------------------------------------------------------------------------
# Parent: compile the reference, run the workers, print the table


def compile_reference(tmp):
    lib = Path(tmp) / "libsincos_reference.so"
    cmd = [
        "g++",
        "-O2",
        "-fopenmp",
        "-ffp-contract=off",
        "-shared",
        "-fPIC",
        "-x",
        "c++",
        str(BENCH / "sincos_reference.c"),
        "-o",
        str(lib),
    ]
    subprocess.run(cmd, check=True)
    return lib


def run_worker(threads, lib, quick, only):
    env = dict(os.environ, KOKKOS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads), OMP_PROC_BIND="false")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(REPO), os.environ.get("PYTHONPATH")) if p)
    cmd = [sys.executable, str(Path(__file__).resolve()), "--worker", str(threads), "--lib", str(lib)]
    if quick:
        cmd.append("--quick")
    cmd += ["--only", ",".join(only)]
    proc = subprocess.run(cmd, cwd=REPO, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        raise SystemExit(f"worker at {threads} threads failed (exit {proc.returncode})")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def reference_line(one, eight):
    ref_scaling = one["reference_ms"] / eight["reference_ms"]
    return (
        f"Reference loop (sincos over 2^24 doubles, two outputs): 1 thr {one['reference_ms']:.1f} ms, "
        f"8 thr {eight['reference_ms']:.1f} ms, 1->8 speed-up {ref_scaling:.2f}x "
        f"(80% of it: {0.8 * ref_scaling:.2f}x)"
    )


def timing_table(one, eight, key, goal):
    """Main table of a part: our medians at 1 and 8 threads against the NumPy baseline."""
    ref_scaling = one["reference_ms"] / eight["reference_ms"]
    print(
        "Medians: ours over 7 calls and at least 1 s (3 calls with --quick) after a warm-up call, or, when the "
        "checking call took over a second, over 3 more calls (2 with --quick); numpy over its checking call and "
        "2 more (1 with --quick) in the 8-thread run."
    )
    print()
    print(
        "| case | dtype | ours 1 thr (ms) | ours 8 thr (ms) | numpy (ms) | speed-up vs numpy at 8 thr "
        f"| goal >= {goal}x | 1->8 scaling | scaling/reference-scaling | grows steady |"
    )
    print("|---|---|---:|---:|---:|---:|---|---:|---:|---|")
    for a, b in zip(one[key], eight[key], strict=True):
        scaling = a["ours_ms"] / b["ours_ms"]
        speed_up = b["numpy_ms"] / b["ours_ms"]
        steady = all(r["grows_before"] == r["grows_after"] for r in (a, b))
        print(
            f"| {a['case']} | {a['dtype']} | {a['ours_ms']:.2f} | {b['ours_ms']:.2f} | {b['numpy_ms']:.1f} "
            f"| {speed_up:.1f}x | {'met' if speed_up >= goal else 'NOT met'} | {scaling:.2f}x "
            f"| {scaling / ref_scaling:.0%} | {'yes' if steady else 'no'} |"
        )


def common_details(a, b):
    return (
        f"| {a['grows_after']} / {b['grows_after']} | {'yes' if a['digest'] == b['digest'] else 'no'} "
        f"| {a['out_bytes'] / 2**20:.0f} | {a['touch_ms']:.1f} / {b['touch_ms']:.1f} |"
    )


def report_time(one, eight):
    B, P, E, O, N = TIME_CASE
    print(
        f"evaluate_time(t, tau_piece={TAU_PIECE}): t of shape (B, N), time map = increasing cubic in piece "
        f"{TAU_PIECE}; numpy = bisection ({LEVELS} levels) + masked Newton + evaluation of all pieces."
    )
    print()
    timing_table(one, eight, "time_cases", 30)
    print()
    print(
        "| case | dtype | numpy 8-thr run [1-thr run, one call] (ms) | max phase err / (abs(phi) + 1) "
        "| phases bitwise = numpy | max rel err | workspace_grows (1 thr / 8 thr) | bits equal 1 vs 8 thr "
        "| result MiB | first touch 1 / 8 thr (ms) |"
    )
    print("|---|---|---:|---:|---|---:|---|---|---:|---:|")
    for a, b in zip(one["time_cases"], eight["time_cases"], strict=True):
        print(
            f"| {a['order']} t | {a['dtype']} | {b['numpy_ms']:.1f} [{a['numpy_ms']:.1f}] "
            f"| {max(a['phase_err'], b['phase_err']):.1e} | {'yes' if a['phase_bits'] and b['phase_bits'] else 'no'} "
            f"| {max(a['rel_err'], b['rel_err']):.1e} " + common_details(a, b)
        )
    print()
    print(
        f"Inversion of the B*N = {B * N} samples (batch mode, warm_start=0). Newton iterations = time-map "
        "value+slope evaluations, the last one (which finds |step| <= tol) included, counted as active lanes "
        "per step of the NumPy masked iteration over all samples, and by the tests' scalar oracle "
        f"(tests/evaluator/oracle_tau.py) with counters on one chunk of {ORACLE_SAMPLES} samples of row 0. "
        "Bracketing = time-map evaluations outside Newton (chunk end values, bisection levels, forward walk)."
    )
    print()
    print(
        "| dtype | times | clamped | Newton iterations / inverted sample (numpy, all samples) "
        "| non-converged ours / numpy | bracketing evaluations / sample (all samples) "
        "| oracle chunk: Newton / inverted sample | oracle chunk: bracketing / sample (model) "
        "| oracle chunk: non-converged, phases bitwise = ours |"
    )
    print("|---|---|---:|---:|---|---:|---:|---:|---|")
    for a, b in zip(one["inversion"], eight["inversion"], strict=True):
        print(
            f"| {a['dtype']} | {a['order']} | {a['clamped']:.2%} | {a['newton']:.3f} "
            f"| {a['ours_failed']} (8 thr: {b['ours_failed']}) / {a['numpy_failed']} | {a['bracket']:.2f} "
            f"| {a['oracle_newton']:.3f} | {a['oracle_bracket']:.2f} ({a['model_bracket']:.2f}) "
            f"| {a['oracle_failed']}, {'yes' if a['oracle_bits'] else 'no'} |"
        )


def report_grad(one, eight):
    B, P, E, O, N = TIME_CASE
    print(
        f"evaluate_grad(phi) and evaluate_time_grad(t, tau_piece={TAU_PIECE}) with D={GRAD_D} "
        f"(set_gradient_coefficients of shape (B, {GRAD_D}*P, E, O)); outputs values (B, P, N) and gradients "
        f"(B, {GRAD_D}, P, N), full N; numpy = (1+D) P series under the phase factors, and for time samples "
        "bisection + masked Newton, C and C', sigma_d = -Re(G_tau,d)/tau', (G_d + sigma_d (C' + i mu C)) F."
    )
    print()
    timing_table(one, eight, "grad_cases", 20)
    print()
    print(
        "| case | dtype | numpy 8-thr run [1-thr run, one call] (ms) | max rel err values | max rel err gradients "
        "| max phase err / (abs(phi) + 1) | workspace_grows (1 thr / 8 thr) | bits equal 1 vs 8 thr "
        "| result MiB | first touch 1 / 8 thr (ms) |"
    )
    print("|---|---|---:|---:|---:|---:|---|---|---:|---:|")
    for a, b in zip(one["grad_cases"], eight["grad_cases"], strict=True):
        phase = f"{max(a['phase_err'], b['phase_err']):.1e}" if "phase_err" in a else "-"
        print(
            f"| {a['case'].split()[0]} | {a['dtype']} | {b['numpy_ms']:.1f} [{a['numpy_ms']:.1f}] "
            f"| {max(a['rel_err'], b['rel_err']):.1e} | {max(a['grad_err'], b['grad_err']):.1e} | {phase} "
            + common_details(a, b)
        )


def report_evaluate(one, eight):
    ref_scaling = one["reference_ms"] / eight["reference_ms"]
    print(
        "| case | dtype | ours 1 thr (ms) | ours 8 thr (ms) | numpy (ms) | speed-up vs numpy at 8 thr "
        "| 1->8 scaling | scaling/reference-scaling | grows steady |"
    )
    print("|---|---|---:|---:|---:|---:|---:|---:|---|")
    for a, b in zip(one["cases"], eight["cases"], strict=True):
        case = f"B={a['B']} P={a['P']} E={a['E']} O={a['O']} N={a['N']}"
        scaling = a["ours_ms"] / b["ours_ms"]
        steady = all(r["grows_before"] == r["grows_after"] for r in (a, b))
        print(
            f"| {case} | {a['dtype']} | {a['ours_ms']:.2f} | {b['ours_ms']:.2f} | {b['numpy_ms']:.1f} "
            f"| {b['numpy_ms'] / b['ours_ms']:.1f}x | {scaling:.2f}x | {scaling / ref_scaling:.0%} "
            f"| {'yes' if steady else 'no'} |"
        )
    print()
    print(reference_line(one, eight))
    print()
    print(
        "Details: numpy (ms) is the baseline timed in the 8-thread run; 1-thread run in brackets. "
        "first touch = faulting in a fresh result-sized array on 1 / 8 threads."
    )
    print()
    print(
        "| case | dtype | numpy 8-thr run [1-thr run] (ms) | max rel err | workspace_grows (1 thr / 8 thr) "
        "| bits equal 1 vs 8 thr | result MiB | first touch 1 / 8 thr (ms) |"
    )
    print("|---|---|---:|---:|---|---|---:|---:|")
    for a, b in zip(one["cases"], eight["cases"], strict=True):
        case = f"B={a['B']} N={a['N']}"
        err = max(a["rel_err"], b["rel_err"])
        print(
            f"| {case} | {a['dtype']} | {b['numpy_ms']:.1f} [{a['numpy_ms']:.1f}] | {err:.1e} "
            f"| {a['grows_after']} / {b['grows_after']} | {'yes' if a['digest'] == b['digest'] else 'no'} "
            f"| {a['out_bytes'] / 2**20:.0f} | {a['touch_ms']:.1f} / {b['touch_ms']:.1f} |"
        )


def report(runs, only):
    one, eight = runs[1], runs[8]
    if "evaluate" in only:
        report_evaluate(one, eight)
    if "time" in only:
        print()
        report_time(one, eight)
    if "grad" in only:
        print()
        report_grad(one, eight)
    if "evaluate" not in only:
        print()
        print(reference_line(one, eight))


def parts(text):
    chosen = [p.strip() for p in text.split(",") if p.strip()]
    unknown = sorted(set(chosen) - set(PARTS))
    if unknown or not chosen:
        raise argparse.ArgumentTypeError(f"parts are {', '.join(PARTS)}; got {text!r}")
    return [p for p in PARTS if p in chosen]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--quick",
        action="store_true",
        help="fewer repeats (3 of fast calls, 2 of slow ones) and no minimum timing per case",
    )
    parser.add_argument(
        "--only",
        default=",".join(PARTS),
        type=parts,
        help=f"comma-separated parts to run, of {','.join(PARTS)} (default: all)",
    )
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--lib", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker is not None:
        sys.path.insert(0, str(REPO))
        worker(args)
        return
    start = time.perf_counter()
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory() as tmp:
        lib = compile_reference(tmp)
        runs = {n: run_worker(n, lib, args.quick, args.only) for n in THREADS}
    report(runs, args.only)
    print()
    # The 8-thread columns only mean something on an otherwise idle machine; a load well above
    # what this benchmark adds itself points at competing work.
    print(
        f"Total {time.perf_counter() - start:.0f} s; 1-minute load average {load_before:.2f} before, "
        f"{os.getloadavg()[0]:.2f} after (including this benchmark's own threads); other work kept "
        + ", ".join(f"{runs[n]['foreign_cores']:.2f} cores busy during the {n}-thread run" for n in THREADS)
    )


if __name__ == "__main__":
    main()
