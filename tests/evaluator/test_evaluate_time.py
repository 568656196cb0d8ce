"""Batch evaluator at time samples: tau inversion and BatchEvaluator64/32.evaluate_time."""

import numpy as np
import pytest
from numpy.polynomial import chebyshev

from tests.evaluator.fits import EVALUATOR
from tests.evaluator.oracle_tau import TimeMap, decode, invert_tau
from tests.helpers import COMPLEX, assert_same_bits, cnormal, exact

EPS = {np.float64: 2.0**-52, np.float32: 2.0**-23}
M = (0, 2, -3, 1)
TAU = 1  # the time map is piece 1, whose m = 2 and rewind rate must not enter the inversion
N = 700  # three chunks of 256, 256 and 188 samples per row


def smooth(phi, b, e=None, breaks=None):
    """Increasing and curved (tau' >= 0.4), a different scale and offset per row."""
    return (1.0 + 0.7 * b) * (phi + 0.3 * np.sin(2.0 * phi) + 0.05 * phi**3) + 0.4 * b


def rough(phi, b, e, breaks):
    """smooth, but flat on element 1, 0.5 higher from element 2 on (a jump up at breaks[2])
    and wiggling up and down on element 3, never below the value after the jump."""
    if e == 1:
        return np.full_like(phi, smooth(breaks[1], b))
    return smooth(phi, b) + (0.5 if e >= 2 else 0.0) + (0.3 * (np.sin(6.0 * phi) + 1.0) if e == 3 else 0.0)


def gap(t, breaks, b):
    """Times of row b that the rough map never takes (kept clear of its ends by 1e-3)."""
    return (t > smooth(breaks[1], b) + 1e-3) & (t < smooth(breaks[2], b) + 0.5 - 1e-3)


def make_fit(rng, dtype, tau=smooth, *, B=2, E=5, O=7, m=M):
    """breaks, coefs with piece TAU's real part interpolating tau on every element, and rates."""
    P = len(m)
    breaks = np.cumsum(np.r_[-2.0, rng.uniform(0.6, 1.4, E)])
    coefs = cnormal(rng, (B, P, E, O))
    for b in range(B):
        for e in range(E):
            a, w = breaks[e], breaks[e + 1] - breaks[e]
            coefs[b, TAU, e].real = chebyshev.chebinterpolate(
                lambda x: tau(a + (x + 1.0) * (w / 2.0), b, e, breaks), O - 1
            )
    if tau is rough:
        coefs[:, TAU, 1, 1:].real = 0.0
    return dict(
        breaks=breaks.astype(dtype),
        m=np.array(m, np.int32),
        coefs=coefs.astype(COMPLEX[dtype]),
        rates=rng.uniform(-0.4, 0.4, (B, P)).astype(dtype),
    )


def configured(dtype, fit, *, rates=True, mix=None, blocks=None):
    ev = EVALUATOR[dtype](fit["breaks"], fit["m"], 1.0)
    ev.set_coefficients(fit["coefs"])
    if rates:
        ev.set_rewind_rates(fit["rates"])
    if mix is not None:
        ev.set_mixing(mix, blocks)
    return ev


def map_values(fit, dtype, b):
    """tau_b, in the evaluator's precision, at b_0 and b_E and at the upper ends of a few of the
    1024 subintervals: times the bisection and the walk meet with equality."""
    tm = TimeMap(fit["breaks"], fit["coefs"][b, TAU], np.dtype(dtype) == np.float32)
    b_lo, b_hi = tm.breaks[0], tm.breaks[-1]
    probes = [decode(path, b_lo, b_hi, tm.half)[1] for path in (1, 100, 333, 511, 700, 1022)]
    return [float(tm.value(phi)) for phi in (b_lo, b_hi, *probes)]


