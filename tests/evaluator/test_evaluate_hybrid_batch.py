"""Batched hybrid synthesis over ragged packs: evaluate_hybrid_batch."""

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.evaluator.hybrid_packs import batch_args, drop_declined, make_ragged, row_slices
from tests.helpers import assert_same_bits, exact

M = np.array([0, 1, -1, 2, -3, 4, 16, -17], np.int32)
COUNTS = [2, 70, 0, 5, 33, 3, 64]  # row 2 declined


@pytest.fixture
def ragged(rng):
    """(pack, t) with the declined row dropped, J = 300."""
    pack, t = make_ragged(rng, COUNTS, len(M), 300)
    t[1, :4] = [np.nan, np.inf, -np.inf, -0.0]
    return drop_declined(pack, t)


def test_pack_helper_drops_declined_rows_as_the_layout_allows(rng):
    pack, t = make_ragged(rng, [3, 0, 2], 1, 4)
    assert pack["offsets"].tolist() == [0, 3, 3, 5] and pack["coffsets"].tolist() == [0, 2, 2, 3]
    live, t_live = drop_declined(pack, t)
    assert live["offsets"].tolist() == [0, 3, 5] and live["coffsets"].tolist() == [0, 2, 3]
    assert t_live.shape == (2, 4) and live["engaged"].all()


@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_each_row_is_the_per_row_call_bitwise(ragged, sign):
    pack, t = ragged
    strain = dz.evaluate_hybrid_batch(*batch_args(pack), M, sign, t)
    assert strain.shape == (len(t), len(M), t.shape[1])
    for b in range(len(t)):
        row = row_slices(pack, b)
        want, _ = dz.evaluate_hybrid(
            row["t_knots"], row["phi_coefs"], row["phi_knots"], row["mode_coefs"], M, sign, t[b]
        )
        assert_same_bits(strain[b], want)


def test_thread_count_changes_no_bit(rng, across_threads):
    pack, t = drop_declined(*make_ragged(rng, [int(n) for n in rng.integers(2, 71, 40)], len(M), 2000))
    out = across_threads(
        """
        args = [inp[k] for k in ("t_knots", "offsets", "phi_coefs", "coffsets", "phi_knots", "mode_coefs")]
        out["strain"] = dz.evaluate_hybrid_batch(*args, inp["m"], -1.0, inp["t"])
        """,
        m=M,
        t=t,
        **{k: v for k, v in pack.items() if k != "engaged"},
    )
    assert_same_bits(out["strain"], dz.evaluate_hybrid_batch(*batch_args(pack), M, -1.0, t))


def test_a_few_long_rows_cut_into_runs_keep_their_bits(rng, across_threads):
    # Two rows of 6000 times: at 8 threads each row is cut into many runs of samples, at one thread
    # into one or a few; every run must give the per-row call's bits.
    pack, t = drop_declined(*make_ragged(rng, [60, 9], len(M), 6000))
    out = across_threads(
        """
        args = [inp[k] for k in ("t_knots", "offsets", "phi_coefs", "coffsets", "phi_knots", "mode_coefs")]
        out["strain"] = dz.evaluate_hybrid_batch(*args, inp["m"], 1.0, inp["t"])
        """,
        m=M,
        t=t,
        **{k: v for k, v in pack.items() if k != "engaged"},
    )
    for b in range(len(t)):
        row = row_slices(pack, b)
        want, _ = dz.evaluate_hybrid(
            row["t_knots"], row["phi_coefs"], row["phi_knots"], row["mode_coefs"], M, 1.0, t[b]
        )
        assert_same_bits(out["strain"][b], want)


@pytest.mark.parametrize(("K", "J"), [(0, 5), (3, 0)])
def test_empty_modes_or_samples(rng, K, J):
    pack, t = make_ragged(rng, [2, 4], K, J)
    assert dz.evaluate_hybrid_batch(*batch_args(pack), M[:K], 1.0, t).shape == (2, K, J)


ROW = exact(
    "every row needs n_b >= 2 knots and exactly n_b - 1 coefficient columns (declined rows must be dropped "
    "before the launch)"
)
PREFIX = exact("offsets/coffsets are not a prefix sum of the flat pack lengths")
OFFSETS = exact("offsets/coffsets must be (B+1,)")


def good():
    """A valid call: rows of 3 and 2 knots, K = 2, J = 4, as keyword arguments."""
    return dict(
        t_knots=np.array([0.0, 1.0, 2.0, 5.0, 6.0]),
        offsets=np.array([0, 3, 5]),
        phi_coefs=np.ones((4, 3)),
        coffsets=np.array([0, 2, 3]),
        phi_knots=np.arange(5.0),
        mode_coefs=np.ones((2, 4, 3), np.complex128),
        m=np.array([1, -2], np.int32),
        phase_sign=1.0,
        t=np.ones((2, 4)),
    )


def huge_offsets():
    """Offsets whose int64 differences wrap into rows that look valid: 2**63 - 1 knots with 2**63 - 2
    columns, twice, then 7 knots with 6 columns (T = 5, C = 2)."""
    return dict(
        offsets=np.array([0, 2**63 - 1, -2, 5]),
        coffsets=np.array([0, 2**63 - 2, -4, 2]),
        phi_coefs=np.ones((4, 2)),
        mode_coefs=np.ones((2, 4, 2), np.complex128),
        t=np.ones((3, 4)),
    )


