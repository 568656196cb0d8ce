"""Parameter gradients of the batch evaluator: BatchEvaluator64/32.evaluate_grad and evaluate_time_grad."""

import numpy as np
import pytest
from numpy.polynomial import chebyshev

from tests.evaluator.fits import EVALUATOR
from tests.helpers import COMPLEX, assert_same_bits, cnormal, exact

M = (3, 0, -17, 16, -1)  # |m| 16 from the power table, 17 by repeated multiplication
TAU = 1  # the time-map piece; m = 0 there


def time_map(phi, b):
    """Row b's time map: a cubic whose slope 1.5 + 0.4·phi + 0.15·phi² never vanishes, scaled per row."""
    return (1.0 + 0.5 * b) * (1.5 * phi + 0.2 * phi**2 + 0.05 * phi**3) + 0.3 * b


def make_fit(dtype, rng, *, B=2, m=M, tau=TAU, sign=1.0, D=3, E=4, O=6):
    """Random complex fits whose piece tau has the time map as its real part (exact for O >= 4)."""
    P = len(m)
    ctype = COMPLEX[dtype]
    breaks = np.cumsum(np.r_[-1.5, rng.uniform(0.6, 1.2, E)])
    coefs = cnormal(rng, (B, P, E, O))
    for b in range(B):
        for e in range(E):
            a, w = breaks[e], breaks[e + 1] - breaks[e]
            c = chebyshev.chebinterpolate(lambda x: time_map(a + (x + 1.0) * 0.5 * w, b), 3)[:O]
            coefs.real[b, tau, e] = np.r_[c, np.zeros(O - len(c))]
    gcoefs = cnormal(rng, (B, D * P, E, O))
    return dict(
        breaks=breaks.astype(dtype),
        m=np.array(m, np.int32),
        sign=sign,
        tau=tau,
        D=D,
        coefs=coefs.astype(ctype),
        gcoefs=gcoefs.astype(ctype),
    )


def configured(dtype, fit, gradients=True):
    ev = EVALUATOR[dtype](fit["breaks"], fit["m"], fit["sign"])
    ev.set_coefficients(fit["coefs"])
    if gradients:
        ev.set_gradient_coefficients(fit["gcoefs"])
    return ev


def phase_rows(rng, fit, n_sweep=60):
    """Per row: a sorted sweep past both ends, then the breaks themselves, far and non-finite phases, shuffled."""
    breaks = fit["breaks"].astype(np.float64)
    lo, hi = breaks[0], breaks[-1]
    special = [*breaks, lo - 2.0, hi + 1.5, np.nan, np.inf, -np.inf]
    rows = [
        np.r_[
            np.linspace(lo - 0.5, hi + 0.5, n_sweep),
            rng.permutation(np.r_[special, rng.uniform(lo - 1.0, hi + 1.0, 20)]),
        ]
        for _ in range(len(fit["coefs"]))
    ]
    return np.stack(rows).astype(fit["breaks"].dtype)


def time_rows(rng, fit, n_free=24, extras=True):
    """Per row: times of phases well inside the elements, shuffled, then two times below the time map and
    one above it; with extras, also a NaN time (never converges) and a decreasing run.

    Returns t (B, N) and the column masks of the times below and above the map."""
    breaks = fit["breaks"].astype(np.float64)
    E = len(breaks) - 1
    rows = []
    for b in range(len(fit["coefs"])):
        e = rng.integers(E, size=n_free)
        phi = breaks[e] + rng.uniform(0.05, 0.95, n_free) * (breaks[e + 1] - breaks[e])
        lo, hi = time_map(breaks[0], b), time_map(breaks[-1], b)
        row = [rng.permutation(time_map(phi, b)), [lo - 0.5, lo - 2.0, hi + 0.4]]
        if extras:
            row.append([np.nan, *np.linspace(hi - 0.1, lo + 0.1, 7)])
        rows.append(np.concatenate(row))
    t = np.stack(rows).astype(fit["breaks"].dtype)
    cols = np.arange(t.shape[1])
    return t, np.isin(cols, [n_free, n_free + 1]), cols == n_free + 2


