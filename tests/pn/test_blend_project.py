"""blend_project: the fused blend-and-project coefficient stage, against the pure-Python oracle."""

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from reference import pn4 as oracle_pn4
from tests.helpers import assert_same_bits, cnormal, exact
from tests.pn import oracle_blend_project as oracle

ARGS = ("breaks", "Craw", "phi", "p_tau", "p_xpc", "dIdx", "rIdx", "wIdx", "emm")
ARGS += ("thetas", "vD", "pvR", "calR", "i0", "stw", "p2s")
KEYS = ("host_prep", "upload", "bytes_up", "bytes_down")
KEYS += ("fused_pieces_weights", "fused_median", "fused_blend", "fused_project", "download")


def make_case(rng, B=3, R=7, E=3, O=5, N=23, C=4, O2=3):
    """Row 1 is q = 1 without spins, where weight 1 vanishes: mode 1 (ratio piece, weight 1) has a
    zero median there.  Mode 0 has no ratio piece.  phi reaches beyond both ends of the grid, x
    (piece 1) falls below 1e-8 at some samples, and stw holds an exact 0 and an exact 1."""
    breaks = np.cumsum(rng.uniform(0.5, 1.5, E + 1))
    phi = np.sort(rng.uniform(breaks[0], breaks[-1], N))
    phi[0], phi[-1] = breaks[0] - 0.3, breaks[-1] + 0.2
    decay = 1.0 / (1.0 + np.arange(O))
    Craw = cnormal(rng, (B, R, E, O)) * decay
    Craw[:, 1] *= 1e-3
    Craw[:, 1, :, 0] += 0.02
    Craw[:, 1, 0, 0] -= 0.03
    if O > 1:
        Craw[:, 1, :, 1] += 0.05
    case = dict(
        breaks=breaks,
        Craw=Craw,
        phi=phi,
        p_tau=0,
        p_xpc=1,
        dIdx=np.array([2, 3, 4, 5], np.int32),
        rIdx=np.array([-1, 6, 3, 0], np.int32),
        wIdx=np.array([0, 1, 3, 7], np.int32),
        emm=np.array([2, 1, 0, 5], np.int32),
        thetas=np.array([[2.5, 0.3, -0.4], [1.0, 0.0, 0.0], [4.0, -0.6, 0.7]])[:B],
        vD=rng.uniform(0.5, 2.0, (B, 4)),
        pvR=rng.uniform(0.5, 2.0, (B, 4)),
        calR=rng.uniform(0.5, 2.0, 4),
        i0=rng.integers(0, N - 1, E * C).astype(np.int64),
        stw=rng.uniform(0.0, 1.0, E * C),
        p2s=rng.normal(size=(O2, C)),
    )
    case["stw"][0] = 0.0
    case["stw"][-1] = 1.0
    return case


def call(case, *extra, **options):
    return dz.blend_project(*(case[k] for k in ARGS), *extra, **options)


def want(case, weights=dz.pn4_weights_batch):
    return oracle.blend_project(*(case[k] for k in ARGS), weights=weights)


def test_oracle_series_and_element_search():
    rng = np.random.default_rng(3)
    c = rng.normal(size=9)
    for x in (-1.3, -1.0, 0.2, 1.0, 1.7):
        assert oracle.clenshaw(list(c), x) == pytest.approx(np.polynomial.chebyshev.chebval(x, c), rel=1e-13)
    breaks = [0.0, 1.0, 3.0]
    assert [oracle.locate(breaks, x) for x in (-1.0, 0.5, 1.0, 2.0, 3.0, 5.0)] == [
        (0, -3.0),
        (0, 0.0),
        (1, -1.0),
        (1, 0.0),
        (1, 1.0),
        (1, 3.0),
    ]


