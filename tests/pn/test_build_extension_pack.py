"""build_extension_pack and quadrature_grid_size_probe.

Fixtures are fits of the module's own 4PN arm (conftest `pn_fit`), on which the continuation
should join seamlessly.  The pack is checked three ways: bit for bit against pure-Python
transcriptions where the builder's arithmetic is short (edge frequency, anchors, knots, the fit
side of the time map and content), to rounding against the NumPy builder of the oracle module
everywhere, and through invariants of a seamless join.
"""

import bisect
import math

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.helpers import ADDRESS_LIMIT, assert_same_bits, exact
from tests.pn import oracle_build_extension_pack as oracle
from tests.pn.pack_cases import c, f22_edge_of, i32, omega_edge_of, r

ARRAYS = ("breaks", "tau_coefs", "J_coefs", "mode_coefs", "l", "m", "weight_index")
THETA = (2.0, 0.3, -0.2)
REPORT_KEYS = [
    "Phi_start",
    "Phi_edge",
    "Phi_anchor",
    "anchor",
    "x_anchor",
    "J_anchor",
    "orbits_added",
    "t_added",
    "f22_start",
    "f22_edge",
    "dt_edge",
    "roll_orbits",
    "n_x",
    "modes",
]


def args_of(fit):
    return [fit[k] for k in ARRAYS]


def build(fit, theta=THETA, f_low=None, orbits=5, **options):
    """build_extension_pack on a fit; f_low defaults to `orbits` orbits below the fit."""
    if f_low is None:
        f_low = oracle.f_low_for_orbits(orbits, *theta)
    return dz.build_extension_pack(*args_of(fit), *theta, f_low, **options)


# ---- quadrature_grid_size_probe ----

PROBE = [
    pytest.param((1.0, 0.0, 0.0, 0.01, 0.2, 6000, 1e-2), 1529, id="example-1529"),
    pytest.param((1.0, 0.0, 0.0, 0.05, 0.1, 6000, 1e-3), 256, id="floor-256"),
    pytest.param((4.0, 0.0, 0.0, 0.05, 0.1, 6000, 1e-3), 263, id="q4-263"),
    pytest.param((1.0, 0.0, 0.0, 0.01, 0.2, 6000, 1e-6), 6000, id="reaches-cap"),
    pytest.param((1.0, 0.0, 0.0, 0.01, 0.2, 6000, 0.0), 6000, id="err-0"),
    pytest.param((1.0, 0.0, 0.0, 0.01, 0.2, 6000, -1e-3), 6000, id="err-negative"),
    pytest.param((1.0, 0.0, 0.0, 0.1, 0.05, 6000, 1e-3), 6000, id="x_hi-below-x_lo"),
    pytest.param((1.0, 0.0, 0.0, 0.1, 0.1, 6000, 1e-3), 6000, id="x_hi-equals-x_lo"),
    pytest.param((1.0, 0.0, 0.0, 0.0, 0.2, 6000, 1e-3), 6000, id="x_lo-0"),
    # The orbit count is NaN: it must not be floored to one orbit (which would give 256).
    pytest.param((1.0, 0.0, 0.0, -0.01, -0.2, 6000, 1e-2), 6000, id="both-negative"),
    pytest.param((1.0, 0.5, -0.5, 0.01, 0.2, 100, 1e-2), 100, id="cap-below-256"),
    pytest.param((1.0, 0.0, 0.0, 0.05, 0.1, 100, 1e-3), 100, id="cap-below-floor"),
    pytest.param((3.0, 0.2, 0.1, 0.02, 0.3, 8000, 1e-4), None, id="oracle-only"),
    pytest.param((0.25, 0.0, 0.9, 0.004, 0.25, 2**31 - 1, 1e-9), None, id="large-cap"),
]


@pytest.mark.parametrize(("args", "want"), PROBE)
def test_quadrature_grid_size_probe(args, want):
    got = dz.quadrature_grid_size_probe(*args)
    assert type(got) is int
    assert got == oracle.quadrature_grid_size(*args)
    if want is not None:
        assert got == want


def test_probe_defaults():
    assert dz.quadrature_grid_size_probe(1.0, 0.0, 0.0, 0.01, 0.2) == oracle.quadrature_grid_size(
        1.0, 0.0, 0.0, 0.01, 0.2, 6000, 1e-6
    )