def assert_same_pieces(got, want, m):
    """Bitwise for pieces with m != 0; a piece with m = 0 goes through the product with 1 + 0i in one of the
    two, so there it may differ in the sign of a zero, and only finite values are compared."""
    rotated = np.asarray(m) != 0
    assert_same_bits(got[:, rotated], want[:, rotated])
    g, w = got[:, ~rotated], want[:, ~rotated]
    finite = np.isfinite(w.real) & np.isfinite(w.imag)
    np.testing.assert_array_equal(g[finite], w[finite])


@pytest.mark.parametrize("D", [1, 8])
def test_gradients_are_the_values_of_the_direction_slices(D, dtype, rng):
    fit = make_fit(dtype, rng, D=D)
    phi = phase_rows(rng, fit)
    B, P = len(fit["coefs"]), len(fit["m"])
    values, grads = configured(dtype, fit).evaluate_grad(phi)
    assert values.dtype == grads.dtype == COMPLEX[dtype]
    assert (values.shape, grads.shape) == ((B, P, phi.shape[1]), (B, D, P, phi.shape[1]))

    plain = configured(dtype, fit, gradients=False)
    assert_same_pieces(values, plain.evaluate(phi), fit["m"])
    for d in range(D):
        plain.set_coefficients(fit["gcoefs"][:, d * P : (d + 1) * P])
        assert_same_pieces(grads[:, d], plain.evaluate(phi), fit["m"])


def test_rates_and_mixing_are_ignored(dtype, rng):
    fit = make_fit(dtype, rng)
    phi = phase_rows(rng, fit)
    t, _, _ = time_rows(rng, fit)
    B, P = len(fit["coefs"]), len(fit["m"])
    clean = configured(dtype, fit)
    loaded = configured(dtype, fit)
    loaded.set_rewind_rates(rng.uniform(-0.5, 0.5, (B, P)).astype(dtype))
    mix = cnormal(rng, (B, 2, 2, 2))
    loaded.set_mixing(mix.astype(COMPLEX[dtype]), np.array([[0, 2], [1, 4]], np.int32))
    assert not np.array_equal(loaded.evaluate(phi[:, :10]), clean.evaluate(phi[:, :10]))  # the uploads apply

    for got, want in zip(loaded.evaluate_grad(phi), clean.evaluate_grad(phi), strict=True):
        assert_same_bits(got, want)
    for got, want in zip(loaded.evaluate_time_grad(t, TAU), clean.evaluate_time_grad(t, TAU), strict=True):
        assert_same_bits(got, want)


@pytest.mark.parametrize("warm_start", [0, 1])
def test_time_grad_inverts_like_evaluate_time(warm_start, dtype, rng):
    fit = make_fit(dtype, rng)
    t, _, _ = time_rows(rng, fit)
    ev = configured(dtype, fit)
    _, phi_time = ev.evaluate_time(t, TAU, True, 0, warm_start)
    counted = ev.tau_nonconverged_count()
    assert counted >= len(t)  # the NaN time of every row
    values, grads, phi = ev.evaluate_time_grad(t, TAU, warm_start)
    assert ev.tau_nonconverged_count() == 2 * counted
    assert_same_bits(phi, phi_time)
    assert grads.shape == (len(t), fit["D"], len(fit["m"]), t.shape[1])
    assert_same_bits(values, ev.evaluate_grad(phi)[0])


