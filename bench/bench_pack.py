"""Benchmark of the extension-pack builder, build_extension_pack, against the NumPy builder of the tests.

    tools/sid run python3 bench/bench_pack.py [--quick]

The fixture is the tests' fit of the 4PN arm (tests/pn/oracle_build_extension_pack.py, `pn_fit`):
q = 2, chi1z = 0.3, chi2z = -0.2, E = 8 elements of O = 12 coefficients over ten orbits from
x = 0.05, K = 8 modes, with f_low about 30 and 100 orbits below the fit; n_x = 6000 and
n_per_orbit = 256 (about 10 000 and 28 000 knots).  The baseline is that module's `build_pack`,
the same builder in NumPy on the 4PN series of tests/pn/oracle_pn4.py.  NumPy has no banded
solver: each tridiagonal sweep of a spline is a Python loop over the knots, vectorised across the
splines that share the knots (the two arm integrals, the two arm splines, the 2 K mode splines).

Agreement first: knots within 1e-10 of their scale, the spline blocks within 1e-9 (each row
weighted by the piece width to the power of its order, against the largest value).  Our builder
runs its arm, its splines of phi(t) and its medians on the calling thread and its three kernels
on the team, so its 1 -> 8 scaling stays below the reference loop's by design.  std::fma without
-mfma is a library call; an FMA instruction chosen at run time rounds the same, so the bits do not
depend on the machine.
"""

import harness
import numpy as np

THETA = (2.0, 0.3, -0.2)
GOAL = 30  # speed-up over the NumPy builder at 8 threads
OPTIONS = dict(n_x=6000, n_per_orbit=256)


def setup(dz, dtype, orbits):
    from tests.pn import oracle_build_extension_pack as oracle

    fit = oracle.pn_fit(*THETA, modes=oracle.MODES)
    args = [fit[k] for k in ("breaks", "tau_coefs", "J_coefs", "mode_coefs", "l", "m", "weight_index")]
    f_low = oracle.f_low_for_orbits(orbits, *THETA)
    return dict(dz=dz, oracle=oracle, args=args + [*THETA, f_low])


def ours(s):
    pack = s["dz"].build_extension_pack(*s["args"], **OPTIONS)
    return pack["t_knots"], pack["phi_knots"], pack["phi_c"], pack["mode_c"]


def numpy_builder(s):
    status, pack = s["oracle"].build_pack(*s["args"], **OPTIONS)
    assert status == 0
    return pack["t_knots"], pack["phi_knots"], pack["phi_c"], pack["mode_c"]


def block_error(got, want, widths):
    weights = np.stack([widths**3, widths**2, widths, np.ones_like(widths)])
    return float(np.max(np.abs(got - want) * weights) / np.max(np.abs(want[..., 3, :])))


def check(mine, ref, dtype):
    (t, phi, phi_c, mode_c), (t_ref, phi_ref, phi_c_ref, mode_c_ref) = mine, ref
    knots = 0.0
    for name, a, b in (("t_knots", t, t_ref), ("phi_knots", phi, phi_ref)):
        ok, err = harness.rel_error(a, b)
        harness.require(ok, name, err)
        knots = max(knots, err)
    blocks = max(block_error(phi_c, phi_c_ref, np.diff(t_ref)), block_error(mode_c, mode_c_ref, np.diff(phi_ref)))
    harness.require(blocks <= 1e-9, "spline blocks", blocks)
    return {"knots rel err": knots, "blocks rel err": blocks}


PARTS = {
    "build_extension_pack": harness.Case(
        setup=setup,
        ours=ours,
        numpy=numpy_builder,
        check=check,
        sizes=[dict(orbits=30), dict(orbits=100)],
        dtypes=("64",),
        goal=GOAL,
        label="K=8 n_x=6000 n_per_orbit=256",
    ),
}

if __name__ == "__main__":
    harness.main(__doc__, PARTS)