# ---- the pack against its oracles ----


def block_error(got, want, widths):
    """Largest difference of two coefficient blocks (..., 4, P), each row r weighted by the piece
    width to the power 3 - r (its contribution inside the piece), over the largest |c0|."""
    weights = np.stack([widths**3, widths**2, widths, np.ones_like(widths)])
    return float(np.max(np.abs(got - want) * weights) / np.max(np.abs(want[..., 3, :])))


def assert_close_to_numpy(pack, ref, rtol=1e-9):
    """The pack agrees with the NumPy builder to rounding."""
    assert pack["t_knots"].shape == ref["t_knots"].shape
    scale_t = np.abs(ref["t_knots"]).max()
    np.testing.assert_allclose(pack["t_knots"], ref["t_knots"], rtol=0, atol=rtol * scale_t)
    np.testing.assert_allclose(pack["phi_knots"], ref["phi_knots"], rtol=0, atol=rtol * np.abs(ref["phi_knots"]).max())
    assert block_error(pack["phi_c"], ref["phi_c"], np.diff(ref["t_knots"])) < rtol
    if pack["mode_c"].shape[0]:
        assert block_error(pack["mode_c"], ref["mode_c"], np.diff(ref["phi_knots"])) < rtol
    got, want = pack["report"], ref["report"]
    assert list(got) == list(want)
    for key in ("Phi_start", "x_anchor", "J_anchor", "orbits_added", "t_added", "f22_start", "f22_edge"):
        assert got[key] == pytest.approx(want[key], rel=rtol, abs=0), key
    for key in ("Phi_edge", "Phi_anchor", "anchor", "roll_orbits", "n_x"):
        assert got[key] == want[key], key
    assert got["dt_edge"] == pytest.approx(want["dt_edge"], rel=0, abs=rtol * scale_t)
    assert list(got["modes"]) == list(want["modes"])
    for key, mode in got["modes"].items():
        assert list(mode) == ["edge_step_rel", "R_edge"]
        assert mode["edge_step_rel"] == pytest.approx(want["modes"][key]["edge_step_rel"], rel=0, abs=rtol)
        assert mode["R_edge"] == pytest.approx(want["modes"][key]["R_edge"], rel=0, abs=rtol)


SOURCES = [
    pytest.param((2.0, 0.3, -0.2), dict(), id="q2-J-action"),
    pytest.param((2.0, 0.3, -0.2), dict(seam_anchor_omega=True), id="q2-seam"),
    pytest.param((1.0, 0.0, 0.0), dict(n_per_orbit=100), id="q1-nonspinning"),
    pytest.param((6.0, -0.7, 0.4), dict(anchor_orbits=1.5, roll_orbits=2.5), id="q6-options"),
    pytest.param((3.0, 0.5, 0.5), dict(n_x_rule=True, n_x_err_target=1e-7), id="q3-n_x_rule"),
]


@pytest.mark.parametrize(("theta", "options"), SOURCES)
def test_pack_matches_the_numpy_builder(pn_fit, theta, options):
    fit = pn_fit(*theta)
    f_low = oracle.f_low_for_orbits(5, *theta)
    options = dict(dict(n_per_orbit=64), **options)
    pack = dz.build_extension_pack(*args_of(fit), *theta, f_low, **options)
    status, ref = oracle.build_pack(*args_of(fit), *theta, f_low, **options)
    assert status == 0
    assert_close_to_numpy(pack, ref)


@pytest.mark.parametrize("ratio_powerlaw", [False, True], ids=["ramp", "powerlaw"])
def test_ratio_powerlaw(pn_fit, ratio_powerlaw):
    # Modes of PN times (1 + 2 v^3): |fit/PN| - 1 = 2 v^3, an exponent of 3.
    fit = pn_fit(*THETA, ratio=True)
    f_low = oracle.f_low_for_orbits(5, *THETA)
    pack = build(fit, f_low=f_low, n_per_orbit=64, ratio_powerlaw=ratio_powerlaw)
    status, ref = oracle.build_pack(*args_of(fit), *THETA, f_low, n_per_orbit=64, ratio_powerlaw=ratio_powerlaw)
    assert status == 0
    if ratio_powerlaw:
        np.testing.assert_allclose(ref["powers"], 3.0, rtol=1e-6)
    else:
        assert np.all(ref["powers"] == -1.0)
    assert_close_to_numpy(pack, ref)
    for mode in pack["report"]["modes"].values():
        assert mode["R_edge"][0] > 1.02 and abs(mode["R_edge"][1]) < 1e-9