def test_real_time_map_gradient_vanishes(dtype, rng):
    # The time is held: tau(phi(theta)) = t, so the real part of the m = 0 time-map piece does not move,
    # at clamped samples too. Its fixed-phase gradient g cancels against sigma * tau' within rounding.
    fit = make_fit(dtype, rng)
    t, _, _ = time_rows(rng, fit)
    ev = configured(dtype, fit)
    _, grads, phi = ev.evaluate_time_grad(t, TAU)
    g = ev.evaluate_grad(phi)[1][:, :, TAU].real
    assert np.all(np.abs(g) > 0)
    assert np.all(np.abs(grads[:, :, TAU].real) <= 4 * np.finfo(dtype).eps * np.abs(g))


def sigma_term(fit, d, at_end):
    """sigma_d * K * F of every (row, piece) at phase breaks[0] (or breaks[-1]), by numpy's Chebyshev series."""
    breaks = fit["breaks"]
    m, sign, tau = fit["m"], fit["sign"], fit["tau"]
    P = len(m)
    e, x = (len(breaks) - 2, 1.0) if at_end else (0, -1.0)
    phi = breaks[e + 1] if at_end else breaks[e]
    c = np.moveaxis(fit["coefs"][:, :, e], -1, 0)  # (O, B, P)
    value = chebyshev.chebval(x, c)
    slope = chebyshev.chebval(x, chebyshev.chebder(c)) * 2.0 / (breaks[e + 1] - breaks[e])
    g = chebyshev.chebval(x, np.moveaxis(fit["gcoefs"][:, d * P + tau, e], -1, 0)).real
    sigma = -g / slope[:, tau].real
    k = slope + 1j * m * sign * value
    return sigma[:, None] * k * np.exp(1j * m * sign * phi)


FD_CASES = [
    pytest.param(dict(), id="m0-time-map"),
    pytest.param(dict(m=(2, -1, 0), tau=0, sign=-0.5, D=8), id="rotated-time-map-D8"),
]


@pytest.mark.parametrize("case", FD_CASES)
def test_time_grad_is_the_derivative_at_fixed_time(case, rng):
    fit = make_fit(np.float64, rng, **case)
    t, low, high = time_rows(rng, fit, extras=False)
    free = ~(low | high)
    breaks, P, tau = fit["breaks"], len(fit["m"]), fit["tau"]
    ev = configured(np.float64, fit)
    _, grads, phi = ev.evaluate_time_grad(t, tau)
    assert np.all(phi[:, low] == breaks[0]) and np.all(phi[:, high] == breaks[-1])
    held = ev.evaluate_grad(phi)[1]  # G·F: the derivative with the phase held

    moved = configured(np.float64, fit, gradients=False)
    for d in range(fit["D"]):
        direction = fit["gcoefs"][:, d * P : (d + 1) * P]
        h = 1e-6 * np.abs(fit["coefs"]).max() / np.abs(direction).max()
        side = []
        for s in (h, -h):
            moved.set_coefficients(fit["coefs"] + s * direction)
            side.append(moved.evaluate_time(t, tau)[0])
        fd = (side[0] - side[1]) / (2 * h)
        got = grads[:, d]
        # Inside the map the phase moves with the parameters, and the sigma term is a sizeable part.
        scale = np.abs(got[..., free]).max()
        np.testing.assert_allclose(got[..., free], fd[..., free], rtol=1e-6, atol=1e-6 * scale)
        assert np.abs(got - held[:, d])[..., free].max() > 0.1 * scale
        # A clamped phase stays at the boundary: the finite difference sees G·F alone, while the kernel
        # still adds sigma·K·F of the boundary.
        for cols, at_end in ((low, False), (high, True)):
            scale = np.abs(got[..., cols]).max()
            np.testing.assert_allclose(fd[..., cols], held[:, d][..., cols], rtol=1e-6, atol=1e-6 * scale)
            term = sigma_term(fit, d, at_end)
            assert np.abs(term).max() > 0.1 * scale
            np.testing.assert_allclose(
                (got - held[:, d])[..., cols],
                np.repeat(term[..., None], cols.sum(), axis=-1),
                rtol=1e-9,
                atol=1e-12 * scale,
            )


