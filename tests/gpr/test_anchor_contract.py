"""anchor_contract64 and anchor_contract64_device: Dot2 bitwise against the pure-Python oracle."""

from fractions import Fraction

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.gpr import oracle_anchor_contract as oracle
from tests.helpers import assert_same_bits, exact, misaligned

NAMES = ("anchor_contract64", "anchor_contract64_device")


def spread(rng, *shape):
    """Values over about 40 orders of magnitude, both signs."""
    return rng.normal(size=shape) * np.exp(rng.uniform(-45, 45, size=shape))


def complex_spread(rng, *shape):
    return spread(rng, *shape) + 1j * spread(rng, *shape)


def problem(rng, n_rows, n_trend, n_kern, n_cols):
    return (
        spread(rng, n_rows, n_trend),
        complex_spread(rng, n_trend, n_cols),
        spread(rng, n_rows, n_kern),
        complex_spread(rng, n_kern, n_cols),
    )


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize(
    "shape",
    [(5, 7, 33, 6), (1, 1, 1, 1), (3, 0, 0, 4), (3, 0, 9, 2), (3, 9, 0, 2), (0, 4, 5, 3), (4, 5, 6, 0), (0, 0, 0, 0)],
    ids=lambda s: "x".join(map(str, s)),
)
def test_matches_oracle_bitwise(rng, name, shape):
    args = problem(rng, *shape)
    got = getattr(dz, name)(*args)
    assert_same_bits(got, oracle.anchor_contract(*args))
    if shape[1] == shape[2] == 0:
        assert_same_bits(got, np.zeros(shape[::3], np.complex128))


def test_compensation_recovers_what_plain_sums_lose():
    rows = np.array([[1e16, 1.0, -1e16]])
    trend = np.ones((3, 1), np.complex128)
    got = dz.anchor_contract64(rows, trend, np.zeros((1, 0)), np.zeros((0, 1), np.complex128))
    assert_same_bits(got, np.array([[1.0 + 0.0j]]))
    assert (1e16 + 1.0) - 1e16 == 0.0


def test_int64_rows(rng):
    trend, krows, alpha = complex_spread(rng, 3, 4), spread(rng, 2, 5), complex_spread(rng, 5, 4)
    ints = rng.integers(-1000, 1000, size=(2, 3))
    assert_same_bits(
        dz.anchor_contract64(ints, trend, krows, alpha), oracle.anchor_contract(ints.astype(float), trend, krows, alpha)
    )


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("which", range(4), ids=["rows", "trend", "krows", "alpha"])
def test_a_trailing_axis_of_length_1_gives_the_same_bits(rng, name, which):
    args = list(problem(rng, 4, 5, 6, 3))
    want = getattr(dz, name)(*args)
    args[which] = args[which][..., None]
    assert_same_bits(getattr(dz, name)(*args), want)


def ill_conditioned(rng, n):
    """x, y with sum(x * y) tiny against sum(|x * y|): big products that cancel, plus small ones."""
    half = n // 2
    x = rng.normal(size=half) * np.exp(rng.uniform(0, 40, half))
    y = rng.normal(size=half)
    xs = np.concatenate([x, -x * (1 + rng.normal(size=half) * 1e-15), rng.normal(size=n - 2 * half)])
    ys = np.concatenate([y, y, rng.normal(size=n - 2 * half)])
    order = rng.permutation(n)
    return xs[order], ys[order]


@pytest.mark.parametrize("n", [10, 60, 280])
def test_error_within_the_twice_working_precision_bound(rng, n):
    u = 2.0**-53
    gamma = n * u / (1 - n * u)
    plain_failed = 0
    for _ in range(20):
        x, y = ill_conditioned(rng, n)
        exact_sum = sum(Fraction(a) * Fraction(b) for a, b in zip(x.tolist(), y.tolist(), strict=True))
        magnitude = sum(abs(Fraction(a) * Fraction(b)) for a, b in zip(x.tolist(), y.tolist(), strict=True))
        bound = u * abs(exact_sum) + Fraction(gamma) ** 2 * magnitude
        got = dz.anchor_contract64(
            x[None, :], y[:, None].astype(np.complex128), np.zeros((1, 0)), np.zeros((0, 1), np.complex128)
        )[0, 0]
        assert got.imag == 0.0
        assert abs(Fraction(got.real) - exact_sum) <= bound
        assert got.real == oracle.dot2(x.tolist(), y.tolist())
        plain = sum(a * b for a, b in zip(x.tolist(), y.tolist(), strict=True))
        plain_failed += abs(Fraction(plain) - exact_sum) > bound
    assert plain_failed > 0, "the cases do not tell Dot2 from a plain sum"


THREADS_SNIPPET = """
args = (inp["rows"], inp["trend"], inp["krows"], inp["alpha"])
out["host"] = dz.anchor_contract64(*args)
out["device"] = dz.anchor_contract64_device(*args)
"""


