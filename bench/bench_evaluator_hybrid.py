"""Benchmark of the hybrid synthesis, evaluate_hybrid and evaluate_hybrid_batch, against NumPy.

Run from the checkout root:

    tools/sid run python3 bench/bench_evaluator_hybrid.py [--quick] [--only hybrid,batch,rows]

bench/harness.py runs one worker per thread count, checks our results against the NumPy baselines
before timing, and measures the reference loop; this file holds the packs, the baselines and the goals.

Packs: n cubic Hermite segments of the time map through strictly increasing time knots and equally
spaced phase knots, K = 8 modes with m = +-1 .. +-4, random amplitude cubics; the times sweep the
knots and reach a little beyond both ends, sorted as a caller's grid is.

Parts (--only picks a comma-separated subset; all three by default):

- hybrid: evaluate_hybrid on one pack of n = 200 knots at N = 10^5 and 10^6 times, with and without
  weights.  Baseline: searchsorted for both segments, gathered coefficients, the cubics as array
  expressions and np.exp(1j m s Phi) per mode.
- batch: evaluate_hybrid_batch over a ragged pack of B = 64 rows of 150 to 250 knots at J = 16384
  times per row.  Baseline: the same computation vectorised over the batch, one searchsorted over the
  knots of all rows shifted apart row by row.
- rows: the same batch as B calls of evaluate_hybrid, one per row, against the same baseline.
"""

import harness
import numpy as np

M = np.array([1, -1, 2, -2, 3, -3, 4, -4], np.int32)
PHASE_SIGN = -1.0
GOAL = 30  # speed-up over NumPy at 8 threads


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


def cubic(c, d):
    """c[3] + c[2] d + c[1] d^2 + c[0] d^3 over gathered coefficient rows."""
    return c[3] + c[2] * d + c[1] * d**2 + c[0] * d**3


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


def numpy_hybrid_batch(t_knots, offsets, phi_coefs, coffsets, phi_knots, mode_coefs, m, s, t):
    B, J = t.shape
    n_b = np.diff(offsets)
    row = np.repeat(np.arange(B), n_b)
    first, last = offsets[:-1, None], n_b[:, None] - 2

    def segments(knots, x):
        # Rows shifted apart by more than any row's span keep one sorted array for all of them.
        gap = 2.0 * (max(np.ptp(knots), np.ptp(x[np.isfinite(x)])) + 1.0)
        shift = gap * np.arange(B)
        g = np.searchsorted(knots + shift[row], x + shift[:, None], side="right") - 1
        return np.clip(g - first, 0, last)

    k = segments(t_knots, t)
    phi = cubic(phi_coefs[:, coffsets[:-1, None] + k], t - t_knots[first + k])
    p = segments(phi_knots, phi)
    cols = coffsets[:-1, None] + p
    dy = phi - phi_knots[first + p]
    strain = np.empty((B, len(m), J), np.complex128)
    for q in range(len(m)):
        strain[:, q] = cubic(mode_coefs[q][:, cols], dy) * np.exp(1j * m[q] * s * phi)
    return strain


def setup_hybrid(dz, dtype, N, weights):
    rng = np.random.default_rng(N)
    pack = hermite_row(rng, 200, len(M))
    t = sweep(pack[0], N)
    w = rng.uniform(0.5, 1.5, N) if weights else None
    return {"call": dz.evaluate_hybrid, "args": (*pack, M, PHASE_SIGN, t), "weights": w}


def setup_batch(dz, dtype, B, J):
    rng = np.random.default_rng(B * J)
    rows = [hermite_row(rng, int(n), len(M)) for n in rng.integers(150, 251, B)]
    n_b = np.array([len(r[0]) for r in rows])
    offsets = np.r_[0, np.cumsum(n_b)].astype(np.int64)
    coffsets = np.r_[0, np.cumsum(n_b - 1)].astype(np.int64)
    t = np.stack([sweep(r[0], J) for r in rows])
    pack = (
        np.concatenate([r[0] for r in rows]),
        offsets,
        np.concatenate([r[1] for r in rows], axis=1),
        coffsets,
        np.concatenate([r[2] for r in rows]),
        np.concatenate([r[3] for r in rows], axis=2),
    )
    return {"dz": dz, "args": (*pack, M, PHASE_SIGN, t), "rows": rows, "t": t}


def per_row_calls(s):
    out = np.empty((len(s["rows"]), len(M), s["t"].shape[1]), np.complex128)
    for b, row in enumerate(s["rows"]):
        out[b] = s["dz"].evaluate_hybrid(*row, M, PHASE_SIGN, s["t"][b])[0]
    return out


PARTS = {
    "hybrid": harness.Case(
        setup=setup_hybrid,
        ours=lambda s: s["call"](*s["args"], s["weights"]),
        numpy=lambda s: numpy_hybrid(*s["args"], s["weights"]),
        sizes=[{"N": N, "weights": w} for N in (10**5, 10**6) for w in (False, True)],
        dtypes=("64",),
        goal=GOAL,
        label="evaluate_hybrid n=200 K=8",
    ),
    "batch": harness.Case(
        setup=setup_batch,
        ours=lambda s: s["dz"].evaluate_hybrid_batch(*s["args"]),
        numpy=lambda s: numpy_hybrid_batch(*s["args"]),
        sizes=[{"B": 64, "J": 16384}],
        dtypes=("64",),
        goal=GOAL,
        label="evaluate_hybrid_batch n_b=150..250 K=8",
    ),
    "rows": harness.Case(
        setup=setup_batch,
        ours=per_row_calls,
        numpy=lambda s: numpy_hybrid_batch(*s["args"]),
        sizes=[{"B": 64, "J": 16384}],
        dtypes=("64",),
        label="B calls of evaluate_hybrid",
    ),
}

if __name__ == "__main__":
    harness.main(__doc__, PARTS)