def test_flat_time_map_gives_non_finite_gradients(dtype, rng):
    fit = make_fit(dtype, rng, O=1)
    E = len(fit["breaks"]) - 1
    fit["coefs"].real[:, TAU, :, 0] = np.arange(E)  # one constant time per element: slope 0 everywhere
    t = np.tile(np.linspace(-1.0, E, 23), (len(fit["coefs"]), 1)).astype(dtype)
    values, grads, phi = configured(dtype, fit).evaluate_time_grad(t, TAU)
    assert np.all(np.isfinite(phi))
    assert np.all(np.isfinite(values.real) & np.isfinite(values.imag))
    assert not np.any(np.isfinite(grads.real) & np.isfinite(grads.imag))


def test_shared_samples_equal_repeated_rows(dtype, rng):
    fit = make_fit(dtype, rng, B=3)
    ev = configured(dtype, fit)
    phi = phase_rows(rng, fit)[0]
    t = time_rows(rng, fit)[0][0]
    for got, want in zip(ev.evaluate_grad(phi), ev.evaluate_grad(np.tile(phi, (3, 1))), strict=True):
        assert_same_bits(got, want)
    for warm_start in (0, 1):
        shared = ev.evaluate_time_grad(t, TAU, warm_start)
        for got, want in zip(shared, ev.evaluate_time_grad(np.tile(t, (3, 1)), TAU, warm_start), strict=True):
            assert_same_bits(got, want)


def test_no_samples(dtype, rng):
    fit = make_fit(dtype, rng, B=2, D=2)
    ev = configured(dtype, fit)
    P = len(fit["m"])
    for phi in (np.empty(0, dtype), np.empty((2, 0), dtype)):
        assert [a.shape for a in ev.evaluate_grad(phi)] == [(2, P, 0), (2, 2, P, 0)]
    for warm_start in (0, 1):
        out = ev.evaluate_time_grad(np.empty((2, 0), dtype), TAU, warm_start)
        assert [a.shape for a in out] == [(2, P, 0), (2, 2, P, 0), (2, 0)]
    assert ev.tau_nonconverged_count() == 0


def test_thread_count_changes_no_bit(dtype, rng, across_threads):
    # Two rows of about 3000 samples: 12 chunks per row at 8 threads, 2 at 1 thread.
    fit = make_fit(dtype, rng)
    phi = np.concatenate([phase_rows(rng, fit, n_sweep=2000), phase_rows(rng, fit, n_sweep=900)], axis=1)
    t = np.concatenate([time_rows(rng, fit, n_free=2900)[0], time_rows(rng, fit)[0]], axis=1)
    out = across_threads(
        f"""
        ev = dz.{EVALUATOR[dtype].__name__}(inp["breaks"], inp["m"], float(inp["sign"]))
        ev.set_coefficients(inp["coefs"])
        ev.set_gradient_coefficients(inp["gcoefs"])
        out["val"], out["grad"] = ev.evaluate_grad(inp["phi"])
        for w in (0, 1):
            out[f"tval{{w}}"], out[f"tgrad{{w}}"], out[f"tphi{{w}}"] = ev.evaluate_time_grad(inp["t"], {TAU}, w)
        out["count"] = ev.tau_nonconverged_count()
        """,
        phi=phi,
        t=t,
        **{k: fit[k] for k in ("breaks", "m", "sign", "coefs", "gcoefs")},
    )
    assert int(out["count"]) >= 2 * len(t)  # the NaN times, in both modes
    assert sorted(out) == ["count", "grad", "tgrad0", "tgrad1", "tphi0", "tphi1", "tval0", "tval1", "val"]


B, P, E, O, N = 2, 3, 2, 2, 5
FIRST = exact("set_coefficients first")
GFIRST = exact("set_gradient_coefficients first")
TAU_RANGE = exact("tau_piece out of range")
PHI = exact("phi must be (N,) or (B, N)")
TIMES = exact("t must be (N,) or (B, N)")


