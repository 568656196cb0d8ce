"""theta_contract_grad: coefficient tensor and theta-gradient of a batch, with its twins."""

import math

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.gpr.oracle_theta_contract_grad import banded_sum, numpy_reference
from tests.gpr.oracle_theta_contract_grad import theta_contract_grad as oracle
from tests.gpr.theta_cases import ADDED_CHECKS, analytic_case, error_kit, make_case
from tests.helpers import assert_same_bits, exact, misaligned

NAME = "theta_contract_grad"

# Groups as (term count, pieces, parity sign).
CASES = [
    # Signs +1, -1, 0, 0.5; a group without trend terms; pieces 2 and 7 unlisted; a row with u0 = u2 = 0.
    pytest.param(
        dict(groups=[(0, (3,), 1.0), (2, (0, 5), -1.0), (5, (8,), 0.0), (3, (1, 6, 4), 0.5)], zero_row=1),
        id="four-groups",
    ),
    # R = 40 (one band and a part) and R = 65, whose second band mixes trend and kernel rows.
    pytest.param(dict(groups=[(8, (0,), 1.0), (33, (2, 1), -1.0)], n_train=32, P=3), id="bands"),
    # No training points: R = 0 for the first group, trend rows alone for the second.
    pytest.param(dict(groups=[(0, (1,), -1.0), (2, (0,), 1.0)], n_train=0, P=3), id="no-kernel-rows"),
    # nc = 20, np = 24: the last tile stores 4 of its 8 columns.
    pytest.param(dict(groups=[(1, (1,), 1.0), (0, (0,), -1.0)], P=2, E=4, O=5), id="partial-tile"),
    # nc = 595, np = 600: a block wider than two spans of 256 columns, whose last tile stores 3 of 8,
    # beside a group of one piece (119 columns).
    pytest.param(dict(groups=[(3, (0, 2, 3, 4, 5), 1.0), (2, (1,), -1.0)], P=6, E=7, O=17), id="spans"),
]


@pytest.mark.parametrize("case", CASES)
def test_matches_the_oracle_bitwise(case, twin, rng):
    args = make_case(rng, **case)
    C, dC = twin(NAME)(**args)
    want_C, want_dC = oracle(**args)
    assert_same_bits(C, want_C)
    assert_same_bits(dC, want_dC)


@pytest.mark.parametrize("case", CASES)
def test_agrees_with_the_formulas_in_numpy(case, rng):
    args = make_case(rng, **case)
    C, dC = dz.theta_contract_grad(**args)
    want_C, want_dC, scale_C, scale_dC = numpy_reference(**args)
    assert np.all(np.abs(C - want_C) <= 1e-12 * scale_C)
    assert np.all(np.abs(dC - want_dC) <= 1e-12 * scale_dC)


def test_unlisted_pieces_and_empty_blocks_are_zero(rng):
    args = make_case(rng, [(0, (1,), 0.5), (2, (3,), -1.0)], n_train=0, P=5)
    C, dC = dz.theta_contract_grad(**args)
    zero = np.zeros(1, np.complex128)
    for p in (0, 1, 2, 4):  # never listed, or a block without rows: +0 + 0i
        assert_same_bits(C[:, p].ravel(), np.broadcast_to(zero, C[:, p].size))
        assert_same_bits(dC[:, :, p].ravel(), np.broadcast_to(zero, dC[:, :, p].size))
    assert np.all(C[:, 3] != 0)


@pytest.mark.parametrize(
    ("sign", "value"),
    [(-1.0, lambda k: 0.0), (1.0, lambda k: k), (0.0, lambda k: k * 0.5)],
    ids=["odd", "even", "zero"],
)
def test_kernel_value_at_the_exchange_fixed_point(sign, value, rng):
    # u0 = u2 = 0 is its own image under exchange: K = (s k + k) / 2 is exactly 0, k or k / 2.
    u = [0.0, 0.7, 0.0]
    U = rng.normal(size=(5, 3))
    ls = [0.8, 1.3, 0.9]
    args = make_case(rng, [(0, (0,), sign)], B=1, n_train=5, P=1, E=1, O=1)
    args.update(kernel_coordinates=np.array([u]), training_coordinates=U, group_length_scale=np.array([ls]))
    for n in range(5):
        x = [(u[a] - U[n, a]) / ls[a] for a in range(3)]
        k = math.exp((((0.0 + x[0] * x[0]) + x[1] * x[1]) + x[2] * x[2]) * -0.5)
        # A one-column block that picks the kernel value of training point n.
        block = np.zeros((5, 8))
        block[n, 0] = 1.0
        args.update(coefficient_blocks_real=block.ravel(), coefficient_blocks_imag=block.ravel())
        C, _ = dz.theta_contract_grad(**args)
        assert_same_bits(C.ravel(), np.array([complex(value(k), value(k))]))


