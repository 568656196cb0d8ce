"""median_h2_batch: the squared median of |h_j| over each row's v grid, (B, K), and its theta-gradient, (B, 3, K)."""

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.helpers import ADDRESS_LIMIT, assert_same_bits, exact, misaligned
from tests.pn import oracle_median_h2_batch as oracle


def random_call(rng, B, N, pnIdx):
    thetas = np.column_stack([rng.uniform(0.3, 6.0, B), rng.uniform(-0.9, 0.9, (B, 2))])
    return dict(
        v=rng.uniform(0.05, 0.45, (B, N)),
        dv=rng.normal(size=(B, 3, N)) * 0.1,
        thetas=thetas,
        pnIdx=np.array(pnIdx, np.int32),
    )


def call(a):
    return dz.median_h2_batch(**a)


def composed(a):
    """The oracle on the module's weights and partials."""
    weights, partials = dz.pn4_weights_batch(a["v"], a["thetas"]), dz.pn4_dmode_batch(a["v"], a["thetas"])
    return oracle.median_h2(a["dv"], weights, partials, a["pnIdx"])


def assert_matches_composition(a):
    med2, dmed2 = call(a)
    want2, dwant2 = composed(a)
    assert med2.dtype == dmed2.dtype == np.float64 and med2.flags.c_contiguous and dmed2.flags.c_contiguous
    assert_same_bits(med2, want2)
    assert_same_bits(dmed2, dwant2)
    return med2, dmed2


ALL = list(range(8)) + [-1, 3]


def nan_grid(rng, N, count, B=3):
    a = random_call(rng, B, N, ALL)
    for b in range(B):
        a["v"][b, rng.choice(N, count, replace=False)] = np.nan
    return a


@pytest.mark.parametrize(
    "make",
    [
        lambda rng: random_call(rng, 4, 41, ALL),
        lambda rng: random_call(rng, 4, 40, ALL),
        lambda rng: random_call(rng, 2, 2, ALL),
        lambda rng: random_call(rng, 3, 3, [0, 7]),
        # Equal v in many samples: ties ordered by index.
        lambda rng: dict(random_call(rng, 3, 30, ALL), v=rng.choice([0.1, 0.2, 0.3], (3, 30))),
        # NaN samples sort last: a few (the median stays a number), half of an even grid, most of it.
        lambda rng: nan_grid(rng, 31, 3),
        lambda rng: nan_grid(rng, 30, 15),
        lambda rng: nan_grid(rng, 30, 25),
        # dv = 0: the explicit theta-partials alone.
        lambda rng: dict(random_call(rng, 2, 9, ALL), dv=np.zeros((2, 3, 9))),
    ],
    ids=["odd", "even", "N=2", "N=3", "ties", "nan-few", "nan-half", "nan-most", "dv-zero"],
)
def test_matches_the_composition_bit_for_bit(rng, make):
    a = make(rng)
    med2, _ = assert_matches_composition(a)
    assert med2.shape == (len(a["v"]), len(a["pnIdx"]))


def test_nan_samples_set_the_median_only_past_the_middle(rng):
    N = 31
    few, most = nan_grid(rng, N, 3), nan_grid(rng, N, 20)
    assert np.isfinite(call(few)[0][:, :8]).all()
    assert np.isnan(call(most)[0][:, :8]).all()


def test_two_samples_give_the_mean_of_both():
    v, thetas = np.array([[0.2, 0.3]]), np.array([[2.0, 0.3, -0.1]])
    med2, _ = dz.median_h2_batch(v, np.zeros((1, 3, 2)), thetas, np.array([0], np.int32))
    a = np.abs(dz.pn4_weights_batch(v, thetas)[0, 0])
    np.testing.assert_allclose(med2[0, 0], ((a[0] + a[1]) / 2) ** 2, rtol=1e-15)