@pytest.mark.parametrize(
    "O, C, N, shuffled",
    [(1, 4, 23, False), (2, 1, 24, False), (5, 32, 23, False), (25, 4, 24, False), (25, 32, 23, True)],
    ids=["O1-C4-N23", "O2-C1-N24", "O5-C32-N23", "O25-C4-N24", "O25-C32-N23-unsorted-phi"],
)
def test_matches_the_oracle_bitwise(rng, O, C, N, shuffled):
    case = make_case(rng, O=O, C=C, N=N)
    if shuffled:
        rng.shuffle(case["phi"])
    at = [oracle.locate(list(case["breaks"]), x) for x in case["phi"]]
    x = [np.polynomial.chebyshev.chebval(t, case["Craw"][0, 1, e].real) for e, t in at]
    assert min(x) < 1e-8 < max(x)
    coefs, tau = call(case)
    want_coefs, want_tau = want(case)
    assert coefs.shape == (3, 4, 3, 3) and coefs.dtype == np.complex128 and tau.dtype == np.float64
    assert_same_bits(tau, want_tau)
    assert_same_bits(coefs, want_coefs)
    # Row 1, mode 1: a zero median takes the ratio estimate alone, here zero.
    assert np.all(coefs[1, 1] == 0) and np.any(coefs[0, 1] != 0)


def test_agrees_with_the_series_oracle_weights(rng):
    case = make_case(rng, O=6, C=8, N=31)

    def weights(v, thetas):
        return oracle_pn4.mode_weights_array(v, *(thetas[:, k : k + 1] for k in range(3)))

    coefs, tau = call(case)
    want_coefs, want_tau = want(case, weights)
    assert_same_bits(tau, want_tau)
    np.testing.assert_allclose(coefs, want_coefs, rtol=1e-11, atol=1e-11 * np.abs(want_coefs).max())


def test_order_25_equals_its_zero_padded_twin(rng):
    case = make_case(rng, O=25, C=8, N=40)
    padded = dict(case, Craw=np.concatenate([case["Craw"], np.zeros((3, 7, 3, 1))], axis=3))
    for a, b in zip(call(case), call(padded), strict=True):
        assert_same_bits(a, b)


def test_exec_space_and_timing_change_no_bit(rng):
    case = make_case(rng, O=7, C=5, N=30)
    coefs, tau = call(case)
    for space in ("host", "device", "default"):
        for timing in (False, True):
            got = call(case, space, timing)
            assert len(got) == (3 if timing else 2)
            assert_same_bits(got[0], coefs)
            assert_same_bits(got[1], tau)
    assert_same_bits(call(case, exec_space="device", timing=True)[0], coefs)


def test_timing_dict():
    case = make_case(np.random.default_rng(5))
    coefs, tau, timings = call(case, timing=True)
    assert tuple(timings) == KEYS
    assert tuple(timings)[4:8] == dz.pack_kernel_names()
    assert all(type(t) is float and t >= 0.0 for t in timings.values())
    assert timings["bytes_up"] == timings["bytes_down"] == 0.0


def test_empty_batch_and_no_modes(rng):
    case = make_case(rng, B=3, O=4, C=3, N=12)
    empty = dict(case, Craw=case["Craw"][:0], thetas=case["thetas"][:0], vD=case["vD"][:0], pvR=case["pvR"][:0])
    coefs, tau, timings = call(empty, timing=True)
    assert coefs.shape == (0, 4, 3, 3) and tau.shape == (0, 12) and tuple(timings) == KEYS

    modes = ("dIdx", "rIdx", "wIdx", "emm")
    none = dict(case, **{k: case[k][:0] for k in modes}, vD=case["vD"][:, :0], pvR=case["pvR"][:, :0])
    none["calR"] = case["calR"][:0]
    coefs, tau = call(none)
    assert coefs.shape == (3, 0, 3, 3)
    assert_same_bits(tau, want(case)[1])