def test_rows_are_summed_in_bands_of_32():
    # Every kernel value is 0.5 (s = 0, u = U).  Rows 0..31 sum to 1.0 (1e16 - 1e16 + 1); rows
    # 32..39 add 1e-16 each: 8e-16 as a band of their own, nothing when added one by one to 1.0.
    n = 40
    col = np.zeros(n)
    col[:3] = 2e16, -2e16, 2.0
    col[32:] = 2e-16
    block = np.zeros((n, 8))
    block[:, 0] = col
    args = make_case(np.random.default_rng(3), [(0, (0,), 0.0)], B=1, n_train=n, P=1, E=1, O=1, nan=False)
    args.update(
        kernel_coordinates=np.zeros((1, 3)),
        training_coordinates=np.zeros((n, 3)),
        trend_rows=np.zeros((1, 1, 4, 0)),
        coefficient_blocks_real=block.ravel(),
        coefficient_blocks_imag=np.zeros(n * 8),
    )
    C, _ = dz.theta_contract_grad(**args)
    running = 0.0
    for c in col:
        running = running + 0.5 * c
    assert running == 1.0
    assert C.real.item() == banded_sum([0.5] * n, col.tolist()) > 1.0


def test_finite_differences_of_C_match_dC():
    rng = np.random.default_rng(11)
    groups = [(3, (0, 2), 1.0), (5, (1,), -1.0), (0, (3,), 0.5)]
    P, E, O, nt_max = 4, 2, 3, 5
    U = rng.normal(scale=0.8, size=(9, 3))
    ls = rng.uniform(0.7, 1.5, size=(3, 3))
    theta = np.array([[0.3, -0.2, 0.4], [-0.5, 0.6, 0.1], [0.9, 0.2, -0.7]])

    def call(th):
        args = analytic_case(th, groups, U, np.random.default_rng(5), ls, P, E, O, nt_max)
        return dz.theta_contract_grad(**args)

    _, dC = call(theta)
    h = 1e-5
    for d in range(3):
        step = np.zeros(3)
        step[d] = h
        fd = (call(theta + step)[0] - call(theta - step)[0]) / (2 * h)
        assert np.max(np.abs(fd - dC[:, d])) <= 1e-6 * np.max(np.abs(dC[:, d]))


def test_thread_count_changes_no_bit(across_threads):
    rng = np.random.default_rng(17)
    groups = [(4, tuple(range(0, 6)), 1.0), (7, (6, 7, 9), -1.0), (2, (10, 8, 11), 0.5)]
    # B = 96: both launches are big enough for the team at 8 threads (about 310 and 640 us).
    args = make_case(rng, groups, B=96, n_train=45, P=12, E=3, O=5)
    arrays = {k: v for k, v in args.items() if isinstance(v, np.ndarray)}
    out = across_threads(
        f"""
        out["C"], out["dC"] = dz.theta_contract_grad(**inp, n_pieces={args["n_pieces"]}, n_elements=3, n_order=5)
        """,
        **arrays,
    )
    C, dC = dz.theta_contract_grad_serial(**args)
    assert_same_bits(out["C"], C)
    assert_same_bits(out["dC"], dC)


def test_one_row_split_over_the_team_changes_no_bit(across_threads):
    # B = 1 and a block of 1200 columns (5 spans) by 400 rows: at 8 threads the spans of the one
    # row go to different threads, and the rows run (B = 6) cuts few spans along the batch rows.
    rng = np.random.default_rng(23)
    groups = [(10, tuple(range(0, 6)), -1.0), (0, (6,), 1.0)]
    calls = {B: make_case(rng, groups, B=B, n_train=390, P=7, E=8, O=25) for B in (1, 6)}
    arrays = {f"{k}{B}": v for B, args in calls.items() for k, v in args.items() if isinstance(v, np.ndarray)}
    out = across_threads(
        """
        for B in (1, 6):
            args = {k[:-1]: v for k, v in inp.items() if k.endswith(str(B))}
            out[f"C{B}"], out[f"dC{B}"] = dz.theta_contract_grad(**args, n_pieces=7, n_elements=8, n_order=25)
        """,
        **arrays,
    )
    for B, args in calls.items():
        C, dC = dz.theta_contract_grad_serial(**args)
        assert_same_bits(out[f"C{B}"], C)
        assert_same_bits(out[f"dC{B}"], dC)


ARRAY_ARGS = [k for k, v in error_kit().items() if isinstance(v, np.ndarray)]