def order_times(rng, t, order):
    if order == "sorted":
        return np.sort(t)  # NaN last
    if order == "decreasing":
        return np.sort(t)[::-1]  # NaN first
    if order == "shuffled":
        return rng.permutation(t)
    # Sorted runs of 40 to 200 samples: walks, then drops inside chunks.
    t = rng.permutation(t)
    cuts = np.cumsum(rng.integers(40, 200, len(t) // 40))
    return np.concatenate([np.sort(s) for s in np.split(t, cuts[cuts < len(t)])])


def times(rng, fit, dtype, order, rows, n=N):
    """(n,) times for every row or (B, n), one row per row's map: mostly inside the map's range,
    10 % beyond each end, the map's values at its ends and at probe points, repeats, a NaN and
    both infinities."""
    B = len(fit["coefs"])

    def row(values):
        lo, hi = min(values), max(values)
        special = [*values, np.nan, np.inf, -np.inf]
        body = rng.uniform(lo - 0.1 * (hi - lo), hi + 0.1 * (hi - lo), n - len(special) - 6)
        return order_times(rng, np.r_[body, body[:6], special], order).astype(dtype)

    values = [map_values(fit, dtype, b) for b in range(B)]
    if rows:
        return np.stack([row(v) for v in values])
    return row([v for vb in values for v in vb])


def timed(ev, t, warm_start=0, **kw):
    """(values, phases, non-converged samples) of one call."""
    before = ev.tau_nonconverged_count()
    values, phases = ev.evaluate_time(t, TAU, warm_start=warm_start, **kw)
    return values, phases, ev.tau_nonconverged_count() - before


ORDERS = [
    pytest.param("sorted", False, id="sorted-shared"),
    pytest.param("runs", True, id="runs-rows"),
    pytest.param("shuffled", True, id="shuffled-rows"),
    pytest.param("decreasing", False, id="decreasing-shared"),
]
MODES = [pytest.param(w, id=f"warm{w}") for w in (0, 1, 2)]


@pytest.mark.parametrize("warm_start", MODES)
@pytest.mark.parametrize(("order", "rows"), ORDERS)
def test_phases_match_oracle(order, rows, warm_start, dtype, rng):
    fit = make_fit(rng, dtype)
    t = times(rng, fit, dtype, order, rows)
    _, phases, count = timed(configured(dtype, fit), t, warm_start)
    want, want_count = invert_tau(fit["breaks"], fit["coefs"], TAU, t, warm_start, dtype)
    assert_same_bits(phases, want)
    assert count == want_count


@pytest.mark.parametrize("warm_start", MODES)
def test_rough_map_counts_each_failing_sample_once(warm_start, dtype, rng):
    # Times in the jump at breaks[2] have no phase: each of them must exhaust the cap. The flat
    # element and the wiggle (tau' = 0, tau' of either sign) may add more; the oracle says which
    # and where their phases end.
    fit = make_fit(rng, dtype, rough, O=6)
    t = times(rng, fit, dtype, "runs", True)
    ev = configured(dtype, fit, rates=False)
    _, phases, count = timed(ev, t, warm_start)
    want, want_count = invert_tau(fit["breaks"], fit["coefs"], TAU, t, warm_start, dtype)
    assert_same_bits(phases, want)
    assert count == want_count
    br = fit["breaks"].astype(np.float64)
    assert count >= sum(int(np.sum(gap(t[b], br, b))) for b in range(2)) > 40


@pytest.mark.parametrize("warm_start", MODES)
def test_linear_map_is_inverted_to_rounding(warm_start, dtype, rng):
    # tau = 3 phi - 1 is exact in a series of two terms (the higher ones are zeros).
    slope, offset = 3.0, -1.0
    fit = make_fit(rng, dtype, O=4, m=(0, 0))
    br = fit["breaks"].astype(np.float64)
    for e in range(len(br) - 1):
        fit["coefs"][:, TAU, e] = 0.0
        fit["coefs"][:, TAU, e, 0] = slope * (br[e] + br[e + 1]) / 2.0 + offset
        fit["coefs"][:, TAU, e, 1] = slope * (br[e + 1] - br[e]) / 2.0
    ev = configured(dtype, fit, rates=False)
    # With m = 0 and no rates, evaluate gives the map's own end values.
    (lo, hi), _ = ev.evaluate(fit["breaks"][[0, -1]])[:, TAU].real
    inside = rng.uniform(lo, hi, N - 6)
    t = order_times(rng, np.r_[inside, lo, hi, lo - 1.0, hi + 1.0, -np.inf, np.inf], "runs").astype(dtype)
    _, phases, count = timed(ev, t, warm_start)
    assert count == 0
    ph = phases[0].astype(np.float64)
    ends = {lo: br[0], lo - 1.0: br[0], -np.inf: br[0], hi: br[-1], hi + 1.0: br[-1], np.inf: br[-1]}
    for tk, want in ends.items():
        assert np.all(ph[t == np.array(tk, dtype)] == want), tk
    t64 = t.astype(np.float64)
    mid = (t64 > lo) & (t64 < hi)
    err = np.abs(slope * ph[mid] + offset - t64[mid])
    assert np.all(err <= 8 * EPS[dtype] * (slope * (np.abs(ph[mid]) + 1.0) + np.abs(t64[mid]) + abs(offset)))
    assert_same_bits(phases[1], phases[0])  # both rows carry the same map


def test_values_are_evaluate_at_the_phases(dtype, rng):
    fit = make_fit(rng, dtype)
    ev = configured(dtype, fit)
    t = times(rng, fit, dtype, "shuffled", True, n=300)
    values, phases = ev.evaluate_time(t, TAU)
    assert values.dtype == COMPLEX[dtype] and values.shape == (2, len(M), 300)
    assert_same_bits(values, ev.evaluate(phases))
    for out_lo in range(len(M) + 1):
        for want_phi in (True, False):
            part, ph = ev.evaluate_time(t, TAU, want_phi=want_phi, out_lo=out_lo)
            assert_same_bits(part, values[:, out_lo:])
            if want_phi:
                assert_same_bits(ph, phases)
            else:
                assert ph is None

    # One shared row is the same row repeated for every batch row.
    shared = t[0]
    values, phases = ev.evaluate_time(shared, TAU, warm_start=2)
    tiled_values, tiled_phases = ev.evaluate_time(np.tile(shared, (2, 1)), TAU, warm_start=2)
    assert_same_bits(values, tiled_values)
    assert_same_bits(phases, tiled_phases)


def test_mixed_values_are_evaluate_at_the_phases(dtype, rng):
    fit = make_fit(rng, dtype)
    blocks = np.array([[3, 0, -1], [1, 2, 3]], np.int32)  # the time map's piece is mixed too
    mix = cnormal(rng, (2, 2, 3, 3), COMPLEX[dtype])
    ev = configured(dtype, fit, mix=mix, blocks=blocks)
    plain = configured(dtype, fit)
    t = times(rng, fit, dtype, "runs", True, n=300)
    for warm_start in (0, 1):
        values, phases = ev.evaluate_time(t, TAU, warm_start=warm_start)
        assert_same_bits(values, ev.evaluate(phases))
        _, plain_phases = plain.evaluate_time(t, TAU, warm_start=warm_start)
        assert_same_bits(phases, plain_phases)


def test_batch_mode_ignores_order_and_chunks(dtype, rng):
    fit = make_fit(rng, dtype)
    ev = configured(dtype, fit)
    t = times(rng, fit, dtype, "sorted", False)[:-1]  # a NaN takes the bracket of its predecessor
    _, want, count = timed(ev, t)
    perm = rng.permutation(len(t))
    for order in (perm, perm[::-1]):
        _, phases, n = timed(ev, t[order])
        assert_same_bits(phases[:, np.argsort(order)], want)
        assert n == count
    # 100 samples ahead move every chunk boundary.
    _, head, n_head = timed(ev, t[perm[:100]])
    _, phases, n = timed(ev, np.r_[t[perm[:100]], t])
    assert_same_bits(phases, np.concatenate([head, want], axis=1))
    assert n == n_head + count


def test_sequential_modes_agree_on_non_decreasing_times(dtype, rng):
    fit = make_fit(rng, dtype)
    ev = configured(dtype, fit)
    t = times(rng, fit, dtype, "sorted", True)[:, :-1]  # drop the NaN: sorted rows end with it
    _, one, n1 = timed(ev, t, 1)
    _, two, n2 = timed(ev, t, 2)
    assert_same_bits(one, two)
    assert n1 == n2


@pytest.mark.parametrize("warm_start", MODES)
def test_nan_is_counted_once_and_infinities_clamp(warm_start, dtype, rng):
    fit = make_fit(rng, dtype)
    ev = configured(dtype, fit)
    br = fit["breaks"]
    ev.reset_tau_nonconverged_count()
    # No bracket is kept: every halving takes the lower half, into the first of 1024 subintervals.
    _, phases = ev.evaluate_time(np.array([np.nan, np.inf, -np.inf], dtype), TAU, warm_start=warm_start)
    assert ev.tau_nonconverged_count() == 2  # the NaN, once per batch row
    first = decode(0, br[0], br[-1], dtype(0.5))
    assert np.all((br[0] <= phases[:, 0]) & (phases[:, 0] <= first[1]))
    assert_same_bits(phases[:, 1:], np.tile(br[[-1, 0]], (2, 1)))
    t = np.array([[0.5, np.nan, np.inf], [-np.inf, 0.5, 0.7]], dtype)
    ev.evaluate_time(t, TAU, warm_start=warm_start)
    assert ev.tau_nonconverged_count() == 3
    ev.reset_tau_nonconverged_count()
    assert ev.tau_nonconverged_count() == 0
    ev.evaluate_time(t, TAU, warm_start=warm_start)
    assert ev.tau_nonconverged_count() == 1


@pytest.mark.parametrize("shape", [(0,), (2, 0)], ids=["shared", "rows"])
def test_no_samples(shape, dtype, rng):
    ev = configured(dtype, make_fit(rng, dtype))
    ev.evaluate_time(np.array([np.nan], dtype), TAU)
    for out_lo in (0, 1):
        values, phases = ev.evaluate_time(np.zeros(shape, dtype), TAU, out_lo=out_lo)
        assert values.shape == (2, len(M) - out_lo, 0) and values.dtype == COMPLEX[dtype]
        assert phases.shape == (2, 0) and phases.dtype == dtype
    assert ev.tau_nonconverged_count() == 2


def test_thread_count_changes_no_bit(dtype, rng, across_threads):
    # 2 rows of 3000 samples (12 chunks): two items of 6 chunks per row at 1 thread, one chunk per item at 8.
    fit = make_fit(rng, dtype, rough)
    fit["t"] = times(rng, fit, dtype, "runs", True, n=3000)
    out = across_threads(
        f"""
        ev = dz.{EVALUATOR[dtype].__name__}(inp["breaks"], inp["m"], 1.0)
        ev.set_coefficients(inp["coefs"])
        ev.set_rewind_rates(inp["rates"])
        for w in (0, 1, 2):
            ev.reset_tau_nonconverged_count()
            out[f"values{{w}}"], out[f"phases{{w}}"] = ev.evaluate_time(inp["t"], {TAU}, warm_start=w)
            out[f"count{{w}}"] = ev.tau_nonconverged_count()
        """,
        **fit,
    )
    ev = configured(dtype, fit)
    for w in (0, 1, 2):
        values, phases, count = timed(ev, fit["t"], w)
        assert_same_bits(out[f"values{w}"], values)
        assert_same_bits(out[f"phases{w}"], phases)
        assert out[f"count{w}"] == count > 0


def kit(dtype, *, B=2, mixing=False):
    ev = EVALUATOR[dtype](np.array([-1.0, 0.0, 1.0], dtype), np.array([0, 1, -2], np.int32), 1.0)
    if B is not None:
        ev.set_coefficients(np.zeros((B, 3, 2, 2), COMPLEX[dtype]))
    if mixing:
        ev.set_mixing(np.zeros((B, 1, 2, 2), COMPLEX[dtype]), np.array([[0, 1]], np.int32))
    return ev


MIXING = "out_lo != 0 is not supported with SWSpH mixing uploaded (set_mixing): mixing blocks index absolute pieces"
BAD_T = np.zeros((2, 2, 2))
# (id, evaluator options, arguments, exception, message); a call that breaks several rules
# reports the first check.
ERRORS = [
    ("never-set", dict(B=None), (BAD_T, 3, True, 9), RuntimeError, "set_coefficients first"),
    ("empty-batch", dict(B=0), (np.zeros(4), 0), RuntimeError, "set_coefficients first"),
    ("tau-piece-P", {}, (BAD_T, 3, True, 9), ValueError, "tau_piece out of range"),
    ("tau-piece-negative", {}, (np.zeros(4), -1), ValueError, "tau_piece out of range"),
    ("out-lo-above-P", dict(mixing=True), (BAD_T, 0, True, 4), ValueError, "out_lo out of range"),
    ("out-lo-negative", {}, (np.zeros(4), 0, True, -1), ValueError, "out_lo out of range"),
    ("out-lo-mixing", dict(mixing=True), (BAD_T, 2, False, 1), ValueError, MIXING),
    ("t-3d", {}, (BAD_T, 0), ValueError, "t must be (N,) or (B, N)"),
    ("t-rows", {}, (np.zeros((3, 4)), 0), ValueError, "t must be (N,) or (B, N)"),
    ("t-one-row", {}, (np.zeros((1, 4)), 0), ValueError, "t must be (N,) or (B, N)"),
    ("t-scalar", {}, (np.zeros(()), 0), ValueError, "t must be (N,) or (B, N)"),
    ("tau-piece-float", {}, (np.zeros(4), 1.0), TypeError, None),
]


@pytest.mark.parametrize(("opts", "args", "exc", "msg"), [pytest.param(*c[1:], id=c[0]) for c in ERRORS])
def test_errors(opts, args, exc, msg, dtype):
    ev = kit(dtype, **opts)
    with pytest.raises(exc, match=exact(msg) if msg else None):
        ev.evaluate_time(*args)


@pytest.mark.parametrize("warm_start", [0, 1], ids=["batch", "sequential"])
def test_many_short_rows_are_each_rows_own_call(warm_start, dtype, rng):
    # 20000 rows of 5 times (the two fitted rows in turn), far more rows than the team deals
    # pieces: each row has the phases and values of the one-row evaluator of that row.
    fit = make_fit(rng, dtype)
    B, n = 20_000, 5
    coefs, rates = np.tile(fit["coefs"], (B // 2, 1, 1, 1)), np.tile(fit["rates"], (B // 2, 1))
    lo, hi = (np.array([smooth(fit["breaks"][i], b % 2) for b in range(B)]) for i in (0, -1))
    t = (lo[:, None] + (hi - lo)[:, None] * rng.uniform(-0.05, 1.05, (B, n))).astype(dtype)
    ev = configured(dtype, dict(fit, coefs=coefs, rates=rates))
    values, phases, failed = timed(ev, t, warm_start)
    inside = (phases > fit["breaks"][0]) & (phases < fit["breaks"][-1])
    assert failed == 0 and inside.mean() > 0.8
    for b in (0, 1, 9_999, B - 1):
        one = configured(dtype, dict(fit, coefs=coefs[b : b + 1], rates=rates[b : b + 1]))
        got = timed(one, t[b : b + 1], warm_start)
        assert_same_bits(values[b : b + 1], got[0])
        assert_same_bits(phases[b : b + 1], got[1])
