"""The evaluator's rows of the launch-path table (tests/launch_paths.py).

The batch evaluator's methods are called on an evaluator made for each call from the case's fit.
Each big call clears the team floor with room to spare (its estimated one-thread time is at least
twice team_work_ns) and a one-row call stays far below it.
"""

import numpy as np

from tests.evaluator.hybrid_packs import batch_args, make_ragged, make_row
from tests.helpers import cnormal
from tests.launch_paths import LaunchCase


def rng_for(B):
    return np.random.default_rng(20_260_612 + B)


def evaluate_batch_args(B, P=2, E=3, O=3, N=256):
    """About 5.5 ns a value: 256 rows of 2 pieces at 256 phases, 0.72 ms."""
    rng = rng_for(B)
    breaks = np.cumsum(np.r_[-1.0, rng.uniform(0.5, 1.5, E)])
    phi = rng.uniform(breaks[0] - 0.2, breaks[-1] + 0.2, (B, N))
    return breaks, cnormal(rng, (B, P, E, O)), phi


def project_phi_args(B, K=8, N=40, E=10, C=5, O=6):
    """About 30 ns an item: 256 rows of 8 modes over 10 elements, 0.61 ms."""
    rng = rng_for(B)
    i0 = rng.integers(0, N - 1, size=E * C).astype(np.int64)
    return cnormal(rng, (B, K, N)), i0, rng.uniform(-0.25, 1.25, E * C), rng.normal(size=(O, C))


def assemble_args(real, B, P=3, N=128, K=3):
    """About 14 ns a sample: 256 rows of 128 samples, 0.46 ms; i0 in the middle of the rows."""
    rng = rng_for(B)
    cplx = np.complex128 if real == np.float64 else np.complex64
    i0 = N // 2
    tau0, t_start, tau_end = (rng.uniform(lo, hi, B).astype(real) for lo, hi in ((0.9, 1.1), (0.5, 1.2), (2.0, 3.0)))
    return (
        cnormal(rng, (B, P, N), cplx),
        np.array([2, 0, 1][:K], np.int32),
        cnormal(rng, (B, 2, N - i0), cplx),
        np.array([1, 0, 1][:K], np.int32),
        i0,
        np.sort(rng.uniform(0.6, 3.3, (B, N)), axis=1).astype(real),
        tau0,
        t_start,
        tau_end,
        3.0,
        1.8,
        2.6,
        cnormal(rng, (B, K), cplx),
        cnormal(rng, (B, K), cplx),
    )


M = np.array([2, -1], np.int32)


def hybrid_batch_args(B, K=2, J=128, n=12):
    """About 46 ns a (row, sample): 256 rows of 128 times, 1.5 ms."""
    pack, t = make_ragged(rng_for(B), [n] * B, K, J)
    return (*batch_args(pack), M, 1.0, t)


def hybrid_batch_rows(args, rows):
    """Rows of a ragged pack: their knots and coefficient columns, offsets from 0."""
    t_knots, offsets, phi_coefs, coffsets, phi_knots, mode_coefs, m, sign, t = args
    o, c = offsets[rows.start : rows.stop + 1], coffsets[rows.start : rows.stop + 1]
    knots, columns = slice(o[0], o[-1]), slice(c[0], c[-1])
    return (
        t_knots[knots],
        o - o[0],
        phi_coefs[:, columns],
        c - c[0],
        phi_knots[knots],
        mode_coefs[:, :, columns],
        m,
        sign,
        t[rows],
    )


HYBRID_SAMPLES = 32768


def hybrid_args(N, n=40, K=2):
    """One pack at N times (the rows of this case are samples): about 16 ns a sample, 0.52 ms at 32768."""
    rng = np.random.default_rng(20_260_613)
    row = make_row(rng, n, K)
    t = rng.uniform(row["t_knots"][0] - 0.5, row["t_knots"][-1] + 0.5, N)
    return row["t_knots"], row["phi_coefs"], row["phi_knots"], row["mode_coefs"], M, 1.0, t


