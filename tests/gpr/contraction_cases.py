"""GPRContraction models and points shared by the contraction tests and the module-wide tables."""

import numpy as np

from redivazidaduv import dizevezaze
from tests.gpr.oracle_gpr_contraction import Block, Group, Key, Model, build
from tests.helpers import cnormal

# (q, chi1z, chi2z): inside the bounds, outside them (groups clamp, scheme-0 keys do not), the
# exchange-symmetric point q = 1, chi1z = chi2z, and q <= 0 (log gives -inf and NaN).
POINTS = [
    (2.0, 0.3, -0.2),
    (40.0, 0.95, 0.99),
    (1.0, 0.4, 0.4),
    (0.3, -0.7, 0.5),
    (0.0, 0.1, 0.2),
    (-1.0, 0.1, 0.2),
]
# (n_terms, n_train): fused-only, mixed and unfused-only sums, odd and even training counts.
SIZES = [(1, 1), (3, 2), (4, 3), (5, 5), (8, 6), (4, 7)]


def group(rng, model, scheme, parity, gidx, n_terms, n_train, blocks):
    """A group over gidx with one block per loc list of `blocks`."""
    EO = model.EO
    g = Group(
        scheme,
        parity,
        list(gidx),
        rng.uniform(-1.2, 1.2, (n_train, 3)),
        cnormal(rng, (n_terms, len(gidx) * EO)),
        rng.integers(0, model.degree + 1, (n_terms, 3)),
    )
    for loc in blocks:
        g.blocks.append(Block(tuple(rng.uniform(0.4, 1.6, 3)), list(loc), cnormal(rng, (n_train, len(loc) * EO))))
    return g


def key(rng, scheme, parity, n, nug=1e-4):
    M = rng.normal(size=(n, n)) * 0.3
    return Key(scheme, tuple(rng.uniform(0.5, 1.5, 3)), nug, parity, (M + M.T) * 0.5, rng.uniform(-1, 1, (n, 3)))


def rich_model(n_terms=5, n_train=6, pn=True, seed=7):
    """Every scheme and parity, a clamped group, lo = hi for chi2z, a piece in two groups
    (piece 2), an uncovered piece (6), slots listed by two blocks and by none, and variance
    keys of every scheme with n = 0, odd and even."""
    rng = np.random.default_rng(seed)
    m = Model(
        P=7, E=2, O=3, degree=7, bounds=np.array([[-0.5, 1.5], [-0.8, 0.8], [0.3, 0.3]]), sym=(1.3, -0.9, 0.95, 0.7, pn)
    )
    m.groups = [
        group(rng, m, 0, 0, [0, 2], n_terms, n_train, [[0], [1, 0]]),
        group(rng, m, 1, 1, [3, 1], n_terms, n_train, [[1, 0]]),
        group(rng, m, 2, 0, [2, 4], n_terms, n_train, [[0]]),
        group(rng, m, 1, 0, [5], n_terms, n_train, [[0], [0]]),
    ]
    m.keys = [key(rng, 0, 0, n_train), key(rng, 1, 1, 0), key(rng, 2, 0, 3), key(rng, 1, 0, 4)]
    m.piece_key = [0, 1, 2, 3, 0, 1, 2]
    m.mean_signal_var = list(rng.uniform(0.5, 2.0, 7))
    return m


def small_model(seed=3):
    """P = 3, E = 1, O = 2: one clamped group over pieces 0 and 1 with a block, one key."""
    rng = np.random.default_rng(seed)
    m = Model(
        P=3,
        E=1,
        O=2,
        degree=3,
        bounds=np.array([[-1.0, 1.0], [-1.0, 1.0], [-1.0, 1.0]]),
        sym=(1.0, -1.0, 1.0, 1.0, False),
    )
    m.groups = [group(rng, m, 0, 0, [0, 1], 2, 3, [[1, 0]])]
    m.keys = [key(rng, 0, 0, 3)]
    m.piece_key = [0, 0, 0]
    m.mean_signal_var = [1.0, 2.0, 3.0]
    return m


def wide_model(seed=5, n_train=120):
    """One symmetrised group of 8 pieces of 10 x 25 with 120 training points and one block over
    them all: evaluate's "gpr_kernel" launch (about 1 ns per column term, 240 us) is big enough
    for the team; with 200 points so is the contraction of a one-row evaluate_batch (410 us)."""
    rng = np.random.default_rng(seed)
    m = Model(P=8, E=10, O=25, degree=3, bounds=None, sym=(1.3, -0.9, 0.95, 0.7, False))
    m.groups = [group(rng, m, 1, 0, range(8), 4, n_train, [range(8)])]
    m.keys = [key(rng, 1, 0, 5)]
    m.piece_key = [0] * 8
    m.mean_signal_var = [1.0] * 8
    return m


def team_batch(B):
    """(model, thetas): two groups (symmetrised and default coordinates, two blocks each) over five
    pieces of 4 x 5, 100 training points and two keys of 60, whose every launch at B = 256 is big
    enough for the team: rows at 20 ns per kernel value (1 ms), the contraction at 0.22 ns per lane
    and term (340 us) and the variances at 0.4 ns per Minv entry (750 us); at B = 1 each is tiny."""
    rng = np.random.default_rng(14)
    m = Model(
        P=5,
        E=4,
        O=5,
        degree=4,
        bounds=np.array([[-0.5, 1.5], [-0.8, 0.8], [-0.8, 0.8]]),
        sym=(1.3, -0.9, 0.95, 0.7, True),
    )
    m.groups = [
        group(rng, m, 1, 0, [0, 3], 6, 100, [[1, 0], [0]]),
        group(rng, m, 0, 0, [1, 2, 4], 5, 100, [[2, 0], [1]]),
    ]
    m.keys = [key(rng, 1, 0, 60), key(rng, 0, 0, 60)]
    m.piece_key = [0, 1, 0, 1, 1]
    m.mean_signal_var = list(rng.uniform(0.5, 2.0, 5))
    thetas = np.column_stack([rng.uniform(0.8, 5.0, B), rng.uniform(-0.9, 0.9, B), rng.uniform(-0.9, 0.9, B)])
    return build(m, dizevezaze.GPRContraction), thetas


def thetas_of(points):
    return np.array(points, np.float64)