@pytest.mark.parametrize("name", ARRAY_ARGS)
def test_misaligned_inputs_give_an_aligned_copys_bits(name, rng):
    args = make_case(rng, [(2, (0, 1), 1.0), (3, (2,), -1.0)], B=4, n_train=5, P=3)
    C, dC = dz.theta_contract_grad(**args)
    moved = dict(args, **{name: misaligned(args[name])})
    got = dz.theta_contract_grad(**moved)
    bytes_after_first = dz.workspace_bytes()
    assert_same_bits(got[0], C)
    assert_same_bits(got[1], dC)
    dz.theta_contract_grad_serial(**moved)
    assert dz.workspace_bytes() == bytes_after_first  # warm calls reuse the slot


def test_integer_arrays_given_as_floats(rng):
    args = make_case(rng, [(2, (0, 1), 1.0), (3, (2,), -1.0)], P=3)
    C, dC = dz.theta_contract_grad(**args)
    ints = [k for k, v in args.items() if isinstance(v, np.ndarray) and v.dtype.kind == "i"]
    assert len(ints) == 6
    got = dz.theta_contract_grad(**dict(args, **{k: args[k].astype(np.float64) for k in ints}))
    assert_same_bits(got[0], C)
    assert_same_bits(got[1], dC)


@pytest.mark.parametrize("B", [0, 2])
def test_no_groups(B, twin):
    args = make_case(np.random.default_rng(0), [], B=B, n_train=3, P=2, E=3, O=4)
    C, dC = twin(NAME)(**args)
    assert C.shape == (B, 2, 3, 4) and dC.shape == (B, 3, 2, 3, 4)
    assert not np.any(C) and not np.any(dC)


def test_empty_batch(twin, rng):
    args = make_case(rng, [(2, (0, 1), 1.0)], B=0, P=3)
    C, dC = twin(NAME)(**args)
    assert C.shape == (0, 3, 2, 3) and dC.shape == (0, 3, 3, 2, 3)


# ---- the sixteen checks, in order ----


def change(**kw):
    return lambda c: dict(c, **kw)


def new_array(name, value):
    return lambda c: dict(c, **{name: np.array(value, c[name].dtype)})


def extend_planes(c):
    extra = np.zeros(8)
    return dict(
        c,
        coefficient_blocks_real=np.concatenate([c["coefficient_blocks_real"], extra]),
        coefficient_blocks_imag=np.concatenate([c["coefficient_blocks_imag"].ravel(), extra]),
    )


def both(*changes):
    def apply(c):
        for f in changes:
            c = f(c)
        return c

    return apply


K = error_kit()  # B = 2, G = 2, n_train = 3, nt = (2, 1), nc = (8, 16), E = 2, O = 4
B, G = 2, 2
MSG = {
    1: "the kernel coordinates must be (B, 3)",
    2: "the coordinate Jacobian must be (B, 3, 3)",
    3: "the training coordinates must be (n, 3)",
    4: "the Jacobian and the coordinates disagree about the batch size",
    5: "the group length scales must be (G, 3)",
    6: "a per-group array has the wrong length",
    7: "a per-group offset array must be G + 1 long",
    8: "the two coefficient planes differ in size",
    9: "the trend rows must be (B, G, 4, nt_max)",
    10: "the output shape must be positive",
    11: "a group's term count exceeds the trend rows it was given",
    12: "a group carries no pieces",
    13: "a group's column count is not (pieces x E x O)",
    14: "a group's padded column count must be its column count rounded up to a whole number of column tiles",
    15: "a group's coefficient block is not (terms + n_train) by its padded column count",
    16: "the block offsets do not cover the blocks",
}
# The one-axis arrays and their lengths in the kit.
AXES = {
    "group_parity_sign": G,
    "group_term_count": G,
    "group_column_count": G,
    "group_padded_column_count": G,
    "group_piece_offset": G + 1,
    "group_piece_index": 3,
    "group_block_offset": G + 1,
}
MSG.update({name: f"{name} must have shape ({n},), got ({n}, 2)" for name, n in AXES.items()})


def widened(name):
    """The array with a trailing axis of length 2 whose leading values are the array's own."""
    return lambda c: dict(c, **{name: np.concatenate([c[name], c[name]]).reshape(-1, 2)})


