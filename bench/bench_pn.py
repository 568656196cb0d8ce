"""Benchmark of the PN weight kernels, pn4_weights_batch and pn4_dmode_batch, against NumPy baselines of
the same series.

Run from the checkout root:

    tools/sid run python3 bench/bench_pn.py [--quick] [--only weights,dmode,latency]

bench/harness.py runs one worker per thread count, checks our results against the baselines before
timing, and measures the reference loop and the first touch of a result-sized array; this file holds
the inputs, the baselines and the goals.  Inputs: v per row sorted in [0.05, 0.45], q in [1, 8], spins
in [-0.9, 0.9].  The check asks for agreement within 1e-12 of the natural scale at each sample: the
largest weight there, or the largest of a weight's four partials.

Parts (--only picks a comma-separated subset; all by default):

- weights: pn4_weights_batch at B = 64, N = 4096 and B = 1, N = 65536.  Baseline: the independent
  oracle of the tests (tests/pn/oracle_pn4.py) on arrays, its per-row coefficients from (B, 1) arrays
  once per row and the series over (B, N).  Goal: 30x at 8 threads.
- dmode: pn4_dmode_batch at B = 64, N = 4096.  Baseline: the same oracle in forward mode, every
  intermediate carried with its partial arrays by the oracle's dual numbers (complex step, the tests'
  reference, would not be a fair baseline).  Goal: 40x at 8 threads.
- latency: pn4_weights_batch of one row of 16 samples: the cost of a launch with next to nothing to do.
  Microseconds on an idle machine; a scheduler time slice when other work holds cores that the thread
  team waits for, which then bounds every 8-thread figure above.

Both kernels are compute-bound apart from faulting in their results (see the first touch column): the
1->8-thread speed-up should reach at least 75% of the reference loop's in the same run.
"""

import harness
import numpy as np

TOL = 1e-12
SCALING_GOAL = 0.75


def setup(dz, dtype, B, N, kernel="pn4_weights_batch"):
    from tests.pn import oracle_pn4 as oracle

    rng = np.random.default_rng(1000 * B + N)
    thetas = np.column_stack([rng.uniform(1.0, 8.0, B), rng.uniform(-0.9, 0.9, (B, 2))])
    v = np.sort(rng.uniform(0.05, 0.45, (B, N)), axis=1)
    rows = tuple(thetas[:, k : k + 1] for k in range(3))
    baseline = oracle.mode_weights_array if kernel == "pn4_weights_batch" else oracle.mode_partials_forward
    return dict(fn=getattr(dz, kernel), v=v, thetas=thetas, rows=rows, baseline=baseline)


def scaled_error(ours, ref, dtype=None):
    """Largest |ours - ref| over the natural scale of the sample: (B, 8, N) weights are measured against
    the largest weight at the sample, (B, 32, N) partials against the largest partial of their weight."""
    mag = np.abs(ref)
    if ref.shape[1] == 8:
        scale = mag.max(axis=1, keepdims=True)
    else:
        scale = np.repeat(mag.reshape(mag.shape[0], 8, 4, -1).max(axis=2), 4, axis=1)
    err = float((np.abs(ours - ref) / scale).max()) if ref.size else 0.0
    if ours.shape != ref.shape or not err <= TOL:
        raise harness.Disagreement(f"differs from NumPy by {err:.3g} of the scale")
    return {"max err / scale": err}


def ours(s):
    return s["fn"](s["v"], s["thetas"])


def numpy(s):
    return s["baseline"](s["v"], *s["rows"])


PARTS = {
    "weights": harness.Case(
        setup=setup,
        ours=ours,
        numpy=numpy,
        check=scaled_error,
        sizes=[dict(B=64, N=4096), dict(B=1, N=65536)],
        dtypes=("64",),
        goal=30,
        label="pn4_weights_batch",
    ),
    "dmode": harness.Case(
        setup=lambda dz, dtype, B, N: setup(dz, dtype, B, N, kernel="pn4_dmode_batch"),
        ours=ours,
        numpy=numpy,
        check=scaled_error,
        sizes=[dict(B=64, N=4096)],
        dtypes=("64",),
        goal=40,
        label="pn4_dmode_batch",
    ),
    "latency": harness.Case(
        setup=setup,
        ours=ours,
        numpy=numpy,
        check=scaled_error,
        sizes=[dict(B=1, N=16)],
        dtypes=("64",),
        label="pn4_weights_batch",
    ),
}


def report(runs, only):
    harness.report_cases(PARTS)(runs, only)
    ref = harness.reference_scaling(runs[1], runs[8])
    print(
        f"Scaling goal: at least {SCALING_GOAL:.0%} of the reference loop's 1->8 speed-up, {SCALING_GOAL * ref:.2f}x."
    )


if __name__ == "__main__":
    harness.main(__doc__, PARTS, report)
