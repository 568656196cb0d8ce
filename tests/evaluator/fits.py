"""Random element fits for the evaluator tests, in the evaluator's element types."""

import numpy as np

from redivazidaduv import dizevezaze as dz
from tests.helpers import COMPLEX, cnormal

EVALUATOR = {np.float64: dz.BatchEvaluator64, np.float32: dz.BatchEvaluator32}
LOOP_M = (0, 1, -3, 16, 17, -20)  # largest |m| above 16: phase factor by repeated multiplication
TABLE_M = (0, 1, -3, 16)  # largest |m| 16: phase factor from the power table

# Block widths 0 to 4 (leading non-negative entries); pieces 0, 2, 3 and 5 are mixed twice.
BLOCKS_ALL_WIDTHS = [[-1, 0, 1, 2], [2, -1, 0, 3], [1, 4, -1, -1], [0, 3, 5, -1], [5, 4, 3, 2]]
# Piece 1 named at two places of one block; piece 2 in two blocks.
BLOCKS_REPEATED = [[2, -1, 0], [1, 1, 4], [4, 2, -1]]


def width(row):
    v = 0
    while v < len(row) and row[v] >= 0:
        v += 1
    return v


def phases(rng, breaks, n_sorted, n_random):
    """A dense run inside one element, a sorted sweep across every border, then shuffled
    breaks, extrapolated, non-finite and random phases."""
    lo, hi = float(breaks[0]), float(breaks[-1])
    inner = (breaks[1], breaks[2]) if len(breaks) > 2 else (lo, hi)
    dense = np.linspace(*inner, 40, endpoint=False)
    sweep = np.linspace(lo - 0.5, hi + 0.5, n_sorted)
    special = [*breaks.tolist(), lo - 0.7, lo - 2.5, hi + 0.3, hi + 2.0, np.nan, np.nan, np.inf, -np.inf]
    rest = rng.permutation(np.concatenate([special, rng.uniform(lo - 1.0, hi + 1.0, n_random)]))
    return np.concatenate([dense, sweep, rest])


def make_fit(
    rng,
    dtype,
    *,
    B=2,
    E=4,
    O=5,
    m=LOOP_M,
    sign=1.0,
    rates=False,
    blocks=None,
    rows=False,
    n_sorted=70,
    n_random=30,
    empty=False,
):
    """Arguments of evaluate_oracle, in the evaluator's element types."""
    P = len(m)
    ctype = COMPLEX[dtype]
    breaks = np.cumsum(np.r_[-1.5, rng.uniform(0.5, 1.5, E)]).astype(dtype)
    coefs = cnormal(rng, (B, P, E, O), ctype)
    if P:
        coefs.real[0, 0, :, 0] = -0.0
        coefs.imag[0, 0, :, 0] = -0.0
    grids = [phases(rng, breaks, n_sorted, n_random) for _ in range(B if rows else 1)]
    phi = (np.stack(grids) if rows else grids[0]).astype(dtype)
    if empty:
        phi = phi[..., :0]
    fit = dict(
        breaks=breaks, m=np.array(m, np.int32), phase_sign=sign, coefs=coefs, phi=phi, rates=None, mix=None, blocks=None
    )
    if rates:
        fit["rates"] = rng.uniform(-0.4, 0.4, (B, P)).astype(dtype)
        fit["rates"][0, 0] = 0.0
    if blocks is not None:
        blk = np.array(blocks, np.int32)
        nblk, nl = blk.shape
        mix = cnormal(rng, (B, nblk, nl, nl), ctype)
        for k, row in enumerate(blk):
            # Entries beyond a block's width are never read: NaN there shows any stray read.
            mix[:, k, width(row) :, :] = np.nan
            mix[:, k, :, width(row) :] = np.nan
        fit["mix"], fit["blocks"] = mix, blk
    return fit


def configured(dtype, fit):
    ev = EVALUATOR[dtype](fit["breaks"], fit["m"], fit["phase_sign"])
    ev.set_coefficients(fit["coefs"])
    if fit["rates"] is not None:
        ev.set_rewind_rates(fit["rates"])
    if fit["mix"] is not None:
        ev.set_mixing(fit["mix"], fit["blocks"])
    return ev
