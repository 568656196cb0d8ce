"""Phase projection: project_phi."""

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.evaluator.oracle_project_phi import project_einsum, project_oracle
from tests.helpers import assert_same_bits, cnormal, exact


def make_case(rng, B=2, K=3, N=17, E=4, C=5, O=6):
    """Random samples and matrix, a stencil reaching both ends of the grid, weights outside [0, 1] too."""
    y = cnormal(rng, (B, K, N))
    i0 = rng.integers(0, N - 1, size=E * C).astype(np.int64)
    i0[:2] = 0, N - 2
    w = rng.uniform(-0.25, 1.25, size=E * C)
    p2s = rng.normal(size=(O, C))
    return y, i0, w, p2s


def test_matches_the_oracle_bit_for_bit_and_einsum_to_rounding(rng):
    args = make_case(rng)
    got = dz.project_phi(*args)
    assert got.shape == (2, 3, 4, 6) and got.dtype == np.complex128
    assert_same_bits(got, project_oracle(*args))
    np.testing.assert_allclose(got, project_einsum(*args), rtol=1e-13, atol=1e-13)


def test_weights_zero_and_one_with_the_identity_give_the_samples_back(rng):
    y, _, _, _ = make_case(rng, N=9)
    i0 = np.arange(8, dtype=np.int64)
    left = dz.project_phi(y, i0, np.zeros(8), np.eye(4))
    right = dz.project_phi(y, i0, np.ones(8), np.eye(4))
    assert_same_bits(left.reshape(2, 3, 8), y[:, :, :8])
    assert_same_bits(right.reshape(2, 3, 8), y[:, :, 1:])


def test_each_coefficient_is_a_sequential_sum_from_positive_zero():
    """1 + 1e16 - 1e16 in order is 0 (a pairwise or reordered sum gives 1); -0.0 alone sums to +0.0."""
    y = np.ones((1, 1, 2), np.complex128)
    p2s = np.array([[1.0, 1e16, -1e16], [-0.0, 0.0, -0.0]])
    got = dz.project_phi(y, np.zeros(3, np.int64), np.zeros(3), p2s)
    assert_same_bits(got, np.array([[[[0j, 0j]]]]))
    assert not np.signbit(got.view(np.float64)).any()


@pytest.mark.parametrize(
    ("shape", "stencil", "C", "want"),
    [
        ((2, 3, 5), 0, 1, (2, 3, 0, 4)),  # empty stencil: no index is checked
        ((2, 3, 1), 0, 7, (2, 3, 0, 4)),  # N = 1 holds no interval, but nothing reads it
        ((0, 3, 5), 6, 3, (0, 3, 2, 4)),  # B = 0
        ((2, 0, 5), 6, 3, (2, 0, 2, 4)),  # K = 0
        ((2, 3, 5), 128, 64, (2, 3, 2, 4)),  # C = 64 is the largest order
    ],
    ids=["empty-stencil", "N=1", "B=0", "K=0", "C=64"],
)
def test_empty_and_extreme_shapes(shape, stencil, C, want, rng):
    y = rng.normal(size=shape) + 0j
    i0 = np.arange(stencil, dtype=np.int64) % max(shape[2] - 1, 1)
    w = rng.uniform(size=stencil)
    p2s = rng.normal(size=(4, C))
    got = dz.project_phi(y, i0, w, p2s)
    assert got.shape == want
    assert_same_bits(got, project_oracle(y, i0, w, p2s))


def test_real_samples_are_converted(rng):
    y, i0, w, p2s = make_case(rng)
    assert_same_bits(dz.project_phi(y.real, i0, w, p2s), dz.project_phi(y.real + 0j, i0, w, p2s))


def at_offset(a, offset):
    """A copy of a whose buffer starts `offset` bytes past an aligned address."""
    a = np.ascontiguousarray(a)
    buf = np.zeros(a.nbytes + 64, np.uint8)
    start = (-buf.ctypes.data) % 64 + offset
    out = np.frombuffer(buf.data, a.dtype, count=a.size, offset=start).reshape(a.shape)
    out[...] = a
    return out


@pytest.mark.parametrize("offset", [1, 3, 8])
def test_misaligned_inputs_give_the_same_bits(offset, rng):
    args = make_case(rng)
    moved = [at_offset(a, offset) for a in args]
    assert all(a.ctypes.data % a.itemsize for a in moved if a.itemsize > offset)
    before = dz.workspace_bytes()
    assert_same_bits(dz.project_phi(*moved), dz.project_phi(*args))
    assert dz.workspace_bytes() == before  # aligned copies of its own, no pool slot