def test_power_law_needs_a_ratio_to_fit(pn_fit):
    # Fits equal to the PN weights leave |fit/PN| - 1 at rounding noise: no exponent is accepted
    # and every mode keeps the cosine ramp.
    fit = pn_fit(*THETA)
    ramp, power = (build(fit, n_per_orbit=32, ratio_powerlaw=p) for p in (False, True))
    for key in ("t_knots", "phi_knots", "phi_c", "mode_c"):
        assert_same_bits(power[key], ramp[key])


@pytest.mark.parametrize("n_per_orbit", [1, 0, -5])
def test_at_least_64_knots(pn_fit, n_per_orbit):
    fit = pn_fit(*THETA)
    pack = build(fit, n_per_orbit=n_per_orbit)
    start, end = pack["report"]["Phi_start"], float(fit["breaks"][-1])
    assert_same_bits(pack["phi_knots"], np.array(oracle.linspace(start, end, 64)))
    assert pack["phi_knots"][-1] == end and pack["phi_c"].shape == (4, 63)


def test_power_law_changes_only_the_arm_content(pn_fit):
    fit = pn_fit(*THETA, ratio=True)
    ramp, power = (build(fit, n_per_orbit=64, ratio_powerlaw=p) for p in (False, True))
    for key in ("t_knots", "phi_knots", "phi_c"):
        assert_same_bits(power[key], ramp[key])
    i_edge = int(np.searchsorted(ramp["phi_knots"], fit["breaks"][0]))
    assert_same_bits(power["mode_c"][..., 3, i_edge:], ramp["mode_c"][..., 3, i_edge:])
    assert not np.array_equal(power["mode_c"][..., 3, :i_edge], ramp["mode_c"][..., 3, :i_edge])


@pytest.mark.parametrize(
    ("theta", "options"),
    [
        pytest.param((2.0, 0.3, -0.2), dict(), id="J-action"),
        pytest.param((4.0, 0.6, 0.1), dict(seam_anchor_omega=True, n_per_orbit=50, anchor_orbits=0.5), id="seam"),
    ],
)
def test_bitwise_against_python(pn_fit, theta, options):
    fit = pn_fit(*theta)
    f_low = oracle.f_low_for_orbits(3, *theta)
    pack = dz.build_extension_pack(*args_of(fit), *theta, f_low, **options)
    report = pack["report"]
    breaks = [float(b) for b in fit["breaks"]]
    phi0, phi1 = breaks[0], breaks[-1]
    span = phi1 - phi0
    f22_edge = f22_edge_of(fit)
    assert report["f22_edge"] == f22_edge
    assert report["Phi_edge"] == phi0
    anchor = phi0 + min(0.2 * span, oracle.TWO_PI * options.get("anchor_orbits", 4.0))
    assert report["J_anchor"] == oracle.cheb_eval(breaks, fit["J_coefs"], anchor).real
    x_low = oracle.c_pow(oracle.PI * f_low, 0.6666666666666666)
    assert report["f22_start"] == oracle.c_pow(x_low, 1.5) / oracle.PI
    if options.get("seam_anchor_omega"):
        assert report["anchor"] == "omega-seam" and report["Phi_anchor"] == phi0
        assert report["x_anchor"] == oracle.c_pow(omega_edge_of(fit), 0.6666666666666666)
    else:
        assert report["anchor"] == "J-action" and report["Phi_anchor"] == anchor

    start = report["Phi_start"]
    assert report["orbits_added"] == (phi0 - start) / oracle.TWO_PI
    n = max(64, int(((phi1 - start) / oracle.TWO_PI) * options.get("n_per_orbit", 256)))
    phi_knots = oracle.linspace(start, phi1, n)
    assert_same_bits(pack["phi_knots"], np.array(phi_knots))
    i_edge = bisect.bisect_left(phi_knots, phi0)
    assert 0 < i_edge < n
    t = pack["t_knots"]
    assert report["t_added"] == t[i_edge] - t[0]
    want_t = [oracle.cheb_eval(breaks, fit["tau_coefs"], p).real for p in phi_knots[i_edge:]]
    assert_same_bits(t[i_edge:], np.array(want_t))
    assert_same_bits(pack["phi_c"][3], pack["phi_knots"][:-1])
    for k in range(len(fit["l"])):
        want = [oracle.cheb_eval(breaks, fit["mode_coefs"][k], p) for p in phi_knots[i_edge:-1:3]]
        assert_same_bits(pack["mode_c"][k, 3, i_edge::3], np.array(want))


