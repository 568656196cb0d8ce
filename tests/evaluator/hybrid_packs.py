"""Extension packs for the hybrid-synthesis tests, single rows and ragged batches.

A row has n strictly increasing time knots, equally spaced phase knots and, per segment, the
cubic Hermite interpolant of the time map through (t_knots, phi_knots) in four rows (row 0 the
cube of t - t_knots[k], row 3 the constant); each mode's amplitude is a random cubic per segment.
A ragged pack lays rows end to end with int64 prefix sums: offsets over knots, coffsets over
coefficient columns, a declined row adding nothing to either and marked not engaged.
"""

import numpy as np

from tests.helpers import cnormal


def hermite_time_map(t_knots, phi_knots):
    """(4, n - 1) per-segment cubic through the knots, slopes the mean of the neighbouring secants."""
    h = np.diff(t_knots)
    delta = np.diff(phi_knots) / h
    slope = np.r_[delta[0], (delta[:-1] + delta[1:]) / 2, delta[-1]]
    d0, d1 = slope[:-1], slope[1:]
    return np.stack([(d0 + d1 - 2 * delta) / h**2, (3 * delta - 2 * d0 - d1) / h, d0, phi_knots[:-1]])


def make_row(rng, n, K, *, t0=-3.0):
    """One row's pack: dict with t_knots, phi_coefs, phi_knots, mode_coefs."""
    t_knots = t0 + np.cumsum(np.r_[0.0, rng.uniform(0.3, 1.2, n - 1)])
    phi_knots = np.linspace(0.5, 0.5 + 1.7 * (n - 1), n)
    mode_coefs = cnormal(rng, (K, 4, n - 1))
    return dict(
        t_knots=t_knots, phi_coefs=hermite_time_map(t_knots, phi_knots), phi_knots=phi_knots, mode_coefs=mode_coefs
    )


def row_times(rng, t_knots, J):
    """J times over a row's knots and beyond: a sorted sweep, the knots themselves, then random ones."""
    lo, hi = t_knots[0], t_knots[-1]
    sweep = np.linspace(lo - 0.7, hi + 0.7, J // 2)
    rest = np.concatenate([t_knots, rng.uniform(lo - 1.0, hi + 1.0, J)])[: J - len(sweep)]
    return np.concatenate([sweep, rng.permutation(rest)])


def make_ragged(rng, counts, K, J):
    """Ragged pack in the builder's layout, with t (B, J); a count of 0 is a declined row."""
    rows = [make_row(rng, n, K, t0=rng.uniform(-5.0, 5.0)) if n else None for n in counts]
    n_b = np.array(counts, np.int64)
    offsets = np.r_[0, np.cumsum(n_b)].astype(np.int64)
    coffsets = np.r_[0, np.cumsum(np.maximum(n_b, 1) - 1)].astype(np.int64)
    live = [r for r in rows if r is not None]
    pack = dict(
        t_knots=np.concatenate([r["t_knots"] for r in live]),
        offsets=offsets,
        phi_coefs=np.concatenate([r["phi_coefs"] for r in live], axis=1),
        coffsets=coffsets,
        phi_knots=np.concatenate([r["phi_knots"] for r in live]),
        mode_coefs=np.concatenate([r["mode_coefs"] for r in live], axis=2),
        engaged=n_b > 0,
    )
    t = np.stack([row_times(rng, r["t_knots"], J) if r is not None else np.zeros(J) for r in rows])
    return pack, t


def drop_declined(pack, t):
    """The pack and times without the rows that are not engaged, as a caller hands them over."""
    keep = np.r_[0, 1 + np.flatnonzero(pack["engaged"])]
    out = dict(pack, offsets=pack["offsets"][keep], coffsets=pack["coffsets"][keep])
    out["engaged"] = pack["engaged"][pack["engaged"]]
    return out, t[pack["engaged"]]


def batch_args(pack):
    """evaluate_hybrid_batch's pack arguments, in order."""
    return [pack[k] for k in ("t_knots", "offsets", "phi_coefs", "coffsets", "phi_knots", "mode_coefs")]


def row_slices(pack, b):
    """Row b's own pack, sliced out of the flat arrays."""
    o, o1 = pack["offsets"][b], pack["offsets"][b + 1]
    c, c1 = pack["coffsets"][b], pack["coffsets"][b + 1]
    return dict(
        t_knots=pack["t_knots"][o:o1],
        phi_coefs=pack["phi_coefs"][:, c:c1],
        phi_knots=pack["phi_knots"][o:o1],
        mode_coefs=pack["mode_coefs"][:, :, c:c1],
    )
