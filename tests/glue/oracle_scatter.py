"""Row scatter as NumPy zeros plus one slice assignment per row, windows in Python ints."""

import numpy as np


def scatter_oracle(rows_pack, n0, n1, N):
    """(B, L, N) zeros holding rows_pack[b, :, n - n0[b]] for max(n0, 0) <= n < min(n1, n0 + J, N)."""
    B, L, J = rows_pack.shape
    out = np.zeros((B, L, N), rows_pack.dtype)
    for b in range(B):
        start, end = int(n0[b]), int(n1[b])
        lo, hi = max(start, 0), min(end, start + J, N)
        if lo < hi:
            out[b, :, lo:hi] = rows_pack[b, :, lo - start : hi - start]
    return out