THREADS = """
out["c"] = dz.project_phi(inp["y"], inp["i0"], inp["w"], inp["p2s"])
"""


def test_one_and_eight_threads_agree_with_the_oracle(across_threads, rng):
    y, i0, w, p2s = make_case(rng, B=3, K=4, N=60, E=12, C=6, O=5)
    got = across_threads(THREADS, y=y, i0=i0, w=w, p2s=p2s)
    assert_same_bits(got["c"], project_oracle(y, i0, w, p2s))


def y3(B=2, K=3, N=5):
    return np.zeros((B, K, N), np.complex128)


def st(*values):
    return np.array(values, np.int64)


OUT = exact("stencil index out of range")
LENGTH = exact("stencil length must be E * C")
AXIS = exact("invalid axis: 0 (ndim = 0)")
I0 = exact("i0 must be (E * C,)")
W = exact("w must match i0")
# (id, (y, i0, w, p2s), exception, pattern), in the order the checks run: each row breaks its
# rule and may break later ones, which it must not report.
ERRORS = [
    ("y-2d", (np.zeros((2, 5)), st(0), np.zeros(2), np.zeros(3)), ValueError, exact("y must be (B, K, N)")),
    ("p2s-1d", (y3(), np.zeros(()), np.zeros(2), np.zeros(3)), ValueError, exact("p2s must be (O, C)")),
    ("i0-0d", (y3(), np.int64(0), np.zeros(()), np.zeros((2, 0))), IndexError, AXIS),
    ("i0-2d", (y3(), st(0, 1).reshape(1, 2), np.zeros(3), np.zeros((2, 1))), ValueError, I0),
    ("i0-holds-nothing", (y3(), np.zeros((4, 0), np.int64), np.zeros(4), np.zeros((2, 2))), ValueError, I0),
    (
        "y-extent",
        (y3(B=2**32 + 1, K=0), st(), np.zeros(1), np.zeros((2, 0))),
        ValueError,
        exact("y has an extent of 2**31 or more"),
    ),
    (
        "p2s-extent",
        (y3(), st(), np.zeros(1), np.zeros((2**31, 0))),
        ValueError,
        exact("p2s has an extent of 2**31 or more"),
    ),
    ("C=0", (y3(), st(), np.zeros(1), np.zeros((2, 0))), ValueError, LENGTH),
    ("L-not-multiple", (y3(), st(0, 0, 0), np.zeros(()), np.zeros((2, 2))), ValueError, LENGTH),
    ("C=65-length", (y3(), st(*[0] * 66), np.zeros(66), np.zeros((2, 65))), ValueError, LENGTH),
    ("w-0d", (y3(), st(*[0] * 65), np.zeros(()), np.zeros((2, 65))), IndexError, AXIS),
    ("w-length", (y3(), st(*[0] * 65), np.zeros(66), np.zeros((2, 65))), ValueError, W),
    ("w-2d", (y3(), st(0, 0), np.zeros((2, 2)), np.zeros((2, 1))), ValueError, W),
    ("C=65", (y3(), st(*[9] * 65), np.zeros(65), np.zeros((2, 65))), ValueError, exact("collocation order > 64")),
    ("index-N-1", (y3(), st(0, 4), np.zeros(2), np.zeros((2, 1))), ValueError, OUT),
    ("index-negative", (y3(), st(-1, 0), np.zeros(2), np.zeros((2, 1))), ValueError, OUT),
    ("index-int64-max", (y3(), st(2**63 - 1), np.zeros(1), np.zeros((2, 1))), ValueError, OUT),
    ("N=1", (y3(N=1), st(0), np.zeros(1), np.zeros((2, 1))), ValueError, OUT),
    ("B=0-still-checked", (y3(B=0), st(0, 5), np.zeros(2), np.zeros((2, 1))), ValueError, OUT),
]


@pytest.mark.parametrize(("args", "exc", "pattern"), [pytest.param(*row[1:], id=row[0]) for row in ERRORS])
def test_errors(args, exc, pattern):
    with pytest.raises(exc, match=pattern):
        dz.project_phi(*args)


def test_last_interval_is_accepted():
    y = np.arange(5.0) + 0j
    got = dz.project_phi(y.reshape(1, 1, 5), st(3), np.full(1, 0.5), np.ones((1, 1)))
    assert got.ravel().tolist() == [3.5 + 0j]