def test_a_tie_takes_the_lower_sample():
    """Magnitudes (m, m, m') with m' < m at samples (0, 1, 2) sort as (2, 0, 1): the middle is sample 0,
    and the gradient takes sample 0's dv."""
    thetas = np.array([[2.0, 0.3, -0.1]])
    v = np.array([[0.3, 0.3, 0.2]])
    dv = np.zeros((1, 3, 3))
    dv[0, :, 0] = [0.5, -0.2, 0.1]
    dv[0, :, 1] = [-3.0, 4.0, 7.0]
    pn = np.array([0], np.int32)
    h = dz.pn4_weights_batch(v, thetas)[0, 0]
    mag = np.hypot(h.real, h.imag)
    assert mag[0] == mag[1] > mag[2]
    med2, dmed2 = dz.median_h2_batch(v, dv, thetas, pn)
    assert med2[0, 0] == mag[0] ** 2
    _, alone = dz.median_h2_batch(v[:, [0, 0, 2]], dv[:, :, [0, 0, 2]], thetas, pn)
    _, other = dz.median_h2_batch(v[:, [1, 1, 2]], dv[:, :, [1, 1, 2]], thetas, pn)
    assert_same_bits(dmed2, alone)
    assert not np.array_equal(dmed2, other)


def test_skipped_modes_and_zero_weights_leave_zeros():
    """pnIdx -1 skips its column; at q = 1 without spins weights 1, 2, 5 and 6 vanish, so do med2 and
    the gradient (the magnitude floor keeps the quotient finite)."""
    v = np.array([[0.1, 0.2, 0.3, 0.4], [0.15, 0.25, 0.35, 0.2]])
    dv = np.ones((2, 3, 4))
    thetas = np.array([[1.0, 0.0, 0.0], [2.0, 0.4, 0.1]])
    med2, dmed2 = dz.median_h2_batch(v, dv, thetas, np.array([-1, 0, 1, 2, 5, 6], np.int32))
    assert np.all(med2[:, 0] == 0) and np.all(dmed2[:, :, 0] == 0)
    assert np.all(med2[0, 2:] == 0) and np.all(dmed2[0, :, 2:] == 0)
    assert np.all(med2[1, 1:] > 0) and np.all(med2[0, 1] > 0)


@pytest.mark.parametrize("N", [25, 24], ids=["odd", "even"])
def test_gradient_against_finite_differences(rng, N):
    """v(theta) = v0 exp(a . theta) with dv its derivative: central differences of med2 in theta within
    1e-6, away from switches of the middle samples (checked: the same samples at theta +- h)."""
    B = 3
    pnIdx = np.arange(8, dtype=np.int32)
    theta0 = np.array([[2.5, 0.3, -0.4], [0.7, -0.6, 0.5], [5.0, 0.8, 0.8]])
    v0 = rng.uniform(0.08, 0.4, N)
    a_v = rng.uniform(-0.05, 0.05, (N, 3))

    def inputs(theta):
        v = v0 * np.exp(theta @ a_v.T)
        return v, a_v.T[None] * v[:, None, :]

    def middles(theta):
        w = np.abs(dz.pn4_weights_batch(inputs(theta)[0], theta))
        return [oracle.middle_samples(w[b, j]) for b in range(B) for j in range(8)]

    v, dv = inputs(theta0)
    med2, dmed2 = dz.median_h2_batch(v, dv, theta0, pnIdx)
    scale = np.abs(dmed2).max(axis=1)  # (B, K)
    for p in range(3):
        step = np.zeros_like(theta0)
        step[:, p] = 1e-5 * (theta0[:, 0] if p == 0 else 1.0)
        assert middles(theta0 + step) == middles(theta0) == middles(theta0 - step)
        up = dz.median_h2_batch(inputs(theta0 + step)[0], dv, theta0 + step, pnIdx)[0]
        down = dz.median_h2_batch(inputs(theta0 - step)[0], dv, theta0 - step, pnIdx)[0]
        fd = (up - down) / (2 * step[:, p, None])
        err = np.abs(dmed2[:, p] - fd) / scale
        assert err.max() <= 1e-6, (p, err.max())


@pytest.mark.parametrize("B, K", [(0, 3), (3, 0), (0, 0)])
def test_empty_shapes(rng, B, K):
    med2, dmed2 = call(random_call(rng, B, 6, [0, 7, -1][:K]))
    assert med2.shape == (B, K) and dmed2.shape == (B, 3, K)


