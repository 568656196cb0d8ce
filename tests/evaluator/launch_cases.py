"""The evaluator's rows of the launch-path table (tests/launch_paths.py).

Only module functions fit the table; the batch evaluators' methods run the same launchers as
evaluate_batch (the kernel "evaluate") and are checked batched against per row in their own tests.
Each big call clears the team floor with room to spare (its estimated one-thread time is at least
twice team_work_ns) and a one-row call stays far below it.
"""

import numpy as np

from tests.evaluator.hybrid_packs import batch_args, make_ragged, make_row
from tests.launch_paths import LaunchCase


def rng_for(B):
    return np.random.default_rng(20_260_612 + B)


def complex_normal(rng, *shape):
    return rng.normal(size=shape) + 1j * rng.normal(size=shape)


def evaluate_batch_args(B, P=2, E=3, O=3, N=256):
    """About 5.5 ns a value: 256 rows of 2 pieces at 256 phases, 0.72 ms."""
    rng = rng_for(B)
    breaks = np.cumsum(np.r_[-1.0, rng.uniform(0.5, 1.5, E)])
    phi = rng.uniform(breaks[0] - 0.2, breaks[-1] + 0.2, (B, N))
    return breaks, complex_normal(rng, B, P, E, O), phi


def project_phi_args(B, K=8, N=40, E=10, C=5, O=6):
    """About 30 ns an item: 256 rows of 8 modes over 10 elements, 0.61 ms."""
    rng = rng_for(B)
    i0 = rng.integers(0, N - 1, size=E * C).astype(np.int64)
    return complex_normal(rng, B, K, N), i0, rng.uniform(-0.25, 1.25, E * C), rng.normal(size=(O, C))


def assemble_args(real, B, P=3, N=128, K=3):
    """About 14 ns a sample: 256 rows of 128 samples, 0.46 ms; i0 in the middle of the rows."""
    rng = rng_for(B)
    cplx = np.complex128 if real == np.float64 else np.complex64
    i0 = N // 2
    tau0, t_start, tau_end = (rng.uniform(lo, hi, B).astype(real) for lo, hi in ((0.9, 1.1), (0.5, 1.2), (2.0, 3.0)))
    return (
        complex_normal(rng, B, P, N).astype(cplx),
        np.array([2, 0, 1][:K], np.int32),
        complex_normal(rng, B, 2, N - i0).astype(cplx),
        np.array([1, 0, 1][:K], np.int32),
        i0,
        np.sort(rng.uniform(0.6, 3.3, (B, N)), axis=1).astype(real),
        tau0,
        t_start,
        tau_end,
        3.0,
        1.8,
        2.6,
        complex_normal(rng, B, K).astype(cplx),
        complex_normal(rng, B, K).astype(cplx),
    )


M = np.array([2, -1], np.int32)


def hybrid_batch_args(B, K=2, J=64, n=12):
    """About 38 ns a (row, sample): 256 rows of 64 times, 0.62 ms."""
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


CASES = [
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