def hybrid_samples(args, rows):
    """The same pack at the times `rows` (a sample's value depends on its own time only)."""
    return (*args[:-1], args[-1][rows])


def hybrid_sample_out(out, rows):
    strain, phi_of_t = out
    return [strain[:, rows], phi_of_t[rows]]


def evaluator_fit(B, P=3, E=4, O=6, N=64):
    """breaks, m, coefs whose piece 0 is an increasing time map tau(phi) = (1 + b / B) (2 phi + 0.1 phi**2)
    (exact: a quadratic), gradient coefficients for 3 directions, and N times inside the map's range."""
    rng = rng_for(B)
    breaks = np.cumsum(np.r_[0.5, rng.uniform(0.6, 1.2, E)])
    coefs = cnormal(rng, (B, P, E, O))
    coefs.real[:, 0] = 0.0
    a, w = breaks[:-1], np.diff(breaks)
    scale = 1.0 + np.arange(B) / B
    # On each element phi = a + w (x + 1) / 2: T0, T1 and T2 coefficients of the quadratic.
    mid, half = a + w / 2, w / 2
    c0 = 2 * mid + 0.1 * (mid**2 + half**2 / 2)
    c1 = 2 * half + 0.2 * mid * half
    c2 = 0.1 * half**2 / 2
    coefs.real[:, 0, :, :3] = scale[:, None, None] * np.stack([c0, c1, c2], axis=-1)
    tau = scale[:, None] * (2 * breaks + 0.1 * breaks**2)[None, :]
    t = tau[:, :1] + (tau[:, -1:] - tau[:, :1]) * rng.uniform(0.02, 0.98, (B, N))
    m = np.array([0, 2, -1][:P], np.int32)
    return breaks, m, coefs, cnormal(rng, (B, 3 * P, E, O)), np.sort(t, axis=1)


def evaluator(dz, breaks, m, coefs, gcoefs):
    ev = dz.BatchEvaluator64(breaks, m, 1.0)
    ev.set_coefficients(coefs)
    ev.set_gradient_coefficients(gcoefs)
    return ev


def evaluate_time(dz, breaks, m, coefs, gcoefs, t):
    return evaluator(dz, breaks, m, coefs, gcoefs).evaluate_time(t, 0)


def evaluate_time_grad(dz, breaks, m, coefs, gcoefs, t):
    return evaluator(dz, breaks, m, coefs, gcoefs).evaluate_time_grad(t, 0)


def evaluate_grad(dz, breaks, m, coefs, gcoefs, t):
    phi = np.linspace(breaks[0], breaks[-1], t.shape[1])
    return evaluator(dz, breaks, m, coefs, gcoefs).evaluate_grad(np.broadcast_to(phi, t.shape).copy())


CASES = [
    LaunchCase("BatchEvaluator64.evaluate_time", evaluator_fit, call=evaluate_time),
    LaunchCase("BatchEvaluator64.evaluate_time_grad", evaluator_fit, call=evaluate_time_grad),
    LaunchCase("BatchEvaluator64.evaluate_grad", lambda B: evaluator_fit(B, N=256), call=evaluate_grad),
    LaunchCase("evaluate_batch", evaluate_batch_args),
    LaunchCase("project_phi", project_phi_args),
    LaunchCase("assemble_imr64", lambda B: assemble_args(np.float64, B)),
    LaunchCase("assemble_imr32", lambda B: assemble_args(np.float32, B)),
    LaunchCase("evaluate_hybrid_batch", hybrid_batch_args, take=hybrid_batch_rows),
    LaunchCase(
        "evaluate_hybrid",
        hybrid_args,
        take=hybrid_samples,
        take_out=hybrid_sample_out,
        big=HYBRID_SAMPLES,
    ),
]