BAD_JAC = change(coordinate_jacobian=np.zeros((B, 3, 2)))
BAD_TREND = change(trend_rows=np.zeros((B, G, 3, 3)))
CHECKS = [
    ("coordinates-1d", change(kernel_coordinates=np.zeros(3)), 1),
    ("coordinates-4-columns", change(kernel_coordinates=np.zeros((B, 4))), 1),
    ("jacobian-2d", change(coordinate_jacobian=np.zeros((B, 9))), 2),
    ("jacobian-columns", BAD_JAC, 2),
    ("jacobian-before-training", both(BAD_JAC, change(training_coordinates=np.zeros((3, 2)))), 2),
    ("training-columns", change(training_coordinates=np.zeros((3, 2))), 3),
    ("training-1d", change(training_coordinates=np.zeros(3)), 3),
    ("batch-sizes", change(coordinate_jacobian=np.zeros((B + 1, 3, 3))), 4),
    ("length-scales-rows", change(group_length_scale=np.ones((G + 1, 3))), 5),
    ("length-scales-columns", change(group_length_scale=np.ones((G, 2))), 5),
    ("term-counts", new_array("group_term_count", [2, 1, 0]), 6),
    ("column-counts", new_array("group_column_count", [8]), 6),
    ("padded-counts", new_array("group_padded_column_count", [8, 16, 8]), 6),
    ("signs-set-G", change(group_parity_sign=np.ones(3), group_length_scale=np.ones((3, 3))), 6),
    ("piece-offsets", new_array("group_piece_offset", [0, 1]), 7),
    ("block-offsets", new_array("group_block_offset", [0, 40, 104, 104]), 7),
    ("planes", change(coefficient_blocks_imag=np.zeros(103)), 8),
    ("planes-before-trend", both(change(coefficient_blocks_imag=np.zeros(103)), BAD_TREND), 8),
    ("trend-channels", BAD_TREND, 9),
    ("trend-batch", change(trend_rows=np.zeros((B + 1, G, 4, 3))), 9),
    ("trend-3d", change(trend_rows=np.zeros((B, G, 4))), 9),
    ("no-pieces", change(n_pieces=0), 10),
    ("no-elements", change(n_elements=0), 10),
    ("no-order", change(n_order=-1), 10),
    ("terms-above-nt-max", new_array("group_term_count", [2, 4]), 11),
    ("terms-negative", new_array("group_term_count", [-1, 1]), 11),
    ("group-without-pieces", new_array("group_piece_offset", [0, 0, 3]), 12),
    ("piece-offsets-decrease", new_array("group_piece_offset", [0, 1, 0]), 12),
    ("column-count", new_array("group_column_count", [8, 12]), 13),
    ("column-count-negative", new_array("group_column_count", [-8, 16]), 13),
    ("padded-24-for-16", new_array("group_padded_column_count", [8, 24]), 14),
    ("padded-17-for-16", new_array("group_padded_column_count", [8, 17]), 14),
    ("padded-8-for-16", new_array("group_padded_column_count", [8, 8]), 14),
    ("block-size", new_array("group_block_offset", [0, 48, 104]), 15),
    (
        "group-0-before-group-1",
        both(new_array("group_block_offset", [0, 48, 104]), new_array("group_term_count", [2, 9])),
        15,
    ),
    ("cover", extend_planes, 16),
    ("cover-short", new_array("group_block_offset", [8, 48, 112]), 16),
    *((f"{name}-2d", widened(name), name) for name in AXES),
]


@pytest.mark.parametrize(("change_kit", "check"), [pytest.param(f, n, id=i) for i, f, n in CHECKS])
def test_checks_in_order(change_kit, check, twin):
    with pytest.raises(ValueError, match=exact(MSG[check])):
        twin(NAME)(**change_kit(dict(K)))


@pytest.mark.parametrize("name", AXES)
def test_a_trailing_axis_of_length_1_gives_the_same_bits(name, twin):
    C, dC = twin(NAME)(**K)
    got = twin(NAME)(**dict(K, **{name: K[name][:, None]}))
    assert_same_bits(got[0], C)
    assert_same_bits(got[1], dC)


def test_the_kit_passes():
    C, dC = dz.theta_contract_grad(**K)
    assert C.shape == (2, 3, 2, 4)


ADDED = """
from tests.gpr.theta_cases import ADDED_CHECKS, error_kit
kit = error_kit()
for name, change, _, _ in ADDED_CHECKS:
    for f in (dz.theta_contract_grad, dz.theta_contract_grad_serial):
        try:
            f(**change(kit))
            print(name, "returned")
        except Exception as e:
            print(name, type(e).__name__, e)
"""


def test_unsafe_indices_and_offsets_are_refused(run_threads):
    # In a child process, so that an out-of-bounds access fails the test instead of the run.
    out = run_threads("from redivazidaduv import dizevezaze as dz\n" + ADDED, threads=(8,))[8]
    want = "".join(f"{name} {exc} {msg}\n" * 2 for name, _, exc, msg in ADDED_CHECKS)
    assert out == want
