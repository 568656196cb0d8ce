"""The harmonic kernels' rows of the launch-path table (tests/launch_paths.py).

Each `make(B)` is sized so that at the case's `big` every launch of the call is estimated above the
team floor, while one row stays far below it.  imr_join_grad is not in the table: it writes h and dh
in place and returns None, so the table's result comparison would see nothing; its team and
calling-thread paths are compared in tests/swsph/test_imr_join_grad.py.
"""

import numpy as np

from tests.helpers import cnormal
from tests.launch_paths import LaunchCase
from tests.swsph.segment_cases import segment_args

MODES = [(2, 2), (2, -2), (2, 1), (3, 3), (3, -1), (4, 4), (4, -2), (5, 5), (6, -6), (7, 3), (8, 8), (8, -7)]


def swsh_args(B):
    rng = np.random.default_rng(21)
    ells, emms = (np.array(v, np.int32) for v in zip(*MODES, strict=True))
    return ells, emms, rng.uniform(0.0, np.pi, B), rng.uniform(-np.pi, 3 * np.pi, B)


def extras_args(B, G=60, P=6, nblk=4, nl=2):
    rng = np.random.default_rng(22)
    chi_grid = np.linspace(-0.99, 0.99, G)
    chi_f = rng.uniform(-1.2, 1.2, B)
    chi_f[::5] = chi_grid[rng.integers(0, G, chi_f[::5].size)]  # on nodes
    return (
        chi_grid,
        rng.normal(size=(P, G)),
        np.array([1, 0, 1, 1, 0, 1], np.int32),
        rng.normal(size=(nblk, nl, nl, G)),
        rng.normal(size=(nblk, nl, nl, G)),
        np.array([2, 1, 0, 2], np.int32),
        chi_f,
        rng.uniform(0.5, 1.5, B),
        -0.75,
    )


def segment(B):
    return tuple(segment_args(np.random.default_rng(23), B=B, P=5, O=4, N=64, want_time_derivative=True).values())


def blend_args(dtype):
    def make(B, P=2, N=256):
        rng = np.random.default_rng(24)
        return cnormal(rng, (B, P, N), dtype), cnormal(rng, (B, P, N), dtype), rng.uniform(0, 1, (B, N))

    return make


CASES = [
    LaunchCase("swsh_weights64", swsh_args, big=2048),
    LaunchCase("swsph_extras64", extras_args, big=4096),
    LaunchCase("swsph_extras32", extras_args, big=4096),
    LaunchCase("mr_segment_grad", segment),
    LaunchCase("mr_blend64", blend_args(np.complex128), big=1024),
    LaunchCase("mr_blend32", blend_args(np.complex64), big=1024),
]