def test_splines_bitwise(pn_fit):
    # phi(t) over the pack's knots, and each mode's content over phi (its value at the last knot
    # is the fit's there), spline by spline against the step-by-step solve.
    fit = pn_fit(*THETA)
    pack = build(fit, orbits=2, n_per_orbit=24)
    t, phi = pack["t_knots"], pack["phi_knots"]
    assert_same_bits(pack["phi_c"], np.array(oracle.spline_nak_exact(t, phi)))
    for k in range(len(fit["l"])):
        last = oracle.cheb_eval(fit["breaks"], fit["mode_coefs"][k], float(phi[-1]))
        content = np.append(pack["mode_c"][k, 3], last)
        want = np.empty((4, phi.size - 1), np.complex128)
        want.real = oracle.spline_nak_exact(phi, content.real)
        want.imag = oracle.spline_nak_exact(phi, content.imag)
        assert_same_bits(pack["mode_c"][k], want)


def test_n_x_rule_uses_the_probe(pn_fit):
    fit = pn_fit(*THETA)
    f_low = oracle.f_low_for_orbits(5, *THETA)
    for err in (1e-6, 1e-9):
        report = build(fit, f_low=f_low, n_per_orbit=32, n_x_rule=True, n_x=7000, n_x_err_target=err)["report"]
        omega = omega_edge_of(fit)
        x_low = oracle.c_pow(oracle.PI * f_low, 0.6666666666666666)
        x_hi = 1.05 * max(oracle.c_pow(omega, 0.6666666666666666), report["x_anchor"])
        want = dz.quadrature_grid_size_probe(*THETA, 0.995 * x_low, x_hi, 7000, err)
        assert report["n_x"] == want and 256 <= want <= 7000
    assert build(fit, f_low=f_low, n_per_orbit=32, n_x=300)["report"]["n_x"] == 300


# ---- invariants of a seamless join ----


def test_seamless_join(pn_fit):
    fit = pn_fit(*THETA)
    pack = build(fit, orbits=8, n_per_orbit=128)
    report = pack["report"]
    assert report["orbits_added"] == pytest.approx(8, abs=1e-6)
    # The arm meets the fit's time at phi0 to far below an orbital period.
    assert abs(report["dt_edge"]) < 1e-6 * oracle.TWO_PI / (oracle.PI * report["f22_edge"])
    assert np.all(np.diff(pack["t_knots"]) > 0)
    assert report["f22_start"] < report["f22_edge"]
    for mode in report["modes"].values():
        assert mode["R_edge"] == pytest.approx((1.0, 0.0), abs=1e-9)
        assert mode["edge_step_rel"] < 1e-3
    # The knots per orbit, equally spaced to the fit's last break.
    n = pack["t_knots"].size
    assert n == int((fit["breaks"][-1] - report["Phi_start"]) / oracle.TWO_PI * 128)
    assert pack["phi_knots"][-1] == fit["breaks"][-1]


def test_silent_mode(pn_fit):
    # Slot 1, the (2, 1) weight, vanishes at q = 1 without spins; the fit side keeps its fit.
    theta = (1.0, 0.0, 0.0)
    fit = pn_fit(*theta, modes=((2, 2, 0), (2, 1, 1)))
    fit["mode_coefs"] = np.stack([fit["mode_coefs"][0], fit["mode_coefs"][0]])
    assert np.all(dz.pn4_weights_grid(np.array([0.2, 0.3]), *theta)[1] == 0)
    pack = build(fit, theta=theta, n_per_orbit=64)
    i_edge = int(np.searchsorted(pack["phi_knots"], 0.0))
    modes = pack["report"]["modes"]
    assert modes["21"]["R_edge"] == (0.0, 0.0)
    assert modes["22"]["R_edge"] == pytest.approx((1.0, 0.0), abs=1e-9)
    assert np.all(pack["mode_c"][1, 3, :i_edge] == 0)
    assert_same_bits(pack["mode_c"][1, 3, i_edge:], pack["mode_c"][0, 3, i_edge:])