def evaluator(dt, *, batch=B, D=None, recoefs=False):
    """A zero fit over breaks (-1, 0, 1) and m (0, 1, -2); D directions when given; recoefs uploads the
    coefficients again after the gradient coefficients."""
    ev = EVALUATOR[dt](np.array([-1.0, 0.0, 1.0], dt), np.array([0, 1, -2], np.int32), 1.0)
    if batch is not None:
        ev.set_coefficients(np.zeros((batch, P, E, O), COMPLEX[dt]))
    if D is not None:
        ev.set_gradient_coefficients(np.zeros((batch, D * P, E, O), COMPLEX[dt]))
    if recoefs:
        ev.set_coefficients(np.zeros((batch, P, E, O), COMPLEX[dt]))
    return ev


BAD_SHAPES = [("3d", (N, 1, 1)), ("scalar", ()), ("one-row", (1, N)), ("extra-row", (B + 1, N))]

# (id, evaluator keywords, call, exception, message); each call breaks every later rule too where it can,
# so the message names the first check.
GRAD_ERRORS = [
    ("grad-first", dict(batch=None), lambda ev, r: ev.evaluate_grad(r(2, 2, 2)), RuntimeError, FIRST),
    ("time-grad-first", dict(batch=None), lambda ev, r: ev.evaluate_time_grad(r(2, 2, 2), -1), RuntimeError, FIRST),
    ("grad-empty-batch", dict(batch=0), lambda ev, r: ev.evaluate_grad(r(N)), RuntimeError, FIRST),
    ("time-grad-empty-batch", dict(batch=0), lambda ev, r: ev.evaluate_time_grad(r(N), 0), RuntimeError, FIRST),
    ("grad-no-directions", dict(), lambda ev, r: ev.evaluate_grad(r(2, 2, 2)), RuntimeError, GFIRST),
    ("time-grad-no-directions", dict(), lambda ev, r: ev.evaluate_time_grad(r(2, 2, 2), P), RuntimeError, GFIRST),
    ("grad-zero-directions", dict(D=0), lambda ev, r: ev.evaluate_grad(r(N)), RuntimeError, GFIRST),
    ("grad-after-new-coefs", dict(D=2, recoefs=True), lambda ev, r: ev.evaluate_grad(r(N)), RuntimeError, GFIRST),
    (
        "time-grad-after-new-coefs",
        dict(D=2, recoefs=True),
        lambda ev, r: ev.evaluate_time_grad(r(N), 0),
        RuntimeError,
        GFIRST,
    ),
    ("tau-piece-P", dict(D=1), lambda ev, r: ev.evaluate_time_grad(r(2, 2, 2), P), ValueError, TAU_RANGE),
    ("tau-piece-negative", dict(D=1), lambda ev, r: ev.evaluate_time_grad(r(N), -1), ValueError, TAU_RANGE),
    *[
        (f"phi-{name}", dict(D=1), lambda ev, r, s=shape: ev.evaluate_grad(r(*s)), ValueError, PHI)
        for name, shape in BAD_SHAPES
    ],
    *[
        (f"t-{name}", dict(D=1), lambda ev, r, s=shape: ev.evaluate_time_grad(r(*s), P - 1), ValueError, TIMES)
        for name, shape in BAD_SHAPES
    ],
]


@pytest.mark.parametrize(
    ("dt", "setup", "call", "exc", "pattern"),
    [
        pytest.param(dt, setup, call, exc, pattern, id=f"{name}-{dname}")
        for name, setup, call, exc, pattern in GRAD_ERRORS
        for dt, dname in ((np.float64, "64"), (np.float32, "32"))
    ],
)
def test_errors(dt, setup, call, exc, pattern):
    ev = evaluator(dt, **setup)
    with pytest.raises(exc, match=pattern):
        call(ev, lambda *shape: np.zeros(shape, dt))
