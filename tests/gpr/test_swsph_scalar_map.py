"""swsph_scalar_map: bitwise against the pure-Python oracle, checks, staging and thread invariance.

Tests shared with the gradient (the checks, staging and threads) cover both functions.
"""

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.gpr import oracle_swsph_scalar_map as oracle
from tests.gpr.map_cases import BOUNDARY_COUNTS, MAP_NAMES, ORACLE_CASES, call_args, make_model, make_thetas, model_args
from tests.helpers import assert_same_bits, exact, misaligned


@pytest.mark.parametrize("n", [*BOUNDARY_COUNTS, 300, 1000, 4099])
def test_oracle_pairwise_sum_is_numpys(rng, n):
    v = rng.normal(size=n) * np.exp(10 * rng.normal(size=n))
    assert_same_bits(np.float64(oracle.pairwise_sum(v.tolist())), np.add.reduce(v))


@pytest.mark.parametrize(("nt", "n_train", "degree", "chi", "B"), ORACLE_CASES)
def test_matches_oracle_bitwise(twin, rng, nt, n_train, degree, chi, B):
    model = make_model(rng, nt, n_train, degree, chi)
    thetas = make_thetas(rng, B)
    got = twin("swsph_scalar_map")(*call_args(thetas, model))
    assert_same_bits(got, oracle.scalar_map(thetas, *model_args(model)))
    if nt == n_train == 0:
        assert_same_bits(got, np.zeros(B))


def test_kernel_part_is_exchange_symmetric(rng):
    model = make_model(rng, 0, 129, 3)
    thetas = make_thetas(rng, 40)
    swapped = np.column_stack([-thetas[:, 0], thetas[:, 2], thetas[:, 1]])
    y = dz.swsph_scalar_map(*call_args(thetas, model))
    assert_same_bits(dz.swsph_scalar_map(*call_args(swapped, model)), y)
    assert np.all(y != 0)


THREADS_SNIPPET = """
args = (inp["thetas"], inp["terms"], inp["trend"], inp["alpha"], inp["U"], inp["ls"], 1.7, -0.9, 0.95, 0.6, 7)
for name in ("swsph_scalar_map", "swsph_scalar_map_grad"):
    out[name] = getattr(dz, name)(*args)
    out[name + "_serial"] = getattr(dz, name + "_serial")(*args)
"""


def test_same_bits_at_1_and_8_threads_and_serial(across_threads, rng):
    model = make_model(rng, 150, 300, 7)
    thetas = make_thetas(rng, 997)
    arrays = {k: model[k] for k in ("terms", "trend", "alpha", "U", "ls")}
    got = across_threads(THREADS_SNIPPET, thetas=thetas, **arrays)
    for name in MAP_NAMES:
        assert_same_bits(got[name + "_serial"], got[name])
        assert_same_bits(got[name], getattr(dz, name)(*call_args(thetas, model)))
    assert_same_bits(got["swsph_scalar_map_grad"][:, 0], got["swsph_scalar_map"])


@pytest.mark.parametrize("name", MAP_NAMES)
@pytest.mark.parametrize("which", ["thetas", "terms", "trend", "alpha", "U", "ls"])
def test_misaligned_and_read_only_inputs_give_the_aligned_bits(twin, rng, name, which):
    model = make_model(rng, 20, 40, 5)
    thetas = make_thetas(rng, 9)
    fn = twin(name)
    want = fn(*call_args(thetas, model))
    inputs = {"thetas": thetas, **model}
    for key in ("thetas", "terms", "trend", "alpha", "U", "ls"):
        inputs[key] = misaligned(inputs[key]) if key == which else inputs[key].copy()
        inputs[key].flags.writeable = False
    args = call_args(inputs["thetas"], inputs)
    dz.release_workspaces()
    assert_same_bits(fn(*args), want)
    grown = dz.workspace_bytes()
    assert grown > 0
    assert_same_bits(fn(*args), want)
    assert dz.workspace_bytes() == grown


def _bad(**changes):
    return changes