# ---- the pack dict ----


def test_pack_layout(pn_fit):
    fit = pn_fit(*THETA)
    pack = build(fit, n_per_orbit=40, roll_orbits=3)
    assert list(pack) == ["t_knots", "phi_knots", "phi_c", "mode_c", "report"]
    n = pack["t_knots"].shape[0]
    K = fit["mode_coefs"].shape[0]
    want = {"t_knots": ((n,), np.float64), "phi_knots": ((n,), np.float64)}
    want.update(phi_c=((4, n - 1), np.float64), mode_c=((K, 4, n - 1), np.complex128))
    for key, (shape, dtype) in want.items():
        a = pack[key]
        assert a.shape == shape and a.dtype == dtype and a.flags.c_contiguous and a.flags.writeable, key
    report = pack["report"]
    assert list(report) == REPORT_KEYS
    for key in REPORT_KEYS:
        want_type = {"anchor": str, "n_x": int, "modes": dict}.get(key, float)
        assert type(report[key]) is want_type, key
    assert report["roll_orbits"] == 3.0 and report["n_x"] == 6000
    # Keys "{l}{m}"; the two (5, 5) modes share one key, the later one's entry stays.
    assert list(report["modes"]) == ["22", "21", "33", "32", "44", "43", "55"]
    entry = report["modes"]["55"]
    assert type(entry["edge_step_rel"]) is float
    assert type(entry["R_edge"]) is tuple and [type(v) for v in entry["R_edge"]] == [float, float]


def test_pack_feeds_the_hybrid_synthesis(pn_fit):
    # evaluate_hybrid reads the pack as it comes: at the knot times its phase is the knots' and
    # its strain the content there, rotated by exp(i m phi) (the blocks hold c3, c2, c1, c0).
    fit = pn_fit(*THETA)
    pack = build(fit, n_per_orbit=16)
    t = pack["t_knots"][:-1]
    strain, phase = dz.evaluate_hybrid(
        pack["t_knots"], pack["phi_c"], pack["phi_knots"], pack["mode_c"], fit["m"], 1.0, t
    )
    np.testing.assert_allclose(phase, pack["phi_knots"][:-1], rtol=1e-13, atol=0)
    want = pack["mode_c"][:, 3, :] * np.exp(1j * fit["m"][:, None] * phase)
    np.testing.assert_allclose(strain, want, rtol=1e-12, atol=1e-12 * np.abs(want).max())


def test_key_collision_keeps_the_later_mode(pn_fit):
    fit = pn_fit(*THETA, modes=((2, 2, 0), (3, 3, 2)))
    fit["l"] = np.array([2, 21], np.int32)
    fit["m"] = np.array([11, 1], np.int32)
    modes = build(fit, n_per_orbit=32)["report"]["modes"]
    assert list(modes) == ["211"]
    both = build(pn_fit(*THETA, modes=((2, 2, 0), (3, 3, 2))), n_per_orbit=32)["report"]["modes"]
    assert modes["211"] != both["22"]


def test_no_modes(pn_fit):
    fit = pn_fit(*THETA)
    full = build(fit, n_per_orbit=32)
    empty = dict(fit, mode_coefs=fit["mode_coefs"][:0], l=fit["l"][:0], m=fit["m"][:0])
    empty["weight_index"] = fit["weight_index"][:0]
    pack = build(empty, n_per_orbit=32)
    n = full["t_knots"].size
    assert pack["mode_c"].shape == (0, 4, n - 1) and pack["mode_c"].dtype == np.complex128
    assert pack["report"]["modes"] == {}
    for key in ("t_knots", "phi_knots", "phi_c"):
        assert_same_bits(pack[key], full[key])


