"""Benchmark of the glue kernels (span_pack64, the scatters, fmin_starts64, grid_bounds64) against
NumPy baselines of the same computations.

Run from the checkout root:

    tools/sid run python3 -m bench.bench_glue [--quick] [--only span_pack,scatter,...]

bench/harness/ runs one worker per thread count, checks our results against the baselines before
timing, and measures the reference loop and the first touch of a result-sized array; this file holds
the inputs, the goals and the baselines only it uses (bench/baselines.py holds the shared ones).
Inputs are aligned.  The dtype column names the twin: "64" is the OpenMP function, "64 serial" its
_serial twin (one thread at any thread count).

Parts (--only picks a comma-separated subset; all by default):

- span_pack: B = 1024 ascending rows of N = 16384 times, windows of about 70% of a row, i0 about
  0.8 J.  Baseline: per-row searchsorted for the bounds and i0, take_along_axis for the gather,
  np.where for the clips; it is bitwise equal on ascending rows, and the check asks for that.
- scatter: scatter64 and scatterc64 at B = 256, L = 8, N = 16384, J about 0.8 N.  Baseline: np.zeros
  plus one slice assignment per row.  Bitwise equal.  Memory-bound: compare with the first touch of
  the result.
- scatterb: the same at B = 1024, L = 16.
- fmin: fmin_starts64 at B = 1024, E = 16, S = 256, O = 10 and 11.  Baseline: the stencil contraction
  vectorised over (B, S) with the o loop in the kernel's order (no einsum, no BLAS), np.power and a
  vectorised interpolation; within a few ulp.
- fmin_loop: the same calls against the baseline that interpolates with np.interp row by row.
- grid_bounds: grid_bounds64 at B = 1024 and 10^6, latency only.  Baseline: the affine maps, min, max
  and the first offenders in NumPy (no fused multiply-add, so not bitwise).
- latency: every kernel at B = 16 (the dtype column names the kernel), latency only.

LAUNCH_ESTIMATES lists each launch estimate of src/glue (a `<kernel>_<item>_ns` constant) with calls
that isolate it, for bench/bench_launch.py.
"""

import numpy as np

from bench import harness
from bench.baselines import fmin_numpy, fmin_stencil_numpy, grid_numpy, scatter_numpy, span_pack_numpy

TOL = 1e-9
MR_LO, MR_HI, B0 = 0.70, 0.85, 0.71


twin = harness.twin
bitwise = harness.bitwise


# ---------------------------------------------------------------------------------------------
# span_pack


def span_inputs(B, N, seed=1):
    rng = np.random.default_rng(seed)
    t = np.linspace(0.0, 1.0, N)[None, :] * rng.uniform(0.99, 1.01, (B, 1)) + rng.uniform(-0.005, 0.005, (B, 1))
    return t, rng.uniform(0.14, 0.16, B)


def span_setup(dz, dtype, B, N):
    t, tau0 = span_inputs(B, N)
    return dict(fn=twin(dz, "span_pack64", dtype), args=(t, tau0, MR_LO, MR_HI, B0, TOL))


def span_ours(s):
    *arrays, i0 = s["fn"](*s["args"])
    return (*arrays, np.array(i0))


# ---------------------------------------------------------------------------------------------
# Scatter

SCATTER = {"64": ("scatter64", np.float64), "c64": ("scatterc64", np.complex128), "b": ("scatterb", np.uint8)}


