"""dc_grid_batch: the theta-gradient of PN-weighted mode coefficients, (B, 3, K, N) complex."""

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from reference import pn4 as oracle_pn4
from tests.helpers import assert_same_bits, cnormal, exact, misaligned
from tests.pn import oracle_dc_grid_batch as oracle


def random_call(rng, B, G, N, modes):
    """Arguments of a call: modes is a list of (dIdx, rIdx, pnIdx, emm)."""
    dIdx, rIdx, pnIdx, emm = (np.array(c, np.int32) for c in zip(*modes)) if modes else [np.zeros(0, np.int32)] * 4
    K = len(dIdx)
    thetas = np.column_stack([rng.uniform(0.3, 6.0, B), rng.uniform(-0.9, 0.9, (B, 2))])
    return dict(
        vals=cnormal(rng, (B, G, N)),
        v=np.sort(rng.uniform(0.05, 0.45, (B, N)), axis=1),
        dv=rng.normal(size=(B, 3, N)) * 0.1,
        thetas=thetas,
        dIdx=dIdx,
        rIdx=rIdx,
        pnIdx=pnIdx,
        emm=emm,
        W=rng.uniform(0.0, 1.0, (B, K)),
        dW=rng.normal(size=(B, 3, K)),
    )


def call(a):
    return dz.dc_grid_batch(**a)


def composed(a, weights=None, partials=None):
    """The Python composition of the module's weights and partials (or the given ones)."""
    if weights is None:
        weights, partials = dz.pn4_weights_batch(a["v"], a["thetas"]), dz.pn4_dmode_batch(a["v"], a["thetas"])
    keys = ("vals", "v", "dv", "dIdx", "rIdx", "pnIdx", "emm", "W", "dW")
    vals, v, dv, dIdx, rIdx, pnIdx, emm, W, dW = (a[k] for k in keys)
    return oracle.dc_grid(vals, v, dv, weights, partials, dIdx, rIdx, pnIdx, emm, W, dW)


G24 = 24
# (dIdx, rIdx, pnIdx, emm): unblended and blended modes, the last piece slot, PN slots 0 and 7.
MODES = [(0, -1, 0, 2), (4, 8, 7, -3), (G24 - 4, -1, 3, 0), (12, 16, 1, 1), (8, -7, 6, 5), (16, 0, 0, 2)]


def test_matches_the_python_composition_bit_for_bit(rng):
    a = random_call(rng, 3, G24, 41, MODES)
    got = call(a)
    assert got.shape == (3, 3, len(MODES), 41) and got.dtype == np.complex128 and got.flags.c_contiguous
    assert_same_bits(got, composed(a))
    # The same composition over the tests' own series (weights, complex-step partials) agrees to rounding.
    cols = [a["thetas"][:, k : k + 1] for k in range(3)]
    want = composed(a, oracle_pn4.mode_weights_array(a["v"], *cols), oracle_pn4.mode_partials(a["v"], *cols))
    scale = np.abs(want).max(axis=(1, 3), keepdims=True)
    assert (np.abs(got - want) / scale).max() <= 1e-12


def test_chain_rule_against_finite_differences(rng):
    """v(theta), the pieces and W as explicit functions of theta with their derivatives; c formed from
    pn4_weights_batch at theta +- h; central differences within 1e-7 of each mode's scale."""
    B, N = 2, 30
    modes = [(0, -1, 0, 2), (4, 8, 3, 1), (8, -1, 7, -2), (0, 4, 4, 3), (4, 0, 1, 5)]
    dIdx, rIdx, pnIdx, emm = (np.array(c, np.int32) for c in zip(*modes))
    theta0 = np.array([[2.5, 0.3, -0.4], [0.7, -0.6, 0.5]])
    v0 = np.linspace(0.08, 0.35, N)
    a_v = rng.uniform(-0.05, 0.05, (N, 3))  # v = v0 exp(a_v . theta)
    amp = cnormal(rng, (B, 3, N))
    kappa = cnormal(rng, (3, N, 3)) * 0.3  # piece = amp exp(kappa . theta)
    omega, offset = rng.normal(size=(len(modes), 3)), rng.normal(size=len(modes))  # W = sigmoid(omega . theta + c)

    def inputs(theta):
        v = v0 * np.exp(theta @ a_v.T)
        dv = a_v.T[None] * v[:, None, :]
        vals = np.empty((B, 12, N), np.complex128)
        for s in range(3):
            f = amp[:, s] * np.exp(np.einsum("bp,np->bn", theta, kappa[s]))
            vals[:, 4 * s] = f
            vals[:, 4 * s + 1 : 4 * s + 4] = kappa[s].T[None] * f[:, None, :]
        W = 1 / (1 + np.exp(-(theta @ omega.T + offset)))
        dW = (W * (1 - W))[:, None, :] * omega.T[None]
        return v, dv, vals, W, dW

    def coefficients(theta):
        v, _, vals, W, _ = inputs(theta)
        return oracle.coefficients(vals, dz.pn4_weights_batch(v, theta), dIdx, rIdx, pnIdx, emm, W)

    v, dv, vals, W, dW = inputs(theta0)
    got = dz.dc_grid_batch(vals, v, dv, theta0, dIdx, rIdx, pnIdx, emm, W, dW)
    scale = np.abs(got).max(axis=(1, 3))  # (B, K)
    for p in range(3):
        step = np.zeros_like(theta0)
        step[:, p] = 1e-5 * (theta0[:, 0] if p == 0 else 1.0)
        fd = (coefficients(theta0 + step) - coefficients(theta0 - step)) / (2 * step[:, p, None, None])
        err = np.abs(got[:, p] - fd) / scale[:, :, None]
        assert err.max() <= 1e-7, (p, err.max())