def test_every_knot_on_the_fit(pn_fit):
    # The fit's time map runs 10 % slow at its start: its edge frequency, and with the seam
    # anchor the arm's anchor, lie below x0, so an f_low just under the fit's own start puts the
    # arm's start above phi0.  Every knot is then the fit's.
    fit = pn_fit(*THETA)
    fit["tau_coefs"] = fit["tau_coefs"] * 1.1
    f_low = 0.97**1.5 * 0.05**1.5 / oracle.PI
    pack = build(fit, f_low=f_low, seam_anchor_omega=True, n_per_orbit=32)
    report = pack["report"]
    assert report["Phi_start"] > 0.0
    assert report["t_added"] == 0.0 and report["modes"] == {}
    phi = pack["phi_knots"]
    want = [oracle.cheb_eval(fit["breaks"], fit["tau_coefs"], p).real for p in phi]
    assert_same_bits(pack["t_knots"], np.array(want))


def test_no_knot_on_the_fit(pn_fit):
    # Breaks are not checked for order: a last break below the first puts every knot below phi0,
    # on the arm.  The time added is then the whole span of the knots (there is no knot i_edge to
    # read).
    fit = pn_fit(*THETA)
    fit["breaks"] = np.r_[fit["breaks"][:-1], -200.0]
    pack = build(fit, f_low=0.5 * 0.05**1.5 / oracle.PI, n_per_orbit=16)
    t = pack["t_knots"]
    assert np.all(pack["phi_knots"] < fit["breaks"][0])
    assert pack["report"]["t_added"] == t[-1] - t[0]
    assert pack["report"]["modes"] == {}


# ---- statuses and argument errors ----


STATUS_OF = {
    None: 1,
    "f_low must be positive (cycles/M)": 2,
    "J anchor has no root in the 4PN bracket": 3,
    "PN dt/dx not positive on the requested x range; the 4PN flux is outside its trust region": 4,
    "hybrid time map is not monotonic; the PN arm and the model disagree too strongly at the edge": 5,
    "spline_nak needs n >= 4": 6,
}

STATUSES = [
    pytest.param(dict(f_low="edge*1.01"), None, None, id="declined"),
    pytest.param(dict(f_low=0.0), ValueError, "f_low must be positive (cycles/M)", id="status2-zero"),
    pytest.param(dict(f_low=-1.0), ValueError, "f_low must be positive (cycles/M)", id="status2-negative"),
    pytest.param(dict(J="past-anchor"), RuntimeError, "J anchor has no root in the 4PN bracket", id="status3"),
    pytest.param(
        dict(f_low=math.nan),
        RuntimeError,
        "PN dt/dx not positive on the requested x range; the 4PN flux is outside its trust region",
        id="status4-nan",
    ),
    pytest.param(
        dict(tau="wiggle"),
        RuntimeError,
        "hybrid time map is not monotonic; the PN arm and the model disagree too strongly at the edge",
        id="status5",
    ),
    pytest.param(dict(n_x=3), RuntimeError, "spline_nak needs n >= 4", id="status6-n_x-3"),
    pytest.param(dict(n_x=1), RuntimeError, "spline_nak needs n >= 4", id="status6-n_x-1"),
    pytest.param(dict(f_low="edge*1e-6"), RuntimeError, "extension pack knot count out of range", id="status7-f_low"),
    pytest.param(dict(n_per_orbit=2**31 - 1), RuntimeError, "extension pack knot count out of range", id="status7-n"),
]


@pytest.mark.parametrize(("change", "exc", "msg"), STATUSES)
def test_statuses(pn_fit, change, exc, msg):
    fit = pn_fit(*THETA)
    change = dict(change)
    f_low = oracle.f_low_for_orbits(5, *THETA)
    if change.get("f_low") == "edge*1.01":
        change["f_low"] = 1.01 * f22_edge_of(fit)
    elif change.get("f_low") == "edge*1e-6":
        change["f_low"] = 1e-6 * f22_edge_of(fit)
    if change.pop("J", None):
        fit["J_coefs"] = np.concatenate([fit["J_coefs"][:1], 100 * fit["J_coefs"][1:]])
    if change.pop("tau", None):
        tau = fit["tau_coefs"].copy()
        tau[-1, 5] += 1e4  # the last element's time map oscillates by 1e4
        fit["tau_coefs"] = tau
    f_low = change.pop("f_low", f_low)

    def call():
        return dz.build_extension_pack(*args_of(fit), *THETA, f_low, **change)

    if exc is None:
        assert call() is None
    else:
        with pytest.raises(exc, match=exact(msg)):
            call()
    # The NumPy builder reaches the same status (it has no knot-count limit).
    if "knot count" not in (msg or ""):
        status, _ = oracle.build_pack(*args_of(fit), *THETA, f_low, **dict(dict(n_per_orbit=16), **change))
        assert status == STATUS_OF[msg]