def test_same_bits_under_both_names_at_1_and_8_threads(across_threads, rng):
    rows, trend, krows, alpha = problem(rng, 37, 20, 90, 101)
    got = across_threads(THREADS_SNIPPET, rows=rows, trend=trend, krows=krows, alpha=alpha)
    assert_same_bits(got["device"], got["host"])
    assert_same_bits(got["host"], dz.anchor_contract64(rows, trend, krows, alpha))
    assert_same_bits(got["host"][:3, :5], oracle.anchor_contract(rows[:3], trend[:, :5], krows[:3], alpha[:, :5]))


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("which", range(4), ids=["rows", "trend", "krows", "alpha"])
def test_misaligned_and_read_only_inputs_give_the_aligned_bits(rng, name, which):
    args = list(problem(rng, 4, 5, 6, 3))
    want = getattr(dz, name)(*args)
    args = [misaligned(a) if i == which else a.copy() for i, a in enumerate(args)]
    for a in args:
        a.flags.writeable = False
    dz.release_workspaces()
    assert_same_bits(getattr(dz, name)(*args), want)
    grown = dz.workspace_bytes()
    assert grown > 0
    assert_same_bits(getattr(dz, name)(*args), want)
    assert dz.workspace_bytes() == grown


def shaped(rows=(2, 3), trend=(3, 4), krows=(2, 5), alpha=(5, 4)):
    return (np.ones(rows), np.ones(trend, np.complex128), np.ones(krows), np.ones(alpha, np.complex128))


def bad(**shapes):
    return shapes


MISMATCH = "anchor_contract: shape mismatch"
# (shapes, exception, message): each check in its order, then pairs whose earlier check wins.
ERRORS = [
    pytest.param(bad(rows=(6,)), IndexError, "invalid axis: 1 (ndim = 1)", id="rows-1d"),
    pytest.param(bad(rows=()), IndexError, "invalid axis: 0 (ndim = 0)", id="rows-0d"),
    pytest.param(bad(krows=(5,)), IndexError, "invalid axis: 1 (ndim = 1)", id="krows-1d"),
    pytest.param(bad(trend=(3,)), IndexError, "invalid axis: 1 (ndim = 1)", id="trend-1d"),
    pytest.param(bad(trend=(4, 4)), ValueError, MISMATCH, id="trend-rows"),
    pytest.param(bad(alpha=()), IndexError, "invalid axis: 0 (ndim = 0)", id="alpha-0d"),
    pytest.param(bad(alpha=(6, 4)), ValueError, MISMATCH, id="alpha-rows"),
    pytest.param(bad(alpha=(5,)), IndexError, "invalid axis: 1 (ndim = 1)", id="alpha-1d"),
    pytest.param(bad(alpha=(5, 5)), ValueError, MISMATCH, id="alpha-cols"),
    pytest.param(bad(krows=(3, 5)), ValueError, MISMATCH, id="krows-rows"),
    pytest.param(bad(rows=(6,), krows=(5,)), IndexError, "invalid axis: 1 (ndim = 1)", id="rows-before-krows"),
    pytest.param(bad(krows=(3,), trend=(3,)), IndexError, "invalid axis: 1 (ndim = 1)", id="krows-before-trend"),
    pytest.param(bad(trend=(4, 4), alpha=()), ValueError, MISMATCH, id="trend-before-alpha"),
    pytest.param(bad(alpha=(6, 4), krows=(3, 5)), ValueError, MISMATCH, id="alpha-before-krows"),
    pytest.param(bad(alpha=(5, 4, 0), krows=(3, 5)), ValueError, MISMATCH, id="mismatch-before-empty-axis"),
    pytest.param(bad(rows=(2, 3, 2)), ValueError, "rows must have shape (2, 3), got (2, 3, 2)", id="rows-3d"),
    pytest.param(bad(trend=(3, 4, 2)), ValueError, "trend must have shape (3, 4), got (3, 4, 2)", id="trend-3d"),
    pytest.param(bad(krows=(2, 5, 2)), ValueError, "krows must have shape (2, 5), got (2, 5, 2)", id="krows-3d"),
    pytest.param(bad(alpha=(5, 4, 2)), ValueError, "alpha must have shape (5, 4), got (5, 4, 2)", id="alpha-3d"),
]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize(("shapes", "error", "message"), ERRORS)
def test_checks_in_order(name, shapes, error, message):
    with pytest.raises(error, match=exact(message)):
        getattr(dz, name)(*shaped(**shapes))


def test_empty_trailing_axes_refused_in_a_child(run_threads):
    code = """
import numpy as np
from redivazidaduv import dizevezaze as dz
args = [np.ones((2, 3)), np.ones((3, 4), complex), np.ones((2, 5)), np.ones((5, 4), complex)]
for i, shape in enumerate([(2, 3, 0), (3, 4, 0), (2, 5, 0), (5, 4, 0)]):
    bad = list(args)
    bad[i] = np.ones(shape, bad[i].dtype)
    try:
        dz.anchor_contract64(*bad)
        print("returned")
    except ValueError as e:
        print(e)
"""
    out = run_threads(code, threads=(2,))[2].splitlines()
    assert out == [
        f"anchor_contract: {n} has an empty axis beyond its second" for n in ("rows", "trend", "krows", "alpha")
    ]
