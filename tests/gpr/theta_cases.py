"""Argument sets of theta_contract_grad, shared by its tests and their subprocesses."""

import math

import numpy as np

TILE = 8


def padded(nc):
    """nc rounded up to whole column tiles."""
    return -(-nc // TILE) * TILE


def assemble(u, jac, trend, U, groups, rng, P, E, O, nan=True, ls=None):
    """The seventeen arguments, in Python order, for groups given as (nt, pieces, sign).

    Block entries are random; with nan the padding columns and the trend entries past a group's
    term count are NaN, which must never reach a result.
    """
    G = len(groups)
    n_train = len(U)
    EO = E * O
    trend = trend.copy()
    counts = {k: [] for k in ("nt", "nc", "np")}
    offsets, index, blocks = [0], [], []
    for g, (nt, pieces, _) in enumerate(groups):
        nc = len(pieces) * EO
        counts["nt"].append(nt)
        counts["nc"].append(nc)
        counts["np"].append(padded(nc))
        offsets.append(offsets[-1] + len(pieces))
        index.extend(pieces)
        block = rng.normal(size=(2, nt + n_train, padded(nc)))
        if nan:
            block[:, :, nc:] = np.nan
            trend[:, g, :, nt:] = np.nan
        blocks.append(block.reshape(2, -1))
    sizes = [b.shape[1] for b in blocks]
    planes = np.concatenate(blocks, axis=1) if blocks else np.zeros((2, 0))
    if ls is None:
        ls = rng.uniform(0.6, 1.6, size=(G, 3))
    return dict(
        kernel_coordinates=u,
        coordinate_jacobian=jac,
        trend_rows=trend,
        training_coordinates=U,
        group_parity_sign=np.array([s for _, _, s in groups], np.float64),
        group_length_scale=ls,
        group_term_count=np.array(counts["nt"], np.int32),
        group_column_count=np.array(counts["nc"], np.int32),
        group_padded_column_count=np.array(counts["np"], np.int32),
        group_piece_offset=np.array(offsets, np.int32),
        group_piece_index=np.array(index, np.int32),
        group_block_offset=np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64),
        coefficient_blocks_real=planes[0].copy(),
        # The same element count in another shape: only the count matters.
        coefficient_blocks_imag=planes[1].reshape(-1, 1).copy(),
        n_pieces=P,
        n_elements=E,
        n_order=O,
    )


def make_case(rng, groups, B=3, n_train=6, P=9, E=2, O=3, nt_max=None, zero_row=None, nan=True):
    """Random coordinates, Jacobian, trend rows and training points; `zero_row` gets u0 = u2 = 0."""
    G = len(groups)
    if nt_max is None:
        nt_max = max((nt for nt, _, _ in groups), default=0) + 1
    u = rng.normal(size=(B, 3))
    if zero_row is not None:
        u[zero_row, [0, 2]] = 0.0
    jac = rng.normal(size=(B, 3, 3))
    trend = rng.normal(size=(B, G, 4, nt_max))
    U = rng.normal(size=(n_train, 3))
    return assemble(u, jac, trend, U, groups, rng, P, E, O, nan=nan)


# ---- an analytic model along theta, for finite differences ----


def coordinates(theta):
    """Kernel coordinates u(theta) and their Jacobian du_a/dtheta_c, for rows of theta."""
    t0, t1, t2 = np.asarray(theta, np.float64).T
    u = np.stack([t0 + 0.3 * np.sin(t1), t1 * t2 + 0.5, t2 - 0.2 * t0**2], axis=1)
    zero, one = np.zeros_like(t0), np.ones_like(t0)
    jac = np.stack(
        [
            np.stack([one, 0.3 * np.cos(t1), zero], axis=1),
            np.stack([zero, t2, t1], axis=1),
            np.stack([-0.4 * t0, zero, one], axis=1),
        ],
        axis=1,
    )
    return u, jac


def trend_basis(theta, G, nt_max):
    """(B, G, 4, nt_max): basis values 1, t0, t1 t2, sin(t0 + t2), exp(t1) ... and their theta-derivatives."""
    out = np.zeros((len(theta), G, 4, nt_max))
    for b, (t0, t1, t2) in enumerate(np.asarray(theta, np.float64)):
        s, c, e = math.sin(t0 + t2), math.cos(t0 + t2), math.exp(t1)
        table = [(1.0, 0.0, 0.0, 0.0), (t0, 1.0, 0.0, 0.0), (t1 * t2, 0.0, t2, t1), (s, c, 0.0, c), (e, 0.0, e, 0.0)]
        for t in range(nt_max):
            out[b, :, :, t] = table[t % len(table)]
    return out


def analytic_case(theta, groups, U, rng_blocks, ls, P, E, O, nt_max):
    """Arguments at the rows of theta; the same generator state gives the same blocks."""
    u, jac = coordinates(theta)
    trend = trend_basis(theta, len(groups), nt_max)
    return assemble(u, jac, trend, U, groups, rng_blocks, P, E, O, nan=False, ls=ls)


# ---- a small valid set and the rules that break it ----

ERROR_GROUPS = [(2, (0,), 1.0), (1, (1, 2), -1.0)]  # nc = 8 and 16 with E = 2, O = 4


