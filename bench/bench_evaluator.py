"""Benchmark of the element-fit functions: BatchEvaluator64/32's evaluate, evaluate_time, evaluate_grad
and evaluate_time_grad, assemble_imr64/32, project_phi and the hybrid synthesis (evaluate_hybrid and
evaluate_hybrid_batch), against vectorised NumPy baselines.

Run from the checkout root:

    tools/sid run python3 -m bench.bench_evaluator [--quick] [--only evaluate,time,grad,...]

bench/harness/ runs one worker per thread count, checks our results against the NumPy baselines
before timing, and measures the reference loop; this file holds the cases, the goals, the tables and
the baselines only it uses (bench/baselines.py holds the shared ones).

Parts (--only picks a comma-separated subset; all nine by default):

- evaluate: every case shares one sorted phase grid of shape (N,) across its rows, spanning
  [breaks[0], breaks[E]], with m = -4..4 spread over the pieces, phase_sign 1, no rewind rates and
  no mixing.
- short_rows: evaluate of 2^20 rows of 4 shared phases, one piece over E = 2 elements of O = 3
  coefficients: millions of items of a few samples each, which must be dealt to the team in
  pieces sized to it (asked: 8 threads at least 4x one thread).  Baseline as for evaluate.
- time: evaluate_time(t, tau_piece) with an increasing cubic time map in piece TAU_PIECE (exact
  per-element Chebyshev series, a different scale and offset per row) and random other pieces; t
  is (B, N), per row uniform over the map's range widened by 1% at each end, once sorted and once
  shuffled within each row.  The baseline bisects ten levels over the same series, iterates a
  masked Newton step from each bracket's midpoint, then evaluates every piece at the phases.
- grad: evaluate_grad(phi) on the shared phase grid and evaluate_time_grad(t, tau_piece) on the
  sorted times, with D = 3 parameter directions of random gradient coefficients.
- assemble: assemble_imr64/32 with P = K = 8 modes and the tail from i0 = N/2, at B = 64, N = 16384
  and B = 1, N = 2^20; rows whose times run past both mask bounds, an inspiral part, a blend
  that clamps at both ends and a tau_end cut.  The baseline forms the boolean masks, gathers the
  modes, blends with np.cos and sums over K.  Memory-bound: the table adds the bytes the kernel
  must move per second.
- project: project_phi at B = 64, K = 8, N = 4096, E = 32, C = O = 16 against the gathered
  linear interpolation followed by a matmul with p2s.T (BLAS) and by np.einsum; the speed-up is
  over the faster of the two.  The kernel's fixed sequential sums agree with them to rounding.

The hybrid parts run on packs of n cubic Hermite segments of the time map through strictly increasing
time knots and equally spaced phase knots, K = 8 modes with m = +-1 .. +-4, random amplitude cubics;
the times sweep the knots and reach a little beyond both ends, sorted as a caller's grid is.

- hybrid: evaluate_hybrid on one pack of n = 200 knots at N = 10^5 and 10^6 times, with and without
  weights.  Baseline: searchsorted for both segments, gathered coefficients, the cubics as array
  expressions and np.exp(1j m s Phi) per mode.
- hybrid_batch: evaluate_hybrid_batch over a ragged pack of B = 64 rows of 150 to 250 knots at
  J = 16384 times per row.  Baseline: the same computation vectorised over the batch, one searchsorted
  over the knots of all rows shifted apart row by row.
- hybrid_rows: the same batch as B calls of evaluate_hybrid, one per row, against the same baseline.
"""

import functools

import numpy as np
from numpy.polynomial import chebyshev

from bench import harness
from bench.baselines import (
    BASELINE_BLOCK_SAMPLES,
    LEVELS,
    NumpyRowEvaluator,
    assemble_numpy,
    clenshaw,
    cubic,
    numpy_hybrid_batch,
    ragged,
)
from bench.harness import Column

# (B, P, E, O, N) of the evaluate part.
CASES = [
    (64, 16, 32, 12, 16384),
    (1, 16, 32, 12, 100000),
    (1024, 16, 32, 12, 4096),
]

# (B, P, E, O, N) of the short_rows part.
SHORT_ROWS = (1 << 20, 1, 2, 3, 4)

# Shape of the time-sample and gradient cases.
TIME_CASE = (64, 16, 32, 12, 16384)
TAU_PIECE = 5  # m = 1
GRAD_D = 3
ORDERS = ("sorted", "shuffled")
CHUNK = 256
# Speed-ups over NumPy at 8 threads asked of the time and gradient parts.
GOALS = {"time": 30, "grad": 20, "assemble": 15, "project": 5, "hybrid": 30}
# (B, P = K, N) of the assemble part; the tail starts at i0 = N / 2.
ASSEMBLE_CASES = [(64, 8, 16384), (1, 8, 1 << 20)]
# (B, K, N, E, C, O) of the project part.
PROJECT_CASE = (64, 8, 4096, 32, 16, 16)
# Modes and phase sign of the hybrid parts.
HYBRID_M = np.array([1, -1, 2, -2, 3, -3, 4, -4], np.int32)
HYBRID_SIGN = -1.0


# ---------------------------------------------------------------------------------------------
# NumPy baselines


