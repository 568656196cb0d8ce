"""The glue kernels' rows of the launch-path table (tests/launch_paths.py).

Each `make(B)` is sized so that at the case's `big` every launch of the call is estimated above the
team floor, while one row stays far below it.  grid_bounds64 is not in the table: it launches nothing
(one loop on the calling thread) and its four results are reductions over the whole batch.
"""

import numpy as np

from tests.launch_paths import LaunchCase
from tests.surface import SCATTER


def fmin_args(B, E=8, O=4, S=64):
    """Rows whose x rises across the stencil, f_min inside, below and above each row's reach."""
    rng = np.random.default_rng(11)
    kidx = np.repeat(np.arange(E), S // E).astype(np.int32)
    V = rng.normal(scale=0.05, size=(S, O))
    V[:, 0] = 1.0
    C_tau = rng.normal(size=(B, E, O))
    C_x = np.zeros((B, E, O))
    C_x[:, :, 0] = 0.05 + 0.01 * np.arange(E) + rng.uniform(0.0, 1e-3, (B, 1))
    C_x[:, :, 1] = 0.004
    f_min = rng.uniform(0.0020, 0.0080, B)
    return C_tau, C_x, kidx, V, f_min


def span_args(B, N=1024):
    """Rows of distinct times whose window and blend start fall on the same columns in every row, so J
    and i0, reduced over the batch, are every row's own."""
    rng = np.random.default_rng(12)
    t = np.arange(N) + rng.uniform(0.0, 0.5, (B, N))
    tau0 = np.full(B, 100.7)
    return t, tau0, 100.7, N - 10.3, 200.7, 1e-9


def scatter_args(dtype):
    def make(B, N=8192, J=2048):  # zeros and placed samples each worth a team at B = 256
        rng = np.random.default_rng(13)
        L = max(1, 8 // np.dtype(dtype).itemsize)  # about 8 MiB of result at B = 256 whatever the type
        if dtype == np.uint8:
            rows = rng.integers(1, 256, (B, L, J), dtype=np.uint8)
        else:
            rows = rng.normal(size=(B, L, J)) + (1j * rng.normal(size=(B, L, J)) if np.dtype(dtype).kind == "c" else 0)
        n0 = rng.integers(-J // 4, N - J // 2, B).astype(np.int32)
        n1 = (n0 + rng.integers(J // 2, J + 64, B)).astype(np.int32)
        return rows.astype(dtype), n0, n1, N

    return make


CASES = [
    LaunchCase("fmin_starts64", fmin_args, big=16384),
    LaunchCase("span_pack64", span_args, big=8192),
    *[LaunchCase(name, scatter_args(dtype)) for name, dtype in SCATTER.items()],
]