E, O, K = 8, 12, 8


# Each row: changes to the arguments of the PN fixture, the exception and its message.  Rows
# follow the check order; the last rows combine two faults, of which the first checked wins.
ERRORS = [
    ("breaks-2d", dict(breaks=r(1, E + 1)), ValueError, "breaks must be 1d"),
    ("breaks-empty", dict(breaks=r(0)), ValueError, "tau coefs must be (E, O)"),
    ("tau-1d", dict(tau_coefs=c(E * O)), ValueError, "tau coefs must be (E, O)"),
    ("tau-rows", dict(tau_coefs=c(E + 1, O)), ValueError, "tau coefs must be (E, O)"),
    ("J-cols", dict(J_coefs=c(E, O + 1)), ValueError, "J coefs must be (E, O)"),
    ("J-3d", dict(J_coefs=c(1, E, O)), ValueError, "J coefs must be (E, O)"),
    ("modes-2d", dict(mode_coefs=c(E, O)), ValueError, "mode coefs must be (K, E, O)"),
    ("modes-E+1", dict(mode_coefs=c(K, E + 1, O)), ValueError, "mode coefs must be (K, E, O)"),
    ("modes-O-1", dict(mode_coefs=c(K, E, O - 1)), ValueError, "mode coefs must be (K, E, O)"),
    ("l-K-1", dict(l=i32(K - 1)), ValueError, "ell/emm/widx must be (K,)"),
    ("m-K+1", dict(m=i32(K + 1)), ValueError, "ell/emm/widx must be (K,)"),
    ("widx-K+1", dict(weight_index=i32(K + 1)), ValueError, "ell/emm/widx must be (K,)"),
    ("l-K-by-0", dict(l=i32(K, 0)), ValueError, "ell/emm/widx must be (K,)"),
    ("widx-0d", dict(weight_index=np.int32(0)), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("widx-8", dict(weight_index=np.full(K, 8, np.int32)), ValueError, "weight_index must hold slots 0 to 7"),
    ("widx-negative", dict(weight_index=np.r_[i32(K - 1), -1]), ValueError, "weight_index must hold slots 0 to 7"),
    ("E-0", dict(breaks=r(1), tau_coefs=c(0, O), J_coefs=c(0, O), mode_coefs=c(K, 0, O)), ValueError,
     "breaks must be (E + 1,) with E >= 1"),
    ("O-0", dict(tau_coefs=c(E, 0), J_coefs=c(E, 0), mode_coefs=c(K, E, 0)), ValueError,
     "tau coefs must be (E, O) with O >= 1"),
    ("n_x-0", dict(n_x=0), ValueError, "n_x must be >= 1"),
    ("n_x-negative", dict(n_x=-5), ValueError, "n_x must be >= 1"),
    ("l-K-by-2", dict(l=i32(K, 2)), ValueError, f"l must have shape ({K},), got ({K}, 2)"),
    ("m-K-by-2", dict(m=i32(K, 2)), ValueError, f"m must have shape ({K},), got ({K}, 2)"),
    ("widx-K-by-2", dict(weight_index=i32(K, 2)), ValueError, f"weight_index must have shape ({K},), got ({K}, 2)"),
    ("l-beyond-int32", dict(l=np.full(K, 2**32 + 2)), ValueError, "l values must lie in the int32 range"),
    ("widx-beyond-int32", dict(weight_index=np.full(K, 2**32)), ValueError,
     "weight_index values must lie in the int32 range"),
    ("first-breaks", dict(breaks=r(1, E + 1), weight_index=i32(K + 1)), ValueError, "breaks must be 1d"),
    ("first-widx", dict(weight_index=np.full(K, 9, np.int32), breaks=r(1), tau_coefs=c(0, O), J_coefs=c(0, O),
                        mode_coefs=c(K, 0, O)), ValueError, "weight_index must hold slots 0 to 7"),
    ("first-O", dict(tau_coefs=c(E, 0), J_coefs=c(E, 0), mode_coefs=c(K, E, 0), n_x=0), ValueError,
     "tau coefs must be (E, O) with O >= 1"),
    ("first-widx-slots", dict(weight_index=np.full((K, 2), 9, np.int32)), ValueError,
     "weight_index must hold slots 0 to 7"),
]  # fmt: skip


@pytest.mark.parametrize(("change", "exc", "msg"), [pytest.param(*row[1:], id=row[0]) for row in ERRORS])
def test_errors(pn_fit, change, exc, msg):
    a = dict(pn_fit(*THETA), q=THETA[0], chi1z=THETA[1], chi2z=THETA[2], f_low=0.003)
    a.update(change)
    with pytest.raises(exc, match=exact(msg)):
        dz.build_extension_pack(**a)


@pytest.mark.parametrize("name", ["l", "m", "weight_index"])
def test_a_trailing_axis_of_length_1_reads_the_same(pn_fit, name):
    fit = pn_fit(*THETA)
    want = build(fit, n_per_orbit=48)
    got = build(dict(fit, **{name: fit[name][:, None]}), n_per_orbit=48)
    for key in ("t_knots", "phi_knots", "phi_c", "mode_c"):
        assert_same_bits(got[key], want[key])
    assert got["report"] == want["report"]


OUT_OF_MEMORY = (
    ADDRESS_LIMIT
    + """
import numpy as np
from redivazidaduv import dizevezaze as dz
inp = dict(np.load(INPUT))
args = [inp[k] for k in ("breaks", "tau_coefs", "J_coefs", "mode_coefs", "l", "m", "weight_index")]
theta, f_low = list(inp["theta"]), float(inp["f_low"])
# About 2e9 knots, 16 GB a table: refused under the cap.
print(limited(lambda: dz.build_extension_pack(*args, *theta, f_low, n_per_orbit=130_000_000)))
pack = dz.build_extension_pack(*args, *theta, f_low, n_per_orbit=64)
print(sorted(pack), pack["t_knots"].size)
"""
)


def test_out_of_memory_is_a_memory_error(pn_fit, run_threads, tmp_path):
    fit = pn_fit(*THETA)
    f_low = oracle.f_low_for_orbits(5, *THETA)
    np.savez(tmp_path / "in.npz", theta=np.array(THETA), f_low=f_low, **fit)
    code = OUT_OF_MEMORY.replace("INPUT", repr(str(tmp_path / "in.npz")))
    lines = run_threads(code, threads=(1, 8))
    for out in lines.values():
        first, second = out.splitlines()
        assert first == "MemoryError: out of memory while building the extension pack"
        assert second.startswith("['mode_c', 'phi_c', 'phi_knots', 'report', 't_knots'] ")


# ---- threads ----

SNIPPET = """
args = [inp[k] for k in ("breaks", "tau_coefs", "J_coefs", "mode_coefs", "l", "m", "weight_index")]
for anchor in (False, True):
    pack = dz.build_extension_pack(*args, *inp["theta"], float(inp["f_low"]), seam_anchor_omega=anchor,
                                   ratio_powerlaw=True, n_per_orbit=100)
    for key in ("t_knots", "phi_knots", "phi_c", "mode_c"):
        out[f"{key}{anchor}"] = pack[key]
    rep = pack["report"]
    out[f"report{anchor}"] = np.array([rep[k] for k in rep if k not in ("anchor", "modes")], float)
    out[f"modes{anchor}"] = np.array([[m["edge_step_rel"], *m["R_edge"]] for m in rep["modes"].values()])
"""


def test_same_bits_at_1_and_8_threads(pn_fit, across_threads):
    fit = pn_fit(*THETA, ratio=True)
    f_low = oracle.f_low_for_orbits(12, *THETA)
    got = across_threads(SNIPPET, theta=np.array(THETA), f_low=np.float64(f_low), **fit)
    for anchor in (False, True):
        pack = build(fit, f_low=f_low, seam_anchor_omega=anchor, ratio_powerlaw=True, n_per_orbit=100)
        for key in ("t_knots", "phi_knots", "phi_c", "mode_c"):
            assert_same_bits(got[f"{key}{anchor}"], pack[key])
