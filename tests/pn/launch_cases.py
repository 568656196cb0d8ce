"""The PN rows of the launch-path table (tests/launch_paths.py).

Each batch is sized so that every launch of the big call is worth the team by the kernel's cost
estimate, with room to spare (about twice team_work_ns or more), and every launch of a one-row call
is far below it.  Shared arrays (mode lists, grids, stencils)
never have the batch's length, so the default row slicing leaves them whole.
"""

import numpy as np

from tests.helpers import cnormal
from tests.launch_paths import LaunchCase, leaves
from tests.pn import oracle_build_extension_pack as oracle


def source_points(rng, B):
    return np.column_stack([rng.uniform(1.0, 6.0, B), rng.uniform(-0.8, 0.8, (B, 2))])


def v_rows(rng, B, N):
    return np.sort(rng.uniform(0.05, 0.45, (B, N)), axis=1)


def weights_args(B, N=512):
    rng = np.random.default_rng(1)
    return v_rows(rng, B, N), source_points(rng, B)


def grid_args(B):
    """B samples of one source point: a "row" is a sample, column n of the (8, N) result."""
    rng = np.random.default_rng(2)
    return (np.sort(rng.uniform(0.05, 0.45, B)), 2.0, 0.3, -0.2)


def dc_args(B, G=24, N=256):
    rng = np.random.default_rng(3)
    K = 4
    return (
        cnormal(rng, (B, G, N)),
        v_rows(rng, B, N),
        rng.normal(size=(B, 3, N)) * 0.1,
        source_points(rng, B),
        np.array([0, 4, 8, 12], np.int32),  # dIdx
        np.array([-1, 16, -1, 20], np.int32),  # rIdx: modes 1 and 3 blended
        np.array([0, 3, 5, 7], np.int32),  # pnIdx
        np.array([2, 1, 4, 5], np.int32),  # emm
        rng.uniform(0.0, 1.0, (B, K)),
        rng.normal(size=(B, 3, K)),
    )


def median_args(B, N=256):
    rng = np.random.default_rng(4)
    return v_rows(rng, B, N), rng.normal(size=(B, 3, N)) * 0.1, source_points(rng, B), np.arange(8, dtype=np.int32)


def blend_args(B, R=8, E=16, O=6, N=256, C=32, O2=16):
    """Four modes (two with a ratio piece); piece 1 is x, between about 0.01 and 0.2."""
    rng = np.random.default_rng(5)
    breaks = np.cumsum(np.r_[0.0, rng.uniform(0.5, 1.5, E)])
    phi = np.sort(rng.uniform(breaks[0], breaks[-1], N))
    Craw = cnormal(rng, (B, R, E, O)) / (1.0 + np.arange(O))
    Craw[:, 1] *= 1e-3
    Craw[:, 1, :, 0] += np.linspace(0.01, 0.2, E)
    K = 4
    return (
        breaks,
        Craw,
        phi,
        0,
        1,
        np.array([2, 3, 4, 5], np.int32),  # dIdx
        np.array([6, -1, 7, -1], np.int32),  # rIdx
        np.array([0, 1, 3, 7], np.int32),  # wIdx
        np.array([2, 1, 3, 5], np.int32),  # emm
        source_points(rng, B),
        rng.uniform(0.5, 2.0, (B, K)),
        rng.uniform(0.5, 2.0, (B, K)),
        rng.uniform(0.5, 2.0, K),
        rng.integers(0, N - 1, E * C).astype(np.int64),
        rng.uniform(0.0, 1.0, E * C),
        rng.normal(size=(O2, C)),
    )


def pack_args(B):
    """B fits of the 4PN arm, 4 to 7 orbits added below each (thousands of knots per row), but the
    first and the last row declined (f_low above the fit's reach): a row of thousands of knots is
    worth the team on its own, a declined row is the small call."""
    rng = np.random.default_rng(6)
    thetas = source_points(rng, B)
    fits = [oracle.pn_fit(*theta) for theta in thetas]
    orbits = rng.uniform(4.0, 7.0, B)
    f_low = [oracle.f_low_for_orbits(o, *theta) for o, theta in zip(orbits, thetas, strict=True)]
    f_low[0], f_low[-1] = (2.0 * oracle.f_low_for_orbits(0.0, *thetas[b]) for b in (0, -1))
    stacked = [np.stack([f[k] for f in fits]) for k in ("tau_coefs", "J_coefs", "mode_coefs")]
    shared = [fits[0][k] for k in ("l", "m", "weight_index")]
    return (fits[0]["breaks"], *stacked, *shared, thetas, np.array(f_low))


def pack_rows_out(pack, rows):
    """The ragged pack of the rows `rows` alone, as a call on those rows returns it."""
    b0, b1 = rows.start, rows.stop
    o, c = pack["offsets"], pack["coffsets"]
    B = len(pack["engaged"])
    report = {k: (v[b0:b1] if isinstance(v, np.ndarray) and v.shape[0] == B else v) for k, v in pack["report"].items()}
    return leaves(
        dict(
            offsets=o[b0 : b1 + 1] - o[b0],
            coffsets=c[b0 : b1 + 1] - c[b0],
            t_knots=pack["t_knots"][o[b0] : o[b1]],
            phi_knots=pack["phi_knots"][o[b0] : o[b1]],
            phi_c=pack["phi_c"][:, c[b0] : c[b1]],
            mode_c=pack["mode_c"][:, :, c[b0] : c[b1]],
            engaged=pack["engaged"][b0:b1],
            report=report,
        )
    )


CASES = [
    LaunchCase("pn4_weights_grid", grid_args, take_out=lambda out, rows: [out[:, rows]], big=32768),
    LaunchCase("pn4_weights_batch", weights_args, big=64),
    LaunchCase("pn4_dmode_batch", weights_args, big=64),
    LaunchCase("dc_grid_batch", dc_args, big=64),
    LaunchCase("median_h2_batch", median_args, big=64),
    LaunchCase("blend_project", blend_args, big=64),
    LaunchCase("build_extension_pack_batch", pack_args, take_out=pack_rows_out, big=6),
]