VALID = {"B": 4, "nt": 6, "n_train": 5}
# (changes to the valid arguments, exception, message): the checks in their order, then pairs
# that fail two checks, where the earlier one must be reported.
ERRORS = [
    pytest.param(_bad(thetas=np.zeros((4, 2))), ValueError, "thetas must be (B, 3) with log q in col 0", id="thetas"),
    pytest.param(_bad(thetas=np.zeros(12)), ValueError, "thetas must be (B, 3) with log q in col 0", id="thetas-1d"),
    pytest.param(_bad(U=np.zeros((5, 2))), ValueError, "U must be (n_train, 3)", id="U"),
    pytest.param(_bad(U=np.zeros((5, 3, 1))), ValueError, "U must be (n_train, 3)", id="U-3d"),
    pytest.param(_bad(degree=8), ValueError, "degree must be 0..7", id="degree-8"),
    pytest.param(_bad(degree=-1), ValueError, "degree must be 0..7", id="degree-negative"),
    pytest.param(_bad(terms=np.int32(1)), IndexError, "invalid axis: 0 (ndim = 0)", id="terms-0d"),
    pytest.param(_bad(trend=1.0), IndexError, "invalid axis: 0 (ndim = 0)", id="trend-0d"),
    pytest.param(_bad(trend=np.zeros(7)), ValueError, "trend/alpha do not match terms/U", id="trend"),
    pytest.param(_bad(alpha=1.0), IndexError, "invalid axis: 0 (ndim = 0)", id="alpha-0d"),
    pytest.param(_bad(alpha=np.zeros(4)), ValueError, "trend/alpha do not match terms/U", id="alpha"),
    pytest.param(_bad(ls=1.0), IndexError, "invalid axis: 0 (ndim = 0)", id="ls-0d"),
    pytest.param(_bad(ls=np.ones(4)), ValueError, "ls must be (3,)", id="ls"),
    pytest.param(
        _bad(thetas=np.zeros((4, 2)), U=np.zeros((5, 2))),
        ValueError,
        "thetas must be (B, 3) with log q in col 0",
        id="thetas-before-U",
    ),
    pytest.param(_bad(U=np.zeros((5, 2)), degree=9), ValueError, "U must be (n_train, 3)", id="U-before-degree"),
    pytest.param(_bad(degree=9, terms=np.int32(1)), ValueError, "degree must be 0..7", id="degree-before-terms"),
    pytest.param(_bad(terms=np.int32(1), trend=1.0), IndexError, "invalid axis: 0 (ndim = 0)", id="terms-before-trend"),
    pytest.param(
        _bad(trend=np.zeros(7), alpha=1.0), ValueError, "trend/alpha do not match terms/U", id="trend-before-alpha"
    ),
    pytest.param(_bad(alpha=np.zeros(4), ls=1.0), ValueError, "trend/alpha do not match terms/U", id="alpha-before-ls"),
    pytest.param(
        _bad(ls=np.ones(2), terms=np.zeros((6, 2), np.int32)), ValueError, "ls must be (3,)", id="ls-before-terms-shape"
    ),
    pytest.param(
        _bad(terms=np.full((6, 2), 9, np.int32)), ValueError, "terms must be (nt, 3)", id="terms-shape-before-entries"
    ),
    pytest.param(_bad(trend=np.zeros((6, 2))), ValueError, "trend must have shape (6,), got (6, 2)", id="trend-2d"),
    pytest.param(_bad(alpha=np.zeros((5, 2))), ValueError, "alpha must have shape (5,), got (5, 2)", id="alpha-2d"),
    pytest.param(_bad(ls=np.ones((3, 2))), ValueError, "ls must have shape (3,), got (3, 2)", id="ls-2d"),
]


@pytest.mark.parametrize("name", MAP_NAMES)
@pytest.mark.parametrize(("changes", "error", "message"), ERRORS)
def test_checks_in_order(twin, rng, name, changes, error, message):
    model = make_model(rng, VALID["nt"], VALID["n_train"], 3)
    inputs = {"thetas": make_thetas(rng, VALID["B"]), **model, **changes}
    with pytest.raises(error, match=exact(message)):
        twin(name)(*call_args(inputs["thetas"], inputs))


@pytest.mark.parametrize("name", MAP_NAMES)
@pytest.mark.parametrize("which", ["trend", "alpha", "ls"])
def test_a_trailing_axis_of_length_1_gives_the_same_bits(twin, rng, name, which):
    model = make_model(rng, 20, 40, 5)
    thetas = make_thetas(rng, 9)
    want = twin(name)(*call_args(thetas, model))
    assert_same_bits(twin(name)(*call_args(thetas, {**model, which: model[which][:, None]})), want)