def error_call(N=5, **changes):
    a = random_call(np.random.default_rng(3), 2, N, [0, 3])
    a.update(changes)
    return a


I0 = np.int32(0)
ERRORS = [
    ("v-1d", dict(v=np.full(5, 0.3), pnIdx=I0), ValueError, "v must be (B, N)"),
    ("v-3d", dict(v=np.full((2, 5, 1), 0.3)), ValueError, "v must be (B, N)"),
    ("pnIdx-0d", dict(pnIdx=I0, dv=np.zeros(3)), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("dv-rows", dict(dv=np.zeros((2, 2, 5)), thetas=np.zeros(3)), ValueError, "dv must be (B, 3, N)"),
    ("dv-samples", dict(dv=np.zeros((2, 3, 4))), ValueError, "dv must be (B, 3, N)"),
    ("thetas-cols", dict(thetas=np.ones((2, 2)), N=1), ValueError, "thetas must be (B, 3)"),
    ("thetas-rows", dict(thetas=np.ones((1, 3))), ValueError, "thetas must be (B, 3)"),
    ("N=1", dict(N=1, pnIdx=np.array([8], np.int32)), ValueError, "need at least 2 grid points"),
    ("N=0", dict(N=0), ValueError, "need at least 2 grid points"),
    ("pnIdx-2d", dict(pnIdx=np.zeros((2, 1), np.int32)), IndexError, "index dimension mismatch: 1 (ndim = 2)"),
    ("pnIdx-8", dict(pnIdx=np.array([-1, 8], np.int32)), ValueError, "pn slot out of range"),
    ("pnIdx-int-max", dict(pnIdx=np.array([2**31 - 1], np.int32)), ValueError, "pn slot out of range"),
    (
        "pnIdx-beyond-int32",
        dict(pnIdx=np.array([2**31], np.int64)),
        ValueError,
        "pnIdx values must lie in the int32 range",
    ),
]


@pytest.mark.parametrize("changes, error, message", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_errors(changes, error, message):
    with pytest.raises(error, match=exact(message)):
        call(error_call(**changes))


@pytest.mark.parametrize("B, N", [(1, 1001), (6, 64)], ids=["chunked-row", "rows"])
def test_same_bits_on_one_and_eight_threads(across_threads, rng, B, N):
    a = nan_grid(rng, N, 2, B) if B > 2 else random_call(rng, B, N, ALL)
    out = across_threads("out['med2'], out['dmed2'] = dz.median_h2_batch(**inp)", **a)
    assert_same_bits(out["med2"], call(a)[0])
    assert_same_bits(out["dmed2"], call(a)[1])


def test_misaligned_inputs_give_the_same_bits_and_no_workspace(rng):
    a = random_call(rng, 3, 33, ALL)
    want = call(a)
    before = (dz.workspace_bytes(), dz.workspace_high_water())
    moved = {k: misaligned(x) for k, x in a.items()}
    assert not any(x.flags.aligned for x in moved.values())
    for got, w in zip(call(moved), want, strict=True):
        assert_same_bits(got, w)
    assert (dz.workspace_bytes(), dz.workspace_high_water()) == before


# The magnitude buffer (134 MiB here) and the index scratch are allocated before either kernel
# runs: under a 16 MiB cap the call raises MemoryError, and the next call works.
FAILED_ALLOCATION = (
    ADDRESS_LIMIT
    + """
import numpy as np
from redivazidaduv import dizevezaze as dz

B, N = 8, 2**18
v, dv, th = np.full((B, N), 0.3), np.zeros((B, 3, N)), np.tile([2.0, 0.1, 0.2], (B, 1))
print(limited(lambda: dz.median_h2_batch(v, dv, th, np.arange(8, dtype=np.int32))))
med2, _ = dz.median_h2_batch(v, dv, th, np.arange(8, dtype=np.int32))
print(np.isfinite(med2).all())
"""
)


def test_a_failed_allocation_is_a_memory_error(run_threads):
    assert run_threads(FAILED_ALLOCATION, threads=(8,))[8].splitlines() == ["MemoryError: std::bad_alloc", "True"]