class NumpyEvaluator:
    """The same evaluation in vectorised NumPy at phases shared by every row: element search,
    per-order coefficient gather, Clenshaw over (rows, P, N) and the phase factor
    exp(i*m*phase_sign*phi)."""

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
        rot = np.exp(1j * (self.msign[:, None] * phi[None, :]))  # (P, N), complex of the element type
        out = np.empty((B, P, N), self.ctype)
        rows = max(1, BASELINE_BLOCK_SAMPLES // max(1, P * N))
        for r0 in range(0, B, rows):
            c = self.coefs[r0 : r0 + rows]
            y, _ = clenshaw(lambda k, c=c: np.take(c[:, :, k, :], e, axis=-1), O, x, x + x)
            np.multiply(y, rot, out=out[r0 : r0 + rows])
        return out


# ---------------------------------------------------------------------------------------------
# Cases


def make_case(B, P, E, O, N, real, cplx, seed):
    rng = np.random.default_rng(seed)
    breaks = np.cumsum(np.r_[0.0, rng.uniform(0.5, 1.5, E)]).astype(real)
    m = np.array([p % 9 - 4 for p in range(P)], np.int32)  # -4..4, repeated over the pieces
    coefs = (rng.normal(size=(B, P, E, O)) + 1j * rng.normal(size=(B, P, E, O))).astype(cplx)
    phi = np.linspace(breaks[0], breaks[-1], N, dtype=real)
    phi[-1] = breaks[-1]
    return breaks, m, coefs, phi


def evaluate_setup(dz, dtype, B, P, E, O, N):
    real, cplx = harness.DTYPES[dtype]
    breaks, m, coefs, phi = make_case(B, P, E, O, N, real, cplx, seed=1000 + CASES.index((B, P, E, O, N)))
    ev = getattr(dz, "BatchEvaluator" + dtype)(breaks, m, 1.0)
    ev.set_coefficients(coefs)
    return {"ev": ev, "phi": phi, "base": NumpyEvaluator(breaks, m, 1.0, coefs)}


def short_rows_setup(dz, dtype, B, P, E, O, N):
    real, cplx = harness.DTYPES[dtype]
    breaks, m, coefs, phi = make_case(B, P, E, O, N, real, cplx, seed=1100)
    ev = getattr(dz, "BatchEvaluator" + dtype)(breaks, m, 1.0)
    ev.set_coefficients(coefs)
    return {"ev": ev, "phi": phi, "base": NumpyEvaluator(breaks, m, 1.0, coefs)}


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
            coefs.real[b, TAU_PIECE, e, :4] = chebyshev.chebinterpolate(
                lambda x, a=a, half=half, b=b: tau(a + (x + 1.0) * half, b), 3
            )
    gcoefs = None
    if D:
        gcoefs = (rng.normal(size=(B, D * P, E, O)) + 1j * rng.normal(size=(B, D * P, E, O))).astype(cplx)
    lo = tau(breaks[0], np.arange(B))
    hi = tau(breaks[-1], np.arange(B))
    margin = 0.01 * (hi - lo)
    t = np.sort(rng.uniform((lo - margin)[:, None], (hi + margin)[:, None], (B, N)), axis=1).astype(real)
    phi = np.linspace(breaks[0], breaks[-1], N).astype(real)
    phi[-1] = real(breaks[-1])
    return {
        "breaks": breaks.astype(real),
        "m": m,
        "coefs": coefs.astype(cplx),
        "gcoefs": gcoefs,
        "phi": phi,
        "t": {"sorted": t, "shuffled": rng.permuted(t, axis=1)},
    }


def phase_agreement(ours, ref):
    """Largest |phi_ours - phi_numpy| / (|phi| + 1): both stop within (|phi| + 1) 4 eps of the root."""
    err = float(np.max(np.abs(ours.astype(np.float64) - ref) / (np.abs(ref.astype(np.float64)) + 1.0)))
    return err <= 16 * float(np.finfo(ours.dtype).eps), err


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


def time_part(w):
    """evaluate_time on sorted and shuffled times; inversion statistics in w.tables["inversion"]."""
    B, P, E, O, N = TIME_CASE
    rows, inversion = [], w.tables.setdefault("inversion", [])
    for tag, (real, cplx) in harness.DTYPES.items():
        case = time_case(real, cplx, seed=2000)
        ev = getattr(w.dz, "BatchEvaluator" + tag)(case["breaks"], case["m"], 1.0)
        ev.set_coefficients(case["coefs"])
        base = NumpyRowEvaluator(case["breaks"], case["m"], 1.0, case["coefs"], tau_piece=TAU_PIECE)
        for order in ORDERS:
            t = case["t"][order]
            what = f"evaluate_time {order} {tag}"
            ours = functools.partial(ev.evaluate_time, t, TAU_PIECE)
            stats = {}

            def checked_numpy(t=t, stats=stats, base=base):
                phi = base.time_map.invert(t, stats)
                return base.evaluate(phi), phi

            ev.reset_tau_nonconverged_count()
            mine, ref, first_ours, first_numpy = w.first_calls(ours, checked_numpy)
            ours_failed = ev.tau_nonconverged_count()
            (values, phi), (ref_values, ref_phi) = mine, ref
            ok, phase_err = phase_agreement(phi, ref_phi)
            harness.require(ok, what + " phases", phase_err)
            ok, err = harness.rel_error(values, ref_values)
            harness.require(ok, what + " values", err)
            row = {
                "case": f"evaluate_time B={B} P={P} E={E} O={O} N={N}, {order} t",
                "dtype": tag,
                "order": order,
                "rel_err": err,
                "phase_err": phase_err,
                "phase_bits": bool(np.array_equal(phi, ref_phi)),
            }
            row.update(harness.result_info(mine))
            inv = {
                "dtype": tag,
                "order": order,
                "clamped": stats["clamped"] / (B * N),
                "newton": stats["evaluations"] / (B * N - stats["clamped"]),
                "ours_failed": ours_failed,
                "numpy_failed": stats["nonconverged"],
            }
            if w.threads == 1:
                inv["bracket"] = bracket_evaluations(t, stats["path"])
            inversion.append(inv)
            del mine, ref, values, phi, ref_values, ref_phi, stats

            row.update(w.measure(ours, functools.partial(base.evaluate_time, t), first_ours, first_numpy, ev))
            rows.append(row)
        del ev, base
    return rows


def grad_part(w):
    """evaluate_grad on the shared phase grid and evaluate_time_grad on the sorted times, D = GRAD_D."""
    B, P, E, O, N = TIME_CASE
    D = GRAD_D
    rows = []
    for tag, (real, cplx) in harness.DTYPES.items():
        case = time_case(real, cplx, seed=3000, D=D)
        phi, t = case["phi"], case["t"]["sorted"]
        ev = getattr(w.dz, "BatchEvaluator" + tag)(case["breaks"], case["m"], 1.0)
        ev.set_coefficients(case["coefs"])
        ev.set_gradient_coefficients(case["gcoefs"])

        # Values and the D directions are (1 + D) P series under the same phase factors.
        stacked = NumpyEvaluator(
            case["breaks"], np.tile(case["m"], 1 + D), 1.0, np.concatenate([case["coefs"], case["gcoefs"]], axis=1)
        )

        def numpy_grad(stacked=stacked, phi=phi):
            out = stacked.evaluate(phi)
            return out[:, :P], out[:, P:].reshape(B, D, P, N)

        timed = NumpyRowEvaluator(case["breaks"], case["m"], 1.0, case["coefs"], case["gcoefs"], TAU_PIECE)
        runs = [
            (
                "evaluate_grad",
                f"B={B} P={P} E={E} O={O} N={N} D={D}, shared phi",
                functools.partial(ev.evaluate_grad, phi),
                numpy_grad,
            ),
            (
                "evaluate_time_grad",
                f"B={B} P={P} E={E} O={O} N={N} D={D}, sorted t",
                functools.partial(ev.evaluate_time_grad, t, TAU_PIECE),
                functools.partial(timed.evaluate_time_grad, t),
            ),
        ]
        for name, shape, ours, numpy in runs:
            mine, ref, first_ours, first_numpy = w.first_calls(ours, numpy)
            row = {"case": f"{name} {shape}", "dtype": tag}
            row.update(harness.result_info(mine))
            ok, row["rel_err"] = harness.rel_error(mine[0], ref[0])
            harness.require(ok, f"{name} {tag} values", row["rel_err"])
            ok, row["grad_err"] = harness.rel_error(mine[1], ref[1])
            harness.require(ok, f"{name} {tag} gradients", row["grad_err"])
            if len(mine) == 3:
                ok, row["phase_err"] = phase_agreement(mine[2], ref[2])
                harness.require(ok, f"{name} {tag} phases", row["phase_err"])
            del mine, ref

            row.update(w.measure(ours, numpy, first_ours, first_numpy, ev))
            rows.append(row)
        del ev, stacked, timed
    return rows


# Mask tolerance and blend window of the assemble part, in the time units of its grids.
MR_HI, B0, BLEND1 = 1.0, 0.6, 0.8


def assemble_setup(dz, dtype, B, P, N):
    real, cplx = harness.DTYPES[dtype]
    rng = np.random.default_rng(4000 + B)
    i0 = N // 2

    def modes(*shape):
        return (rng.normal(size=shape) + 1j * rng.normal(size=shape)).astype(cplx)

    tau0 = rng.uniform(-0.1, 0.1, B)
    args = {
        "h_insp": modes(B, P, N),
        "idx": rng.permutation(P).astype(np.int32),
        "h_mr": modes(B, P, N - i0),
        "jdx": rng.permutation(P).astype(np.int32),
        "i0": i0,
        "t_geo": (np.linspace(-0.2, 1.2, N)[None, :] + rng.uniform(-0.05, 0.05, (B, 1))).astype(real),
        "tau0": tau0.astype(real),
        "t_start": (tau0 + 0.05).astype(real),
        "tau_end": rng.uniform(0.7, 0.9, B).astype(real),
        "mr_hi": MR_HI,
        "b0": B0,
        "blend1": BLEND1,
        "wp": modes(B, P),
        "wm": modes(B, P),
    }
    return {"fn": getattr(dz, "assemble_imr" + dtype), "args": args}


def assemble_bytes(row):
    """Bytes the kernel must move: every mode sample it reads, the times and the two outputs."""
    size = row["size"]
    B, P, N = size["B"], size["P"], size["N"]
    real, cplx = (np.dtype(t).itemsize for t in harness.DTYPES[row["dtype"]])
    return B * P * N * cplx + B * P * (N - N // 2) * cplx + B * N * real + 2 * B * N * real


def project_case(seed=5000):
    B, K, N, E, C, O = PROJECT_CASE
    rng = np.random.default_rng(seed)
    y = rng.normal(size=(B, K, N)) + 1j * rng.normal(size=(B, K, N))
    # C nodes in each of E equal elements of the grid [0, N - 1].
    nodes = (np.arange(E)[:, None] + 0.5 * (1 - np.cos(np.pi * (np.arange(C) + 0.5) / C))[None, :]) * (N - 1) / E
    nodes = nodes.reshape(-1)
    i0 = np.minimum(np.floor(nodes), N - 2).astype(np.int64)
    w = nodes - i0
    p2s = rng.normal(size=(O, C))
    return y, i0, w, p2s


def project_nodes(y, i0, w, C):
    return (w * y[..., i0 + 1] + (1 - w) * y[..., i0]).reshape(*y.shape[:2], -1, C)


def project_part(w):
    """project_phi against the gathered lerp followed by matmul, and by einsum: the faster is the baseline."""
    B, K, N, E, C, O = PROJECT_CASE
    y, i0, wt, p2s = project_case()
    ours = functools.partial(w.dz.project_phi, y, i0, wt, p2s)

    def by_matmul():
        return project_nodes(y, i0, wt, C) @ p2s.T

    def by_einsum():
        return np.einsum("bkec,oc->bkeo", project_nodes(y, i0, wt, C), p2s)

    mine, ref, first_ours, first_numpy = w.first_calls(ours, by_matmul)
    row = {"case": f"project_phi B={B} K={K} N={N} E={E} C={C} O={O}", "dtype": "64", "goal": GOALS["project"]}
    row["errors"] = harness.agree(mine, ref)
    row["einsum_err"] = harness.agree(mine, by_einsum())["max rel err"]
    row.update(harness.result_info(mine))
    del mine, ref
    row.update(w.measure(ours, by_matmul, first_ours, first_numpy))
    row["matmul_ms"] = row["numpy_ms"]
    row["einsum_ms"] = harness.median_ms(by_einsum, w.numpy_repeats)
    row["numpy_ms"] = min(row["matmul_ms"], row["einsum_ms"])
    return [row]


# ---------------------------------------------------------------------------------------------
# Hybrid synthesis


def hermite_row(rng, n, K):
    """(t_knots, phi_coefs, phi_knots, mode_coefs) of one row; rows 0..3 multiply the cube down to 1."""
    t_knots = rng.uniform(-2000.0, 2000.0) + np.cumsum(np.r_[0.0, rng.uniform(0.5, 1.5, n - 1)])
    phi_knots = np.linspace(0.0, 0.3 * (n - 1), n)
    h = np.diff(t_knots)
    delta = np.diff(phi_knots) / h
    slope = np.r_[delta[0], (delta[:-1] + delta[1:]) / 2, delta[-1]]
    d0, d1 = slope[:-1], slope[1:]
    phi_coefs = np.stack([(d0 + d1 - 2 * delta) / h**2, (3 * delta - 2 * d0 - d1) / h, d0, phi_knots[:-1]])
    mode_coefs = rng.normal(size=(K, 4, n - 1)) + 1j * rng.normal(size=(K, 4, n - 1))
    return t_knots, phi_coefs, phi_knots, mode_coefs


def sweep(t_knots, N):
    return np.linspace(t_knots[0] - 2.0, t_knots[-1] + 2.0, N)


def numpy_hybrid(t_knots, phi_coefs, phi_knots, mode_coefs, m, s, t, weights=None):
    n = len(t_knots)
    k = np.clip(np.searchsorted(t_knots, t, side="right") - 1, 0, n - 2)
    phi = cubic(phi_coefs[:, k], t - t_knots[k])
    p = np.clip(np.searchsorted(phi_knots, phi, side="right") - 1, 0, n - 2)
    dy = phi - phi_knots[p]
    strain = np.empty((len(m), len(t)), np.complex128)
    for q in range(len(m)):
        strain[q] = cubic(mode_coefs[q][:, p], dy) * np.exp(1j * m[q] * s * phi)
    if weights is not None:
        strain *= weights
    return strain, phi


def setup_hybrid(dz, dtype, N, weights):
    rng = np.random.default_rng(N)
    pack = hermite_row(rng, 200, len(HYBRID_M))
    t = sweep(pack[0], N)
    w = rng.uniform(0.5, 1.5, N) if weights else None
    return {"call": dz.evaluate_hybrid, "args": (*pack, HYBRID_M, HYBRID_SIGN, t), "weights": w}


def setup_hybrid_batch(dz, dtype, B, J):
    rng = np.random.default_rng(B * J)
    rows = [hermite_row(rng, int(n), len(HYBRID_M)) for n in rng.integers(150, 251, B)]
    offsets, coffsets, t_knots, phi_knots, phi_c, mode_c = ragged([(r[0], r[2], r[1], r[3]) for r in rows])
    t = np.stack([sweep(r[0], J) for r in rows])
    pack = (t_knots, offsets, phi_c, coffsets, phi_knots, mode_c)
    return {"dz": dz, "args": (*pack, HYBRID_M, HYBRID_SIGN, t), "rows": rows, "t": t}


def per_row_calls(s):
    out = np.empty((len(s["rows"]), len(HYBRID_M), s["t"].shape[1]), np.complex128)
    for b, row in enumerate(s["rows"]):
        out[b] = s["dz"].evaluate_hybrid(*row, HYBRID_M, HYBRID_SIGN, s["t"][b])[0]
    return out


PARTS = {
    "evaluate": harness.Case(
        setup=evaluate_setup,
        ours=lambda s: s["ev"].evaluate(s["phi"]),
        numpy=lambda s: s["base"].evaluate(s["phi"]),
        sizes=[{"B": B, "P": P, "E": E, "O": O, "N": N} for B, P, E, O, N in CASES],
        workspace=lambda s: s["ev"],
    ),
    "short_rows": harness.Case(
        setup=short_rows_setup,
        ours=lambda s: s["ev"].evaluate(s["phi"]),
        numpy=lambda s: s["base"].evaluate(s["phi"]),
        sizes=[dict(zip("BPEON", SHORT_ROWS, strict=True))],
        workspace=lambda s: s["ev"],
        label="evaluate",
    ),
    "time": time_part,
    "grad": grad_part,
    "assemble": harness.Case(
        setup=assemble_setup,
        ours=lambda s: s["fn"](**s["args"]),
        numpy=lambda s: assemble_numpy(**s["args"]),
        sizes=[{"B": B, "P": P, "N": N} for B, P, N in ASSEMBLE_CASES],
        goal=GOALS["assemble"],
        label="assemble_imr",
    ),
    "project": project_part,
    "hybrid": harness.Case(
        setup=setup_hybrid,
        ours=lambda s: s["call"](*s["args"], s["weights"]),
        numpy=lambda s: numpy_hybrid(*s["args"], s["weights"]),
        sizes=[{"N": N, "weights": w} for N in (10**5, 10**6) for w in (False, True)],
        dtypes=("64",),
        goal=GOALS["hybrid"],
        label="evaluate_hybrid n=200 K=8",
    ),
    "hybrid_batch": harness.Case(
        setup=setup_hybrid_batch,
        ours=lambda s: s["dz"].evaluate_hybrid_batch(*s["args"]),
        numpy=lambda s: numpy_hybrid_batch(*s["args"]),
        sizes=[{"B": 64, "J": 16384}],
        dtypes=("64",),
        goal=GOALS["hybrid"],
        label="evaluate_hybrid_batch n_b=150..250 K=8",
    ),
    "hybrid_rows": harness.Case(
        setup=setup_hybrid_batch,
        ours=per_row_calls,
        numpy=lambda s: numpy_hybrid_batch(*s["args"]),
        sizes=[{"B": 64, "J": 16384}],
        dtypes=("64",),
        label="B calls of evaluate_hybrid",
    ),
}


# ---------------------------------------------------------------------------------------------
# Launch estimates: each `_ns` constant of src/evaluator, with the label of its launch, a call that
# runs it and the counts of every term of that launch's estimate.  A constant that is one of several
# terms of an estimate is measured by varying its own count with the others held fixed (or at their least).


def estimate_evaluator(dz, B, P, E, O, m=None):
    """A BatchEvaluator64 of random coefficients over E unit elements, and its shared phase grid maker."""
    rng = np.random.default_rng(7000 + P + O)
    breaks = np.arange(E + 1, dtype=np.float64)
    m = np.array([p % 4 - 1 for p in range(P)], np.int32) if m is None else m
    ev = dz.BatchEvaluator64(breaks, m, 1.0)
    ev.set_coefficients(rng.normal(size=(B, P, E, O)) + 1j * rng.normal(size=(B, P, E, O)))
    return ev, breaks


def tile_items(values, O):
    """The terms of a tile launch's estimate: its values, each of O Chebyshev terms."""
    return {"evaluate_value_ns": values, "evaluate_term_ns": values * O}


def tile_values(dz, N):
    """evaluate_value_ns: (B, P) = (1, 4) rows of N shared phases, O = 1 (one Chebyshev term each)."""
    ev, breaks = estimate_evaluator(dz, 1, 4, 8, 1)
    phi = np.linspace(breaks[0], breaks[-1], N)
    return functools.partial(ev.evaluate, phi), tile_items(4 * N, 1)


def tile_terms(dz, O):
    """evaluate_term_ns: 4 x 2^16 values at O Chebyshev terms."""
    ev, breaks = estimate_evaluator(dz, 1, 4, 8, O)
    phi = np.linspace(breaks[0], breaks[-1], 1 << 16)
    return functools.partial(ev.evaluate, phi), tile_items(4 * (1 << 16), O)


def mix_blocks(dz, nblk):
    """mix_block_ns: evaluate with nblk mixing blocks of width 2 over P = 16 pieces, O = 1."""
    B, P, N = 1, 16, 1 << 16
    ev, breaks = estimate_evaluator(dz, B, P, 4, 1)
    rng = np.random.default_rng(7100)
    blocks = np.arange(2 * nblk, dtype=np.int32).reshape(nblk, 2)
    ev.set_mixing(rng.normal(size=(B, nblk, 2, 2)) + 1j * rng.normal(size=(B, nblk, 2, 2)), blocks)
    phi = np.linspace(breaks[0], breaks[-1], N)
    return functools.partial(ev.evaluate, phi), {"mix_block_ns": B * N * nblk}


def inversion_samples(dz, N):
    """inversion_sample_ns: evaluate_time with out_lo = P, so only the inversion runs: B = 4 rows of N
    sorted times over the increasing map tau = phi + 0.05 phi^2 (exact in three Chebyshev terms) on
    [0, 16]."""
    B, E = 4, 16
    breaks = np.arange(E + 1, dtype=np.float64)
    mid = breaks[:-1] + 0.5
    coefs = np.zeros((B, 1, E, 3), np.complex128)
    coefs[:, 0, :, 0] = mid + 0.05 * mid**2 + 0.0125
    coefs[:, 0, :, 1] = 0.5 + 0.05 * mid
    coefs[:, 0, :, 2] = 0.0125
    ev = dz.BatchEvaluator64(breaks, np.zeros(1, np.int32), 1.0)
    ev.set_coefficients(coefs)
    t = np.sort(np.random.default_rng(7200).uniform(-1.0, 30.0, (B, N)), axis=1)
    return functools.partial(ev.evaluate_time, t, 0, True, 1), {"inversion_sample_ns": B * N}


def assemble_call(dz, B, N, K, i0):
    rng = np.random.default_rng(7300 + K)
    P = max(K, 1)

    def modes(*shape):
        return rng.normal(size=shape) + 1j * rng.normal(size=shape)

    tau0 = rng.uniform(-0.1, 0.1, B)
    args = (
        modes(B, P, N),
        np.arange(K, dtype=np.int32),
        modes(B, P, N - i0),
        np.arange(K, dtype=np.int32),
        i0,
        np.linspace(-0.2, 1.2, N)[None, :] + rng.uniform(-0.05, 0.05, (B, 1)),
        tau0,
        tau0 + 0.05,
        rng.uniform(0.7, 0.9, B),
        MR_HI,
        B0,
        BLEND1,
        modes(B, K),
        modes(B, K),
    )
    head = B * min(max(i0, 0), N)  # samples before i0, and the tail's after it, each of K modes
    tail = B * N - head
    items = {
        "assemble_sample_ns": head,
        "assemble_mode_ns": head * K,
        "assemble_tail_sample_ns": tail,
        "assemble_tail_mode_ns": tail * K,
    }
    return functools.partial(dz.assemble_imr64, *args), items


def assemble_samples(dz, N):
    """assemble_sample_ns: K = 0 modes, B = 4 rows of N samples, no tail (i0 = N)."""
    return assemble_call(dz, 4, N, 0, N)


def assemble_modes(dz, K):
    """assemble_mode_ns: K modes of B = 4 rows of 2^15 samples, no tail."""
    return assemble_call(dz, 4, 1 << 15, K, 1 << 15)


def assemble_tail_samples(dz, N):
    """assemble_tail_sample_ns: K = 0 modes, B = 4 rows of N samples, all in the tail (i0 = 0)."""
    return assemble_call(dz, 4, N, 0, 0)


def assemble_tail_modes(dz, K):
    """assemble_tail_mode_ns: K modes of B = 4 rows of 2^15 samples, all in the tail."""
    return assemble_call(dz, 4, 1 << 15, K, 0)


def hybrid_modes_of(K):
    return np.array([(q // 2 % 4 + 1) * (1 if q % 2 == 0 else -1) for q in range(K)], np.int32)


def hybrid_items(samples, K, kernel="hybrid"):
    """The terms of a hybrid synthesis launch's estimate: its samples, each of K modes."""
    return {f"{kernel}_sample_ns": samples, f"{kernel}_mode_ns": samples * K}


def hybrid_samples(dz, N):
    """hybrid_sample_ns: evaluate_hybrid of K = 0 modes on one pack of n = 200 knots at N times."""
    t_knots, phi_coefs, phi_knots, mode_coefs = hermite_row(np.random.default_rng(7400), 200, 0)
    call = functools.partial(
        dz.evaluate_hybrid,
        t_knots,
        phi_coefs,
        phi_knots,
        mode_coefs,
        hybrid_modes_of(0),
        HYBRID_SIGN,
        sweep(t_knots, N),
    )
    return call, hybrid_items(N, 0)


def hybrid_modes(dz, K):
    """hybrid_mode_ns: evaluate_hybrid of K modes on one pack of n = 200 knots at 2^16 times."""
    t_knots, phi_coefs, phi_knots, mode_coefs = hermite_row(np.random.default_rng(7400), 200, K)
    t = sweep(t_knots, 1 << 16)
    call = functools.partial(
        dz.evaluate_hybrid, t_knots, phi_coefs, phi_knots, mode_coefs, hybrid_modes_of(K), HYBRID_SIGN, t
    )
    return call, hybrid_items(1 << 16, K)


def hybrid_batch_call(dz, B, J, K):
    rng = np.random.default_rng(7500 + K)
    rows = [hermite_row(rng, 200, K) for _ in range(B)]
    offsets, coffsets, t_knots, phi_knots, phi_c, mode_c = ragged([(r[0], r[2], r[1], r[3]) for r in rows])
    t = np.stack([sweep(r[0], J) for r in rows])
    args = (t_knots, offsets, phi_c, coffsets, phi_knots, mode_c, hybrid_modes_of(K), HYBRID_SIGN, t)
    return functools.partial(dz.evaluate_hybrid_batch, *args), hybrid_items(B * J, K, "hybrid_batch")


def hybrid_batch_samples(dz, J):
    """hybrid_batch_sample_ns: evaluate_hybrid_batch of K = 0 modes, B = 8 rows of 200 knots, J times each."""
    return hybrid_batch_call(dz, 8, J, 0)


def hybrid_batch_modes(dz, K):
    """hybrid_batch_mode_ns: K modes of B = 8 rows of 200 knots at 2^13 times each."""
    return hybrid_batch_call(dz, 8, 1 << 13, K)


def project_call(dz, E, C):
    """project_phi of (B, K) = (1, 8) rows of 2^15 samples onto E elements of C nodes and O = C coefficients."""
    rng = np.random.default_rng(7600 + C)
    N = 1 << 15
    y = rng.normal(size=(1, 8, N)) + 1j * rng.normal(size=(1, 8, N))
    nodes = np.sort(rng.uniform(0.0, N - 1.0, E * C))
    i0 = np.minimum(np.floor(nodes), N - 2).astype(np.int64)
    items = 8 * E  # (row, mode, element), each of C x O matrix entries
    call = functools.partial(dz.project_phi, y, i0, nodes - i0, rng.normal(size=(C, C)))
    return call, {"project_item_ns": items, "project_entry_ns": items * C * C}


def project_items(dz, E):
    """project_item_ns: E elements of C = O = 1 (one matrix entry an item)."""
    return project_call(dz, E, 1)


def project_entries(dz, C):
    """project_entry_ns: 1024 elements of C nodes and O = C coefficients, C * C entries an item."""
    return project_call(dz, 1024, C)


LAUNCH_ESTIMATES = [
    harness.Estimate("evaluate_value_ns", tile_values, (1 << 16, 1 << 18), "evaluate"),
    harness.Estimate("evaluate_term_ns", tile_terms, (4, 32), "evaluate"),
    harness.Estimate("mix_block_ns", mix_blocks, (1, 8), "swsph_mixing"),
    harness.Estimate("inversion_sample_ns", inversion_samples, (1 << 12, 1 << 14), "evaluate_time"),
    harness.Estimate("assemble_sample_ns", assemble_samples, (1 << 16, 1 << 18), "assemble_imr"),
    harness.Estimate("assemble_mode_ns", assemble_modes, (4, 32), "assemble_imr"),
    harness.Estimate("assemble_tail_sample_ns", assemble_tail_samples, (1 << 15, 1 << 17), "assemble_imr"),
    harness.Estimate("assemble_tail_mode_ns", assemble_tail_modes, (1, 16), "assemble_imr"),
    harness.Estimate("hybrid_sample_ns", hybrid_samples, (1 << 17, 1 << 19), "hybrid_synthesis"),
    harness.Estimate("hybrid_mode_ns", hybrid_modes, (1, 16), "hybrid_synthesis"),
    harness.Estimate("hybrid_batch_sample_ns", hybrid_batch_samples, (1 << 13, 1 << 15), "hybrid_synthesis_batch"),
    harness.Estimate("hybrid_batch_mode_ns", hybrid_batch_modes, (1, 16), "hybrid_synthesis_batch"),
    harness.Estimate("project_item_ns", project_items, (1 << 13, 1 << 15), "project_phi"),
    harness.Estimate("project_entry_ns", project_entries, (16, 48), "project_phi"),
]


# ---------------------------------------------------------------------------------------------
# Tables


def yes(flag):
    return "yes" if flag else "no"


def report_evaluate(runs):
    one, eight = runs[1], runs[8]
    pairs = harness.pairs(runs, "evaluate")
    print(harness.table(harness.timing_columns(harness.reference_scaling(one, eight)), pairs))
    print()
    print(harness.reference_line(one, eight))
    print()
    print(
        "Details: numpy (ms) is the baseline timed in the 8-thread run; 1-thread run in brackets. "
        "first touch = faulting in a fresh result-sized array on 1 / 8 threads."
    )
    print()
    rows = one["parts"]["evaluate"]
    short = Column("case", lambda a, b: f"B={a['size']['B']} N={a['size']['N']}", right=False)
    print(harness.table([short, *harness.detail_columns(rows)[1:]], pairs))


def report_time(runs):
    one, eight = runs[1], runs[8]
    samples = TIME_CASE[0] * TIME_CASE[4]
    pairs = harness.pairs(runs, "time")
    print(
        f"evaluate_time(t, tau_piece={TAU_PIECE}): t of shape (B, N), time map = increasing cubic in piece "
        f"{TAU_PIECE}; numpy = bisection ({LEVELS} levels) + masked Newton + evaluation of all pieces."
    )
    print()
    print(harness.timing_note())
    print()
    print(harness.table(harness.timing_columns(harness.reference_scaling(one, eight), GOALS["time"]), pairs))
    print()
    columns = [
        Column("case", lambda a, b: f"{a['order']} t", right=False),
        Column("dtype", lambda a, b: a["dtype"], right=False),
        harness.numpy_column("numpy 8-thr run [1-thr run, one call] (ms)"),
        Column("max phase err / (abs(phi) + 1)", harness.max_of("phase_err")),
        Column("phases bitwise = numpy", lambda a, b: yes(a["phase_bits"] and b["phase_bits"]), right=False),
        Column("max rel err", harness.max_of("rel_err")),
        *harness.tail_columns(one["parts"]["time"]),
    ]
    print(harness.table(columns, pairs))
    print()
    print(
        f"Inversion of the B*N = {samples} samples (batch mode, warm_start=0). Newton iterations = time-map "
        "value+slope evaluations, the last one (which finds |step| <= tol) included, counted as active lanes "
        "per step of the NumPy masked iteration over all samples. Bracketing = time-map evaluations outside "
        "Newton (chunk end values, bisection levels, forward walk), modelled on the bisection paths."
    )
    print()
    columns = [
        Column("dtype", lambda a, b: a["dtype"], right=False),
        Column("times", lambda a, b: a["order"], right=False),
        Column("clamped", lambda a, b: f"{a['clamped']:.2%}"),
        Column("Newton iterations / inverted sample (numpy, all samples)", lambda a, b: f"{a['newton']:.3f}"),
        Column(
            "non-converged ours / numpy",
            lambda a, b: f"{a['ours_failed']} (8 thr: {b['ours_failed']}) / {a['numpy_failed']}",
            right=False,
        ),
        Column("bracketing evaluations / sample (all samples)", lambda a, b: f"{a['bracket']:.2f}"),
    ]
    print(harness.table(columns, zip(one["tables"]["inversion"], eight["tables"]["inversion"], strict=True)))


def report_grad(runs):
    one, eight = runs[1], runs[8]
    pairs = harness.pairs(runs, "grad")
    print(
        f"evaluate_grad(phi) and evaluate_time_grad(t, tau_piece={TAU_PIECE}) with D={GRAD_D} "
        f"(set_gradient_coefficients of shape (B, {GRAD_D}*P, E, O)); outputs values (B, P, N) and gradients "
        f"(B, {GRAD_D}, P, N), full N; numpy = (1+D) P series under the phase factors, and for time samples "
        "bisection + masked Newton, C and C', sigma_d = -Re(G_tau,d)/tau', (G_d + sigma_d (C' + i mu C)) F."
    )
    print()
    print(harness.timing_note())
    print()
    print(harness.table(harness.timing_columns(harness.reference_scaling(one, eight), GOALS["grad"]), pairs))
    print()
    columns = [
        Column("case", lambda a, b: a["case"].split()[0], right=False),
        Column("dtype", lambda a, b: a["dtype"], right=False),
        harness.numpy_column("numpy 8-thr run [1-thr run, one call] (ms)"),
        Column("max rel err values", harness.max_of("rel_err")),
        Column("max rel err gradients", harness.max_of("grad_err")),
        Column(
            "max phase err / (abs(phi) + 1)",
            lambda a, b: harness.max_of("phase_err")(a, b) if "phase_err" in a else "-",
        ),
        *harness.tail_columns(one["parts"]["grad"]),
    ]
    print(harness.table(columns, pairs))


def report_assemble(runs):
    one, eight = runs[1], runs[8]
    pairs = harness.pairs(runs, "assemble")
    print(
        "assemble_imr64/32 (P = K = 8, i0 = N/2): masks, cosine blend over the tail and the reflection sum; "
        "numpy = boolean masks, gathered modes, np.cos blend, einsum over K. GB/s = bytes the kernel must move "
        "(every mode sample, the times, both outputs) per second."
    )
    print()
    print(harness.timing_note())
    print()
    columns = harness.timing_columns(harness.reference_scaling(one, eight), GOALS["assemble"])
    columns += [
        Column("GB/s 1 thr", lambda a, b: f"{assemble_bytes(a) / a['ours_ms'] / 1e6:.1f}"),
        Column("GB/s 8 thr", lambda a, b: f"{assemble_bytes(b) / b['ours_ms'] / 1e6:.1f}"),
    ]
    print(harness.table(columns, pairs))
    print()
    print(harness.table(harness.detail_columns(one["parts"]["assemble"]), pairs))


def report_project(runs):
    one, eight = runs[1], runs[8]
    pairs = harness.pairs(runs, "project")
    print(
        "project_phi: gathered linear interpolation to E*C nodes, then the (O, C) matrix per element; numpy = the "
        "same lerp, then matmul with p2s.T (BLAS) or np.einsum, the faster of the two as the baseline."
    )
    print()
    print(harness.timing_note() + " einsum: the median of 5 calls (3 with --quick).")
    print()
    print(harness.table(harness.timing_columns(harness.reference_scaling(one, eight), GOALS["project"]), pairs))
    print()
    columns = [
        Column("case", lambda a, b: "project_phi", right=False),
        Column("matmul 8-thr run [1-thr run] (ms)", lambda a, b: f"{b['matmul_ms']:.2f} [{a['matmul_ms']:.2f}]"),
        Column("einsum 8-thr run [1-thr run] (ms)", lambda a, b: f"{b['einsum_ms']:.2f} [{a['einsum_ms']:.2f}]"),
        Column(
            "max rel err vs matmul", lambda a, b: f"{max(a['errors']['max rel err'], b['errors']['max rel err']):.1e}"
        ),
        Column("max rel err vs einsum", harness.max_of("einsum_err")),
        *harness.tail_columns(one["parts"]["project"]),
    ]
    print(harness.table(columns, pairs))


def report(runs, only):
    sections = {
        "evaluate": report_evaluate,
        "time": report_time,
        "grad": report_grad,
        "assemble": report_assemble,
        "project": report_project,
    }
    hybrid = [part for part in only if part.startswith("hybrid")]
    for i, part in enumerate(only):
        if i:
            print()
        if part in sections:
            sections[part](runs)
            continue
        if hybrid and part == hybrid[0]:
            print(harness.timing_note())
            print()
        harness.report_case(runs, part, PARTS[part].goal)
    if "evaluate" not in only:
        print()
        print(harness.reference_line(runs[1], runs[8]))


if __name__ == "__main__":
    harness.main(__doc__, PARTS, report)