def scatter_inputs(element, B, L, N, seed=2):
    """Packed rows of J = 0.8 N columns with windows of J / 2 to J samples inside the grid."""
    rng = np.random.default_rng(seed)
    J = int(0.8 * N)
    if element == np.uint8:
        rows = rng.integers(1, 256, (B, L, J), dtype=np.uint8)
    else:
        rows = rng.normal(size=(B, L, J))
        if np.dtype(element).kind == "c":
            rows = rows + 1j * rng.normal(size=(B, L, J))
    n0 = rng.integers(0, N - J + 1, B).astype(np.int32)
    n1 = (n0 + rng.integers(J // 2, J + 1, B)).astype(np.int32)
    return dict(rows=rows.astype(element), n0=n0, n1=n1, N=N)


def scatter_setup(dz, dtype, B, L, N):
    name, element = SCATTER[dtype.split()[0]]
    return dict(fn=twin(dz, name, dtype), **scatter_inputs(element, B, L, N))


def scatter_ours(s):
    return s["fn"](s["rows"], s["n0"], s["n1"], s["N"])


def scatter_baseline(s):
    return scatter_numpy(s["rows"], s["n0"], s["n1"], s["N"])


# ---------------------------------------------------------------------------------------------
# fmin_starts


def fmin_inputs(B, E, O, S, seed=3):
    """S / E nodes per element at ascending local coordinates; x = c0 + c1 x_local rises across every
    row, so f22 is increasing and the vectorised interval search below is exact."""
    rng = np.random.default_rng(seed + O)
    per = S // E
    kidx = np.repeat(np.arange(E), per).astype(np.int32)
    V = rng.normal(scale=0.05, size=(S, O))
    V[:, 0] = 1.0
    V[:, 1] = np.tile((np.arange(per) + 0.5) / per * 2.0 - 1.0, E)
    C_tau = rng.normal(size=(B, E, O))
    C_x = np.zeros((B, E, O))
    C_x[:, :, 0] = 0.05 + 0.01 * np.arange(E) + rng.uniform(0.0, 1e-3, (B, 1))
    C_x[:, :, 1] = 0.004
    f_min = rng.uniform(0.0030, 0.0045, B)
    return C_tau, C_x, kidx, V, f_min


def fmin_setup(dz, dtype, B, E, O, S):
    return dict(fn=twin(dz, "fmin_starts64", dtype), args=fmin_inputs(B, E, O, S))


def fmin_loop_numpy(s):
    C_tau, C_x, kidx, V, f_min = s["args"]
    taug, f22 = fmin_stencil_numpy(C_tau, C_x, kidx, V)
    starts = np.array([np.interp(f_min[b], f22[b], taug[b]) for b in range(len(f_min))])
    flag = (f22[:, 0] > f_min * 1.000000000001).astype(np.uint8)
    return starts, f22[:, 0].copy(), flag


# ---------------------------------------------------------------------------------------------
# grid_bounds and latency


def grid_inputs(B, seed=4):
    rng = np.random.default_rng(seed)
    return rng.uniform(-3.0, 1.0, B), rng.uniform(0.5, 2.0, B), rng.normal(size=B), 0.7, -4.0, 2.5, True


def grid_setup(dz, dtype, B):
    return dict(fn=twin(dz, "grid_bounds64", dtype), args=grid_inputs(B))


def grid_ours(s):
    return tuple(np.array(v) for v in s["fn"](*s["args"]))


def fmin_latency(fn, B):
    args = fmin_inputs(B, 16, 10, 256)
    return lambda: fn(*args), lambda: fmin_numpy(*args)


def span_latency(fn, B):
    args = (*span_inputs(B, 16384), MR_LO, MR_HI, B0, TOL)
    return lambda: span_ours(dict(fn=fn, args=args)), lambda: span_pack_numpy(*args)


def grid_latency(fn, B):
    args = grid_inputs(B)
    return lambda: grid_ours(dict(fn=fn, args=args)), lambda: grid_numpy(*args)


def scatter_latency(element):
    def calls(fn, B):
        s = dict(fn=fn, **scatter_inputs(element, B, 8, 16384))
        return lambda: scatter_ours(s), lambda: scatter_baseline(s)

    return calls


# Every glue kernel in registration order (the dtype column of the latency part), with its calls
# (ours, NumPy's) at batch B.
LATENCY = {
    "fmin_starts64": fmin_latency,
    "span_pack64": span_latency,
    "scatter64": scatter_latency(np.float64),
    "scatter32": scatter_latency(np.float32),
    "scatterc64": scatter_latency(np.complex128),
    "scatterc32": scatter_latency(np.complex64),
    "scatterb": scatter_latency(np.uint8),
    "grid_bounds64": grid_latency,
}


def latency_setup(dz, dtype, B):
    ours, numpy = LATENCY[dtype](getattr(dz, dtype), B)
    return dict(ours=ours, numpy=numpy)


# ---------------------------------------------------------------------------------------------
# Launch estimates: per constant, the label of its launch, a call that runs it, and the counts of the
# launch's estimate.  Every result stays below 32 MiB, where glibc's allocator hands the freed block of
# one call to the next one, so no page faults of fresh results enter the slopes.


def fmin_stencil_call(dz, B):
    """B rows of S = 256 nodes (O = 10): the stencil, B * S nodes, outweighs the solve's B * 9 steps."""
    args = fmin_inputs(B, 16, 10, 256)
    return lambda: dz.fmin_starts64(*args), {"fmin_stencil_node_ns": B * 256}


FMIN_NODES = 2**20  # B * S of every solve call below


def bisect_steps(n):
    """The launcher's step count of a bisection over n items (glue/detail/span_rows.hpp)."""
    steps = 1
    while n > 1:
        n, steps = (n + 1) // 2, steps + 1
    return steps


def fmin_solve_call(dz, B):
    """B rows of S = FMIN_NODES / B nodes, O = 1: the solve's B * bisect_steps(S) steps change with B (and
    the per-row costs with them)."""
    S = FMIN_NODES // B
    rng = np.random.default_rng(5)
    C_x = np.empty((B, 1, 1))
    C_x[:, 0, 0] = rng.uniform(0.05, 0.06, B)
    args = (rng.normal(size=(B, 1, 1)), C_x, np.zeros(S, np.int32), np.ones((S, 1)), rng.uniform(0.003, 0.004, B))
    return lambda: dz.fmin_starts64(*args), {"fmin_solve_step_ns": B * bisect_steps(S)}


def span_bounds_call(dz, B):
    """B rows of N = 256 whose window is the last sample alone and no tail (b0 above mr_hi): the bounds'
    two bisections per row, each of bisect_steps(N) steps, outweigh the one column gathered."""
    N = 256
    t = np.arange(N, dtype=np.float64)[None, :] + np.zeros((B, 1))
    args = (t, np.full(B, N - 1.0), 0.0, N - 1.0, 2.0 * N, 0.0)
    return lambda: dz.span_pack64(*args), {"span_bounds_step_ns": B * 2 * bisect_steps(N)}


def span_gather_call(dz, N):
    """B = 64 rows of N samples, all in the window, and no tail (b0 above mr_hi): J = N columns a row."""
    B = 64
    t = np.arange(N, dtype=np.float64)[None, :] + np.zeros((B, 1))
    args = (t, np.zeros(B), 0.0, N - 1.0, 2.0 * N, 0.0)
    return lambda: dz.span_pack64(*args), {"span_gather_column_ns": B * N}


SPAN_TAIL_J = 2**15  # the packed width of every tail call: its gather is the same at both sizes


def span_tail_call(dz, width):
    """B = 64 rows of J = SPAN_TAIL_J samples whose last `width` columns lie from b0 on: the tail's
    B * width columns change, the bounds and the gather do not."""
    B, J = 64, SPAN_TAIL_J
    t = np.arange(J, dtype=np.float64)[None, :] + np.zeros((B, 1))
    args = (t, np.zeros(B), 0.0, J - 1.0, J - width - 0.5, 0.0)
    return lambda: dz.span_pack64(*args), {"span_tail_column_ns": B * width}


def scatter_zero_call(dz, B):
    """scatterc64 of B rows (L = 4, N = 16384) with empty windows: the zero pass writes every byte."""
    L, N = 4, 16384
    rows, n0 = np.zeros((B, L, 1), np.complex128), np.zeros(B, np.int32)
    return lambda: dz.scatterc64(rows, n0, n0, N), {"scatter_zero_byte_ns": B * L * N * 16}


def scatter_copy_call(dz, B):
    """scatterc64 of B rows (L = 4, N = 8192) whose windows fill the grid: the scatter pass copies every
    byte, the zero pass has none."""
    L, N = 4, 8192
    rows = np.random.default_rng(6).normal(size=(B, L, N)).astype(np.complex128)
    n0, n1 = np.zeros(B, np.int32), np.full(B, N, np.int32)
    return lambda: dz.scatterc64(rows, n0, n1, N), {"scatter_copy_byte_ns": B * L * N * 16}


LAUNCH_ESTIMATES = [
    harness.Estimate("fmin_stencil_node_ns", fmin_stencil_call, (256, 2048), "fmin_starts.stencil"),
    harness.Estimate("fmin_solve_step_ns", fmin_solve_call, (256, 2**19), "fmin_starts.solve"),
    harness.Estimate("span_bounds_step_ns", span_bounds_call, (8192, 65536), "span_pack.bounds"),
    harness.Estimate("span_gather_column_ns", span_gather_call, (16384, 49152), "span_pack.gather"),
    harness.Estimate("span_tail_column_ns", span_tail_call, (4096, 28672), "span_pack.tail"),
    harness.Estimate("scatter_zero_byte_ns", scatter_zero_call, (12, 24), "scatter_rows.zero"),
    harness.Estimate("scatter_copy_byte_ns", scatter_copy_call, (24, 48), "scatter_rows"),
]


PARTS = {
    "span_pack": harness.Case(
        setup=span_setup,
        ours=span_ours,
        numpy=lambda s: span_pack_numpy(*s["args"]),
        check=bitwise,
        sizes=[dict(B=1024, N=16384)],
        dtypes=("64", "64 serial"),
        goal=12,
    ),
    "scatter": harness.Case(
        setup=scatter_setup,
        ours=scatter_ours,
        numpy=scatter_baseline,
        check=bitwise,
        sizes=[dict(B=256, L=8, N=16384)],
        dtypes=("64", "64 serial", "c64", "c64 serial"),
        goal=5,
    ),
    "scatterb": harness.Case(
        setup=scatter_setup,
        ours=scatter_ours,
        numpy=scatter_baseline,
        check=bitwise,
        sizes=[dict(B=1024, L=16, N=16384)],
        dtypes=("b", "b serial"),
        goal=5,
    ),
    "fmin": harness.Case(
        setup=fmin_setup,
        ours=lambda s: s["fn"](*s["args"]),
        numpy=lambda s: fmin_numpy(*s["args"]),
        sizes=[dict(B=1024, E=16, O=10, S=256), dict(B=1024, E=16, O=11, S=256)],
        dtypes=("64", "64 serial"),
        goal=8,
    ),
    "fmin_loop": harness.Case(
        setup=fmin_setup,
        ours=lambda s: s["fn"](*s["args"]),
        numpy=fmin_loop_numpy,
        sizes=[dict(B=1024, E=16, O=10, S=256)],
        dtypes=("64",),
    ),
    "grid_bounds": harness.Case(
        setup=grid_setup,
        ours=grid_ours,
        numpy=lambda s: grid_numpy(*s["args"]),
        sizes=[dict(B=1024), dict(B=10**6)],
        dtypes=("64", "64 serial"),
    ),
    "latency": harness.Case(
        setup=latency_setup,
        ours=lambda s: s["ours"](),
        numpy=lambda s: s["numpy"](),
        sizes=[dict(B=16)],
        dtypes=tuple(LATENCY),
    ),
}

if __name__ == "__main__":
    harness.main(__doc__, PARTS)