M_RANGE = exact("m must lie in [-4096, 4096]")


# (id, changes to the valid call, exception, message pattern); where a call breaks several rules
# the message is that of the first check.
ERRORS = [
    (
        "t_knots-2d",
        dict(t_knots=np.ones((5, 1)), offsets=np.array([0])),
        ValueError,
        exact("t_knots and phi_knots must be (T,)"),
    ),
    ("phi_knots-0d", dict(phi_knots=1.0), ValueError, exact("t_knots and phi_knots must be (T,)")),
    (
        "T-differs",
        dict(phi_knots=np.arange(6.0), offsets=np.array([0])),
        ValueError,
        exact("t_knots and phi_knots must share T"),
    ),
    ("B-0", dict(offsets=np.array([0]), coffsets=np.array([0])), ValueError, OFFSETS),
    ("offsets-2d", dict(offsets=np.array([[0, 3, 5]])), ValueError, OFFSETS),
    ("lengths-differ", dict(coffsets=np.array([0, 2, 3, 3]), phi_coefs=np.ones(3)), ValueError, OFFSETS),
    (
        "phi_coefs-rows",
        dict(phi_coefs=np.ones((3, 3)), mode_coefs=np.ones(3)),
        ValueError,
        exact("phi_coefs must be (4, C)"),
    ),
    (
        "mode_coefs-C",
        dict(mode_coefs=np.ones((2, 4, 4)), m=np.ones(3, np.int32)),
        ValueError,
        exact("mode_coefs must be (K, 4, C)"),
    ),
    ("mode_coefs-rows", dict(mode_coefs=np.ones((2, 3, 3))), ValueError, exact("mode_coefs must be (K, 4, C)")),
    (
        "mode_coefs-extent-2**31",
        dict(mode_coefs=np.ones((2**31, 4, 0)), phi_coefs=np.ones((4, 0))),
        ValueError,
        exact("mode_coefs has an extent of 2**31 or more"),
    ),
    ("m-length", dict(m=np.ones(3, np.int32), t=np.ones(4)), ValueError, exact("m must be (K,)")),
    ("m-2**31", dict(m=np.array([1, 2**31])), ValueError, exact("m values must lie in the int32 range")),
    ("m-int-min", dict(m=np.array([-(2**31), 1])), ValueError, M_RANGE),
    ("m-above-4096", dict(m=np.array([4097, 1])), ValueError, M_RANGE),
    ("t-rows", dict(t=np.ones((3, 4)), offsets=np.array([1, 3, 5])), ValueError, exact("t must be (B, J)")),
    ("t-1d", dict(t=np.ones(4)), ValueError, exact("t must be (B, J)")),
    ("offsets-start", dict(offsets=np.array([1, 3, 5]), coffsets=np.array([0, 2, 2])), ValueError, PREFIX),
    ("coffsets-start", dict(coffsets=np.array([1, 2, 3])), ValueError, PREFIX),
    ("offsets-end", dict(offsets=np.array([0, 3, 7])), ValueError, PREFIX),
    ("coffsets-end", dict(coffsets=np.array([0, 2, 4])), ValueError, PREFIX),
    ("offsets-overflow", huge_offsets(), ValueError, PREFIX),
    ("offsets-negative", dict(offsets=np.array([0, -1, 5]), coffsets=np.array([0, -2, 3])), ValueError, PREFIX),
    ("row-of-one-knot", dict(offsets=np.array([0, 1, 5]), coffsets=np.array([0, 0, 3])), ValueError, ROW),
    ("row-with-n-columns", dict(coffsets=np.array([0, 3, 3]), phi_coefs=np.ones((4, 3))), ValueError, ROW),
    (
        "declined-row-left-in",
        dict(offsets=np.array([0, 3, 3, 5]), coffsets=np.array([0, 2, 2, 3]), t=np.ones((3, 4))),
        ValueError,
        ROW,
    ),
    # 2**20 modes x 2**11 samples of one row: rejected before anything is allocated.
    (
        "strain-2**31",
        dict(
            t_knots=np.arange(2.0),
            phi_knots=np.arange(2.0),
            offsets=np.array([0, 2]),
            coffsets=np.array([0, 1]),
            phi_coefs=np.ones((4, 1)),
            mode_coefs=np.zeros((2**20, 4, 1), np.complex128),
            m=np.zeros(2**20, np.int32),
            t=np.zeros((1, 2**11)),
        ),
        ValueError,
        exact("strain must hold fewer than 2**31 elements"),
    ),
]


@pytest.mark.parametrize(("changes", "exc", "pattern"), [pytest.param(*e[1:], id=e[0]) for e in ERRORS])
def test_errors(changes, exc, pattern):
    grown = dz.workspace_bytes()
    with pytest.raises(exc, match=pattern):
        dz.evaluate_hybrid_batch(**(good() | changes))
    assert dz.workspace_bytes() == grown


def test_valid_call_of_the_error_table_with_the_largest_m():
    assert dz.evaluate_hybrid_batch(**(good() | dict(m=np.array([4096, -4096])))).shape == (2, 2, 4)