# Arguments the kernels would read beyond their arrays or tables.  Each runs in a child
# process, so a build that reads out of bounds fails the test instead of the test run.
ADDED_CHECKS = """
import numpy as np
rng = np.random.default_rng(5)
th = np.column_stack([rng.uniform(-2, 2, 4), rng.uniform(-.9, .9, 4), rng.uniform(-.9, .9, 4)])
terms = rng.integers(0, 4, (6, 3)).astype(np.int32)
trend, alpha, U, ls = rng.normal(size=6), rng.normal(size=5), rng.normal(size=(5, 3)), np.array([.5, .6, .7])
cases = {
    "terms-1d": dict(terms=np.zeros(6, np.int32)),
    "terms-nt2": dict(terms=np.zeros((6, 2), np.int32)),
    "terms-3d": dict(terms=np.zeros((6, 3, 1), np.int32)),
    "terms-above-degree": dict(terms=np.where(np.arange(18).reshape(6, 3) == 7, 4, terms).astype(np.int32)),
    "terms-negative": dict(terms=np.where(np.arange(18).reshape(6, 3) == 17, -1, terms).astype(np.int32)),
    "terms-8-degree-7": dict(terms=np.full((6, 3), 8, np.int32), degree=7),
    "terms-would-wrap": dict(terms=np.full((6, 3), 2**32 + 1, np.int64)),
    "trend-empty-axis": dict(trend=np.zeros((6, 0))),
    "alpha-empty-axis": dict(alpha=np.zeros((5, 0))),
    "ls-empty-axis": dict(ls=np.zeros((3, 0))),
}
for name in ("swsph_scalar_map", "swsph_scalar_map_grad"):
    for twin in ("", "_serial"):
        for case, change in cases.items():
            a = dict(terms=terms, trend=trend, alpha=alpha, U=U, ls=ls, degree=3) | change
            try:
                getattr(dz, name + twin)(th, a["terms"], a["trend"], a["alpha"], a["U"], a["ls"], 1.7, -.9, .95,
                                         .6, a["degree"])
                print(case, "returned")
            except Exception as e:
                print(case, type(e).__name__, e)
        # A trailing axis of length 1 holds the same values.
        ref = getattr(dz, name + twin)(th, terms, trend, alpha, U, ls, 1.7, -.9, .95, .6, 3)
        tall = getattr(dz, name + twin)(th, terms, trend[:, None], alpha, U, ls[:, None], 1.7, -.9, .95, .6, 3)
        print("trailing-axis-of-1", ref.tobytes() == tall.tobytes())
"""

ADDED_EXPECTED = [
    "terms-1d ValueError terms must be (nt, 3)",
    "terms-nt2 ValueError terms must be (nt, 3)",
    "terms-3d ValueError terms must be (nt, 3)",
    "terms-above-degree ValueError terms entries must be in 0..degree",
    "terms-negative ValueError terms entries must be in 0..degree",
    "terms-8-degree-7 ValueError terms entries must be in 0..degree",
    "terms-would-wrap ValueError terms entries must be in 0..degree",
    "trend-empty-axis ValueError trend/alpha do not match terms/U",
    "alpha-empty-axis ValueError trend/alpha do not match terms/U",
    "ls-empty-axis ValueError ls must be (3,)",
    "trailing-axis-of-1 True",
]


def test_arguments_read_out_of_bounds_are_refused(run_threads):
    out = run_threads("from redivazidaduv import dizevezaze as dz\n" + ADDED_CHECKS, threads=(2,))[2]
    assert out.splitlines() == ADDED_EXPECTED * 4


# Extents of 2**31 or more: sparse files mapped read-only, so nothing is read or allocated.
HUGE = """
import numpy as np
from redivazidaduv import dizevezaze as dz
def sparse(shape, dtype):
    path = {tmp!r} + "/" + "x".join(map(str, shape)) + np.dtype(dtype).name
    with open(path, "wb") as f:
        f.truncate(int(np.prod(shape)) * np.dtype(dtype).itemsize)
    return np.memmap(path, dtype=dtype, mode="r", shape=shape)
n = 2**31
th = np.zeros((2, 3))
small = dict(terms=np.zeros((1, 3), np.int32), trend=np.ones(1), alpha=np.ones(1), U=np.zeros((1, 3)))
cases = {{"terms": dict(terms=sparse((n, 3), np.int32), trend=sparse((n,), np.float64)),
         "U": dict(U=sparse((n, 3), np.float64), alpha=sparse((n,), np.float64))}}
for name in ("swsph_scalar_map", "swsph_scalar_map_grad_serial"):
    for case, change in cases.items():
        a = small | change
        try:
            getattr(dz, name)(th, a["terms"], a["trend"], a["alpha"], a["U"], np.ones(3), 1., 0., 1., 1., 0)
            print("returned")
        except ValueError as e:
            print(e)
"""


def test_counts_of_2_31_or_more_are_refused(run_threads, tmp_path):
    out = run_threads(HUGE.format(tmp=str(tmp_path)), threads=(2,))[2].splitlines()
    assert out == ["terms has an extent of 2**31 or more", "U has an extent of 2**31 or more"] * 2