def error_kit():
    return make_case(np.random.default_rng(7), ERROR_GROUPS, B=2, n_train=3, P=3, E=2, O=4, nan=False)


def with_block_offsets(case, bofs):
    """The case with these block offsets and planes that end where the last block ends."""
    case = dict(case, group_block_offset=np.array(bofs, np.int64))
    n = bofs[-1]
    case["coefficient_blocks_real"] = case["coefficient_blocks_real"][:n].copy()
    case["coefficient_blocks_imag"] = case["coefficient_blocks_imag"][:n].copy()
    return case


def negative_start(case):
    """Blocks that start 8 elements before the planes, with the planes 8 elements short: offsets consistent."""
    return with_block_offsets(case, [int(x) - 8 for x in case["group_block_offset"]])


# Rules beyond the sixteen checks: (id, change to the kit, exception name, message).
ADDED_CHECKS = [
    (
        "index-above",
        lambda c: dict(c, group_piece_index=np.array([0, 1, 3], np.int32)),
        "ValueError",
        "a group lists a piece index outside [0, n_pieces)",
    ),
    (
        "index-negative",
        lambda c: dict(c, group_piece_index=np.array([0, -1, 2], np.int32)),
        "ValueError",
        "a group lists a piece index outside [0, n_pieces)",
    ),
    (
        "listed-by-two-groups",
        lambda c: dict(c, group_piece_index=np.array([1, 1, 2], np.int32)),
        "ValueError",
        "a piece is listed more than once over the groups",
    ),
    (
        "listed-twice-in-a-group",
        lambda c: dict(c, group_piece_index=np.array([0, 2, 2], np.int32)),
        "ValueError",
        "a piece is listed more than once over the groups",
    ),
    (
        "piece-offsets-before",
        lambda c: dict(c, group_piece_offset=np.array([-1, 0, 2], np.int32)),
        "ValueError",
        "the piece offsets reach outside group_piece_index",
    ),
    (
        "piece-offsets-after",
        lambda c: dict(c, group_piece_index=np.array([0, 1], np.int32)),
        "ValueError",
        "the piece offsets reach outside group_piece_index",
    ),
    (
        "block-offsets-before",
        negative_start,
        "ValueError",
        "the block offsets must not start before the coefficient planes",
    ),
    (
        "index-shorter-than-extent",
        lambda c: dict(c, group_piece_index=np.zeros((3, 0), np.int32)),
        "ValueError",
        "group_piece_index holds fewer elements than its first extent",
    ),
    (
        "per-group-array-without-elements",
        lambda c: dict(c, group_term_count=np.zeros((2, 0), np.int32)),
        "ValueError",
        "a per-group array has the wrong length",
    ),
    (
        "signs-without-elements",
        lambda c: dict(c, group_parity_sign=np.zeros((2, 0))),
        "ValueError",
        "a per-group array has the wrong length",
    ),
    (
        "offsets-without-elements",
        lambda c: dict(c, group_block_offset=np.zeros((3, 0), np.int64)),
        "ValueError",
        "a per-group offset array must be G + 1 long",
    ),
    (
        # Offset differences that wrap around 2**64 to the right block sizes.
        "block-offsets-wrap",
        lambda c: dict(c, group_block_offset=np.array([2**63 - 20, -(2**63) + 20, 104], np.int64)),
        "ValueError",
        "a group's coefficient block is not (terms + n_train) by its padded column count",
    ),
    (
        # Empty blocks (no rows) of 2**30 columns for 2**31 - 1 pieces: no array is large but C.
        "results-too-large",
        lambda c: make_case(
            np.random.default_rng(0), [(0, (0,), 1.0)], B=1, n_train=0, P=2**31 - 1, E=2**15, O=2**15, nan=False
        ),
        "ValueError",
        "theta_contract_grad: the results or the kernel rows would not fit in memory",
    ),
    (
        # No groups and no batch rows: nothing bounds E and O but this rule; P E O exceeds 2**63.
        "empty-results-too-large",
        lambda c: make_case(
            np.random.default_rng(0), [], B=0, n_train=0, P=2**31 - 1, E=2**31 - 1, O=2**31 - 1, nan=False
        ),
        "ValueError",
        "theta_contract_grad: the results or the kernel rows would not fit in memory",
    ),
    (
        "signs-zero-dimensional",
        lambda c: dict(c, group_parity_sign=np.float64(1.0)),
        "IndexError",
        "invalid axis: 0 (ndim = 0)",
    ),
    (
        "index-zero-dimensional",
        lambda c: dict(c, group_piece_index=np.int32(0)),
        "IndexError",
        "invalid axis: 0 (ndim = 0)",
    ),
    (
        "narrowed-term-count",
        lambda c: dict(c, group_term_count=np.array([2, 2**32 + 1], np.int64)),
        "ValueError",
        "group_term_count values must lie in the int32 range",
    ),
    (
        "narrowed-piece-index",
        lambda c: dict(c, group_piece_index=np.array([0.0, 1.0, 2.0**40])),
        "ValueError",
        "group_piece_index values must lie in the int32 range",
    ),
]