# Errors: the small base case, one change per row.
BASE = make_case(np.random.default_rng(11), B=2, R=4, E=2, O=3, N=6, C=2, O2=2)
BASE.update(
    dIdx=np.array([2, 3], np.int32),
    rIdx=np.array([-1, 0], np.int32),
    wIdx=np.array([0, 7], np.int32),
    emm=np.array([2, 1], np.int32),
    vD=np.ones((2, 2)),
    pvR=np.ones((2, 2)),
    calR=np.ones(2),
)
EXEC = "exec_space must be 'host', 'device' or 'default'"
CRAW = "Craw must be (B, R, E, O)"
MODES = "mode index arrays must be (K,)"
THETAS = "thetas must be (B, 3)"
VAR = "vD/pvR must be (B, K), calR (K,)"
STENCIL = "projection stencil must be (E * C,)"
TAU_XPC = "tau/xpc piece index out of range"
INDEX = "stencil index out of range"
PIECE = "mode piece index out of range"


def ints(*v):
    return np.array(v, np.int32)


ERRORS = [
    ("gpu-before-shapes", dict(exec_space="gpu", Craw=np.zeros((2, 2))), ValueError, EXEC),
    ("HOST", dict(exec_space="HOST"), ValueError, EXEC),
    ("breaks-0d", dict(breaks=np.float64(1.0)), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("Craw-3d", dict(Craw=np.zeros((2, 4, 2))), ValueError, CRAW),
    ("Craw-E", dict(Craw=np.zeros((2, 4, 3, 3))), ValueError, CRAW),
    ("Craw-bad-and-phi-0d", dict(Craw=np.zeros((2, 4, 3, 3)), phi=np.float64(0)), ValueError, CRAW),
    ("phi-0d", dict(phi=np.float64(0.0)), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("dIdx-0d", dict(dIdx=np.int32(0)), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("rIdx-K+1", dict(rIdx=ints(-1, 0, 0)), ValueError, MODES),
    ("emm-K-1", dict(emm=ints(2)), ValueError, MODES),
    ("thetas-B+1", dict(thetas=np.ones((3, 3))), ValueError, THETAS),
    ("thetas-2-cols", dict(thetas=np.ones((2, 2))), ValueError, THETAS),
    ("vD-K+1", dict(vD=np.ones((2, 3))), ValueError, VAR),
    ("pvR-1d", dict(pvR=np.ones(4)), ValueError, VAR),
    ("calR-K+1", dict(calR=np.ones(3)), ValueError, VAR),
    ("calR-0d", dict(calR=np.float64(1.0)), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("calR-empty-tail", dict(calR=np.ones((2, 0))), ValueError, VAR),
    ("calR-extra-axis", dict(calR=np.ones((2, 2))), ValueError, VAR),
    ("p2s-no-columns", dict(p2s=np.ones((2, 0))), ValueError, STENCIL),
    ("p2s-1d", dict(p2s=np.ones(2)), IndexError, "invalid axis: 1 (ndim = 1)"),
    ("i0-short", dict(i0=np.zeros(3, np.int64)), ValueError, STENCIL),
    ("stw-long", dict(stw=np.zeros(5)), ValueError, STENCIL),
    ("stw-empty-tail", dict(stw=np.zeros((4, 0))), ValueError, STENCIL),
    ("p_tau-R", dict(p_tau=4), ValueError, TAU_XPC),
    ("p_tau-neg", dict(p_tau=-1), ValueError, TAU_XPC),
    ("p_xpc-R", dict(p_xpc=4), ValueError, TAU_XPC),
    ("i0-N-1", dict(i0=np.array([0, 1, 5, 0], np.int64)), ValueError, INDEX),
    ("i0-neg", dict(i0=np.array([0, -1, 0, 0], np.int64)), ValueError, INDEX),
    ("i0-int64-max", dict(i0=np.array([0, 2**63 - 1, 0, 0], np.int64)), ValueError, INDEX),
    ("dIdx-neg", dict(dIdx=ints(-1, 3)), ValueError, PIECE),
    ("dIdx-R", dict(dIdx=ints(2, 4)), ValueError, PIECE),
    ("rIdx-R", dict(rIdx=ints(-1, 4)), ValueError, PIECE),
    ("wIdx-8", dict(wIdx=ints(0, 8)), ValueError, PIECE),
    ("wIdx-neg", dict(wIdx=ints(-1, 7)), ValueError, PIECE),
    ("emm-2d", dict(emm=ints(2, 1).reshape(2, 1)), IndexError, "index dimension mismatch: 1 (ndim = 2)"),
    ("dIdx-int32-range", dict(dIdx=np.array([2, 2**32 + 3])), ValueError, "dIdx values must lie in the int32 range"),
    (
        "E-0",
        dict(breaks=np.ones(1), Craw=np.zeros((2, 4, 0, 3)), i0=np.zeros(0, np.int64), stw=np.zeros(0)),
        ValueError,
        "breaks must be (E + 1,) with E >= 1",
    ),
    ("O-0", dict(Craw=np.zeros((2, 4, 2, 0))), ValueError, "Craw must be (B, R, E, O) with O >= 1"),
    ("phi-empty-tail", dict(phi=np.zeros((6, 0))), ValueError, "phi must be (N,)"),
    (
        "33-columns",
        dict(i0=np.zeros(66, np.int64), stw=np.zeros(66), p2s=np.ones((2, 33))),
        ValueError,
        "collocation order > 32",
    ),
    ("breaks-E+1-by-2", dict(breaks=np.ones((3, 2))), ValueError, "breaks must have shape (3,), got (3, 2)"),
    ("first-stencil-then-breaks", dict(breaks=np.ones((3, 2)), stw=np.zeros(5)), ValueError, STENCIL),
]


@pytest.mark.parametrize("change, error, message", [pytest.param(*row[1:], id=row[0]) for row in ERRORS])
def test_errors_in_order_and_nothing_grows(change, error, message):
    assert_same_bits(call(BASE)[0], want(BASE)[0])  # the base case passes
    dz.release_workspaces()
    case = dict(BASE, **{k: v for k, v in change.items() if k in ARGS})
    options = {k: v for k, v in change.items() if k not in ARGS}
    with pytest.raises(error, match=exact(message)):
        call(case, **options)
    assert dz.workspace_bytes() == 0


def test_accepted_edges_of_the_checks():
    # The last stencil index that leaves a second sample, a negative ratio piece, the top weight slot.
    case = dict(BASE, i0=np.array([4, 0, 4, 4], np.int64), rIdx=ints(-1, -1), wIdx=ints(7, 0))
    assert_same_bits(call(case)[0], want(case)[0])


def test_slots_hold_nothing_between_calls():
    small = make_case(np.random.default_rng(21), O=6, C=6, N=25)
    big = make_case(np.random.default_rng(22), B=3, O=9, C=6, N=301)
    big["Craw"][:] = np.nan
    big["vD"][:] = np.nan
    want_coefs, want_tau = want(small)
    dz.release_workspaces()
    call(big)
    grown = dz.workspace_bytes()
    for release in (False, True, False):
        if release:
            dz.release_workspaces()
        coefs, tau = call(small)
        assert_same_bits(coefs, want_coefs)
        assert_same_bits(tau, want_tau)
    held = dz.workspace_bytes()
    assert 0 < held < grown
    for _ in range(3):
        call(small)
        assert dz.workspace_bytes() == held


@pytest.mark.parametrize("O", [25, 7])
def test_same_bits_on_one_and_eight_threads(across_threads, O):
    case = make_case(np.random.default_rng(31), B=2, E=8, O=O, N=1001, C=8)
    case["phi"][::7] = case["phi"][::-7].copy()  # runs of one element broken up
    out = across_threads(
        f"""
        args = [inp[k] for k in {ARGS!r}]
        out["coefs"], out["tau"] = dz.blend_project(*args[:3], int(args[3]), int(args[4]), *args[5:])
        """,
        **case,
    )
    coefs, tau = call(case)
    assert_same_bits(out["coefs"], coefs)
    assert_same_bits(out["tau"], tau)


@pytest.mark.parametrize("name", ["breaks", "phi", "calR", "i0", "stw"])
def test_a_trailing_axis_of_length_1_reads_the_same(name):
    case = make_case(np.random.default_rng(51), O=5, C=4, N=20)
    for a, b in zip(call(dict(case, **{name: case[name][:, None]})), call(case), strict=True):
        assert_same_bits(a, b)
