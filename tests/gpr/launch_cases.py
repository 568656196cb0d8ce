"""The GPR kernels in the launch-path table (tests/launch_paths.py).

Each row of a GPR result depends on its own row of the arguments only, so a one-row call must give
the big call's row bit for bit.  The sizes put every launch of the big call (B = 256) above the team
floor by the launchers' own cost estimates, with a margin of at least 2x, and every launch of a
one-row call far below it: extents along the rows are never 256, so only the row arguments are cut.
Only module functions fit the table: GPRContraction's batch methods are checked on the team against
one-row calls on the calling thread in test_gpr_contraction's thread-count test.
"""

import numpy as np

from tests.gpr import map_cases, theta_cases
from tests.helpers import cnormal
from tests.launch_paths import LaunchCase


def anchor_args(B):
    """16 columns of 10 trend and 30 kernel terms: 2.8 ns x 40 terms per output, 460 us at B = 256."""
    rng = np.random.default_rng(11)
    return (rng.normal(size=(B, 10)), cnormal(rng, (10, 16)), rng.normal(size=(B, 30)), cnormal(rng, (30, 16)))


def map_args(B):
    """150 training points and 20 terms: 11.5 ns (16.3 with the gradient) per point, 450 us at B = 256."""
    rng = np.random.default_rng(12)
    return map_cases.call_args(map_cases.make_thetas(rng, B), map_cases.make_model(rng, 20, 150, 5))


def theta_args(B):
    """Two groups of 60 training points: kernel rows of 24 ns per point (740 us at B = 256), and
    six column tiles whose apply costs about 1.35 ns x B per block row and channel (530 us)."""
    rng = np.random.default_rng(13)
    case = theta_cases.make_case(rng, [(4, [0, 2], 1.0), (3, [1, 4], -1.0)], B=B, n_train=60, P=5, E=2, O=5)
    return tuple(case.values())


CASES = [
    LaunchCase("anchor_contract64", anchor_args),
    LaunchCase("anchor_contract64_device", anchor_args),
    LaunchCase("swsph_scalar_map", map_args),
    LaunchCase("swsph_scalar_map_grad", map_args),
    LaunchCase("theta_contract_grad", theta_args),
]