def test_unblended_modes_ignore_W_and_dW(rng):
    a = random_call(rng, 2, 12, 9, [(0, -1, 2, 1), (4, -3, 5, 0)])
    a["W"][:] = np.nan
    a["dW"][:] = np.nan
    got = call(a)
    assert np.isfinite(got).all()
    assert_same_bits(got, composed(a))


def test_full_weight_on_the_primary_piece_gives_its_derivative(rng):
    a = random_call(rng, 2, 12, 9, [(4, 8, 0, 3), (0, 4, 7, -1)])
    a["W"][:] = 1.0
    a["dW"][:] = 0.0
    got = call(a)
    for k, d in enumerate(a["dIdx"]):
        assert_same_bits(got[:, :, k], a["vals"][:, d + 1 : d + 4])


def test_emm_two_has_no_phase(rng):
    """m = 2: phi = 0 and ph = 1 exactly, so dc is V Dh + h V' unrotated."""
    a = random_call(rng, 2, 8, 7, [(0, -1, 3, 2)])
    h, P = dz.pn4_weights_batch(a["v"], a["thetas"]), dz.pn4_dmode_batch(a["v"], a["thetas"])
    Dh = P[:, 12, None] * a["dv"] + P[:, 13:16]
    want = a["vals"][:, :1] * Dh + h[:, 3, None] * a["vals"][:, 1:4]
    np.testing.assert_allclose(call(a)[:, :, 0], want, rtol=1e-14, atol=0)
    assert oracle.phase(2) == (1.0, 0.0)


@pytest.mark.parametrize("B, N, modes", [(3, 6, []), (0, 6, MODES), (0, 0, MODES), (2, 0, MODES[:2])])
def test_empty_shapes(rng, B, N, modes):
    a = random_call(rng, B, G24, N, modes)
    assert call(a).shape == (B, 3, len(modes), N)


def error_call(B=2, G=8, N=5, K=3, **changes):
    rng = np.random.default_rng(5)
    a = random_call(rng, B, G, N, [(0, -1, 0, 2), (4, 0, 7, 1), (0, 4, 3, -2)][:K])
    a.update(changes)
    return a


