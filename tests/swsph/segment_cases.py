"""Merger-ringdown segment and join inputs shared by the harmonic tests."""

import numpy as np

from tests.helpers import cnormal

RING = np.array([0.0, 1.0, 2.5, 4.0])
PLUNGE = np.array([-3.0, -1.5, 0.0, 1.0, 2.0])
# Widths 1, 3 and 1, padded to nlmax = 4, the pieces out of order.
BLOCKS = np.array([[3, -1, -1, -1], [0, 4, 1, -1], [2, -1, -1, -1]], np.int32)
# Before and after both fits, on their ends and interior breakpoints, at the ramp's ends and midpoint
# (t_split = 0.5, t_blend_end = 2.5), and NaN.
SPECIAL = [-4.0, -3.0, -1.5, 0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 4.0, 5.0, np.nan]


def segment_args(rng, B=2, P=5, O=4, N=40, blocks=BLOCKS, ring=RING, plunge=PLUNGE, t=None, **scalars):
    """Keyword arguments of a call; t defaults to the SPECIAL samples and uniform ones up to N per row."""
    E_r, E_p = len(ring) - 1, len(plunge) - 1
    nblk, nl = blocks.shape
    if t is None:
        t = rng.uniform(-4.5, 5.5, (B, N))
        t[:, : min(N, len(SPECIAL))] = SPECIAL[:N]
    return dict(
        ring_breaks=ring,
        ring_coefficients=cnormal(rng, (B, P, E_r, O)),
        ring_coefficient_gradients=cnormal(rng, (B, 3, P, E_r, O)),
        plunge_breaks=plunge,
        plunge_coefficients=cnormal(rng, (B, P, E_p, O)),
        plunge_coefficient_gradients=cnormal(rng, (B, 3, P, E_p, O)),
        rewind_rate=rng.normal(size=(B, P)),
        rewind_rate_gradient=rng.normal(size=(B, 3, P)),
        mixing_blocks=blocks,
        mixing_matrices=cnormal(rng, (B, nblk, nl, nl)),
        mixing_matrix_chi_slopes=cnormal(rng, (B, nblk, nl, nl)),
        remnant_spin_gradient=rng.normal(size=(B, 3)),
        t=t,
        **{"t_split": 0.5, "t_blend_end": 2.5, **scalars},
    )


def join_inputs(rng, B=2, P=3, N=30, Nw=12, window_start=9):
    """Keyword arguments of an imr_join_grad call; the ramp's first two samples are exactly 0 and 1."""
    ramp = rng.uniform(0.0, 1.0, (B, Nw))
    ramp[:, : min(Nw, 2)] = [0.0, 1.0][: min(Nw, 2)]
    return dict(
        h=cnormal(rng, (B, P, N)),
        dh=cnormal(rng, (B, 3, P, N)),
        h_mr=cnormal(rng, (B, P, Nw)),
        dh_mr=cnormal(rng, (B, 3, P, Nw)),
        dh_mr_dt=cnormal(rng, (B, P, Nw)),
        ramp=ramp,
        ramp_gradient=rng.normal(size=(B, 3, Nw)),
        peak_time_gradient=rng.normal(size=(B, 3)),
        window_start=window_start,
    )