I0 = np.int32(0)
MODE2D = np.zeros((3, 1), np.int32)
BIG = 2**31 - 1
ERRORS = [
    ("vals-2d", dict(vals=np.zeros((2, 8), complex), dIdx=I0), ValueError, "vals must be (B, G, N)"),
    ("dIdx-0d", dict(dIdx=I0, v=np.zeros(5)), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("v-1d", dict(v=np.full(5, 0.3), rIdx=I0), ValueError, "v must be (B, N)"),
    ("v-longer", dict(v=np.full((2, 6), 0.3)), ValueError, "v must be (B, N)"),
    ("dv-rows", dict(dv=np.zeros((2, 2, 5)), thetas=np.zeros(3)), ValueError, "dv must be (B, 3, N)"),
    ("dv-samples", dict(dv=np.zeros((2, 3, 6))), ValueError, "dv must be (B, 3, N)"),
    ("thetas-cols", dict(thetas=np.ones((2, 2)), rIdx=I0), ValueError, "thetas must be (B, 3)"),
    ("thetas-rows", dict(thetas=np.ones((3, 3))), ValueError, "thetas must be (B, 3)"),
    ("rIdx-0d", dict(rIdx=I0, W=np.zeros(2)), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("emm-0d", dict(emm=I0), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("rIdx-length", dict(rIdx=np.zeros(4, np.int32)), ValueError, "mode index arrays must be (K,)"),
    ("pnIdx-length", dict(pnIdx=np.zeros(2, np.int32), W=np.zeros(2)), ValueError, "mode index arrays must be (K,)"),
    ("emm-length", dict(emm=np.zeros(4, np.int32)), ValueError, "mode index arrays must be (K,)"),
    ("W-transposed", dict(W=np.zeros((3, 2)), dIdx=np.full(3, -1, np.int32)), ValueError, "W must be (B, K)"),
    ("dW-modes", dict(dW=np.zeros((2, 3, 2)), dIdx=MODE2D), ValueError, "dW must be (B, 3, K)"),
    ("dW-2d", dict(dW=np.zeros((2, 3))), ValueError, "dW must be (B, 3, K)"),
    ("dIdx-2d", dict(dIdx=MODE2D), IndexError, "index dimension mismatch: 1 (ndim = 2)"),
    ("pnIdx-2d", dict(pnIdx=MODE2D), IndexError, "index dimension mismatch: 1 (ndim = 2)"),
    ("emm-2d", dict(emm=MODE2D), IndexError, "index dimension mismatch: 1 (ndim = 2)"),
    # emm is read only once every mode has passed.
    ("emm-2d-after-slots", dict(emm=MODE2D, pnIdx=np.array([0, 1, 8], np.int32)), ValueError, "pn slot out of range"),
    ("dIdx-negative", dict(dIdx=np.array([0, -1, 0], np.int32)), ValueError, "piece slot out of range in vals"),
    ("dIdx-G-3", dict(dIdx=np.array([5, 0, 0], np.int32)), ValueError, "piece slot out of range in vals"),
    ("rIdx-G-3", dict(rIdx=np.array([-1, 5, 0], np.int32)), ValueError, "piece slot out of range in vals"),
    ("dIdx-int-max", dict(dIdx=np.array([0, 0, BIG], np.int32)), ValueError, "piece slot out of range in vals"),
    ("rIdx-int-max", dict(rIdx=np.array([BIG, 0, 0], np.int32)), ValueError, "piece slot out of range in vals"),
    ("pnIdx-minus-1", dict(pnIdx=np.array([0, -1, 0], np.int32)), ValueError, "pn slot out of range"),
    ("pnIdx-8", dict(pnIdx=np.array([0, 0, 8], np.int32)), ValueError, "pn slot out of range"),
    # Mode by mode: the first failing mode's first failing test.
    (
        "pn-before-later-piece",
        dict(pnIdx=np.array([8, 0, 0], np.int32), dIdx=np.array([0, 7, 0], np.int32)),
        ValueError,
        "pn slot out of range",
    ),
    (
        "piece-before-pn",
        dict(pnIdx=np.array([0, 8, 0], np.int32), rIdx=np.array([-1, 6, 0], np.int32)),
        ValueError,
        "piece slot out of range in vals",
    ),
    # Within a mode the three reads come first.
    (
        "reads-before-piece",
        dict(dIdx=np.array([7, 0, 0], np.int32), pnIdx=MODE2D),
        IndexError,
        "index dimension mismatch: 1 (ndim = 2)",
    ),
    (
        "dIdx-beyond-int32",
        dict(dIdx=np.array([0, 2**31, 0], np.int64)),
        ValueError,
        "dIdx values must lie in the int32 range",
    ),
    (
        "emm-beyond-int32",
        dict(emm=np.array([0, -(2**31) - 1, 0], np.int64)),
        ValueError,
        "emm values must lie in the int32 range",
    ),
    ("empty-batch-still-checked", dict(B=0, pnIdx=np.array([0, 9, 0], np.int32)), ValueError, "pn slot out of range"),
]


@pytest.mark.parametrize("changes, error, message", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_errors(changes, error, message):
    sizes = {k: changes.pop(k) for k in ("B",) if k in changes}
    a = error_call(**sizes, **changes)
    with pytest.raises(error, match=exact(message)):
        call(a)


def test_edge_slots_are_accepted(rng):
    """dIdx = G - 4 and any negative rIdx pass; the last piece is read from the last four slots."""
    a = random_call(rng, 2, 8, 5, [(4, -(2**31), 0, 2), (4, 4, 7, 1), (0, -1, 3, 0)])
    assert_same_bits(call(a), composed(a))


@pytest.mark.parametrize("B, N", [(1, 1000), (5, 97)], ids=["chunked-row", "rows"])
def test_same_bits_on_one_and_eight_threads(across_threads, rng, B, N):
    a = random_call(rng, B, G24, N, MODES)
    out = across_threads("out['dc'] = dz.dc_grid_batch(**inp)", **a)
    assert_same_bits(out["dc"], call(a))


def test_misaligned_inputs_give_the_same_bits_and_no_workspace(rng):
    a = random_call(rng, 3, G24, 37, MODES)
    want = call(a)
    before = (dz.workspace_bytes(), dz.workspace_high_water())
    moved = {k: misaligned(x) for k, x in a.items()}
    # NumPy holds complex128 aligned at 8 bytes: move vals by half a double instead.
    moved["vals"] = misaligned(a["vals"].view(np.float64)).view(np.complex128)
    assert not any(x.flags.aligned for x in moved.values())
    assert_same_bits(call(moved), want)
    assert (dz.workspace_bytes(), dz.workspace_high_water()) == before
