"""The extension-pack builder in NumPy, and a fit of the 4PN arm to build packs from.

`build_pack` computes what build_extension_pack computes, vectorised (each tridiagonal sweep a Python
loop over the knots, vectorised across the splines sharing them), on a PN series: by default the one of
the module's data file, made into NumPy functions here.  The benchmarks time the kernels against it; the
tests run it on the series of reference.pn4 for agreement to rounding.  `pn_fit` fits the 4PN arm itself
per element, the input both build their packs from.
"""

import tomllib
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from reference import pn4

SERIES_FILE = Path(__file__).resolve().parents[1] / "src" / "pn" / "pn4_series.toml"

# ---------------------------------------------------------------------------------------------
# The 4PN series of the data file, and the builder


PI = 3.141592653589793
TWO_PI = 6.283185307179586
PACK_ARRAYS = ("t_knots", "phi_knots", "phi_c", "mode_c")


def series_function(name, arguments, tables, result):
    """A Python function `name(*arguments)` that runs the definitions of `tables` (the data file's grammar is
    Python's: + - * /, parentheses, sqrt, log, t[i]) in file order and returns the expression `result`."""
    body = []
    for table in tables:
        for key, expression in table.items():
            if isinstance(expression, str):
                body.append(f"    {key} = ({' '.join(expression.split())})")
    source = f"def {name}({', '.join(arguments)}):\n" + "\n".join(body) + f"\n    return {result}\n"
    scope = {"np": np, "sqrt": np.sqrt, "log": np.log}
    exec(source, scope)
    return scope[name]


def series_functions():
    """The 4PN series in NumPy, made once from the module's data file: F and dE/dx, L, the slot table of a
    source point and the mode weights."""
    with open(SERIES_FILE, "rb") as f:
        s = tomllib.load(f)
    e, c, w = s["energetics"], s["mode_coeffs"], s["mode_weights"]
    point = ("x", "q", "chi1z", "chi2z")
    flux = series_function("flux_slope", point, [e["variables"], e["flux"], e["slope"]], "pn4_F, pn4_dE_dx")
    angular = series_function("angular_momentum", point, [e["variables"], e["slope"], e["angular_momentum"]], "pn4_L")
    slots = ", ".join(f"s{i}" for i in range(len(c["slots"])))
    table = series_function(
        "slot_table",
        ("q", "chi1z", "chi2z"),
        [c["variables"], {f"s{i}": x for i, x in c["slots"].items()}],
        f"[{slots}]",
    )
    # Weight j: N sum over k of (re_k + i im_k) v^k, the powers of v formed once for all weights.
    terms, top = [], 0
    for j in range(8):
        weight = w[f"weight_{j}"]
        re, im = weight.get("re", {}), weight.get("im", {})
        powers = sorted({int(k) for k in (*re, *im)})
        top = max(top, *powers)
        coefficient = {k: [f"({' '.join(re[str(k)].split())})"] if str(k) in re else [] for k in powers}
        for k in powers:
            if str(k) in im:
                coefficient[k].append(f"1j * ({' '.join(im[str(k)].split())})")
        terms.append(" + ".join(f"({' + '.join(coefficient[k])}) * pw[{k}]" for k in powers))
    power_table = {"pw": f"[v**k for k in range({top + 1})]"}
    weights = series_function(
        "weights", ("t", "v"), [w["table"], w["sample"], power_table], "N * np.stack([" + ", ".join(terms) + "])"
    )
    return flux, angular, table, weights


FLUX_SLOPE, ANGULAR_MOMENTUM, SLOT_TABLE, WEIGHTS = series_functions()


def mode_weights(v, q, chi1z, chi2z):
    """(8, N) complex mode weights at the array v."""
    return WEIGHTS(SLOT_TABLE(q, chi1z, chi2z), np.asarray(v, float)).astype(complex)


def cheb_values(breaks, coefs, x):
    """The fit (E, O) (real or complex) at the array x, by Clenshaw per sample."""
    x = np.asarray(x, float)
    E, O = coefs.shape
    i = np.clip(np.searchsorted(breaks, x, side="right") - 1, 0, E - 1)
    c = coefs[i]
    if O == 1:
        return c[:, 0]
    t = ((x - breaks[i]) * 2.0) / (breaks[i + 1] - breaks[i]) - 1.0
    f, h = c[:, O - 2], c[:, O - 1]
    for k in range(O - 3, -1, -1):
        h, f = h * 2 * t + f, c[:, k] - h
    return h * t + f


def cheb_derivative(breaks, coefs):
    """(E, max(O - 1, 1)) real derivative pieces of the real part."""
    E, O = coefs.shape
    if O == 1:
        return np.zeros((E, 1))
    der = np.array([np.polynomial.chebyshev.chebder(c.real) for c in coefs])
    return der * (2.0 / np.diff(breaks))[:, None]


def spline_nak(x, Y):
    """Not-a-knot cubic splines through (x, Y[s]) for every row s of Y (S, n): blocks (S, 4, n - 1),
    rows c3, c2, c1, c0.  None for n <= 3.  NumPy has no banded solver: each tridiagonal sweep is a
    Python loop over the knots, vectorised across the splines."""
    x = np.asarray(x, float)
    Y = np.atleast_2d(Y)
    n = x.size
    if n <= 3:
        return None
    h = np.diff(x)
    d = np.diff(Y, axis=1) / h
    alpha, beta, gamma = np.zeros(n), np.zeros(n), np.zeros(n)
    rho = np.zeros(Y.shape)
    D0, D1 = x[2] - x[0], x[-1] - x[-3]
    beta[0], gamma[0] = h[1], D0
    rho[:, 0] = ((2 * D0 + h[0]) * h[1] * d[:, 0] + h[0] ** 2 * d[:, 1]) / D0
    alpha[1:-1], beta[1:-1], gamma[1:-1] = h[1:], 2 * (h[1:] + h[:-1]), h[:-1]
    rho[:, 1:-1] = 3 * (d[:, :-1] * h[1:] + h[:-1] * d[:, 1:])
    alpha[-1], beta[-1] = D1, h[n - 3]
    rho[:, -1] = (h[n - 2] ** 2 * d[:, n - 3] + (2 * D1 + h[n - 2]) * h[n - 3] * d[:, n - 2]) / D1
    for i in range(1, n):  # forward elimination, all splines at once
        w = alpha[i] / beta[i - 1]
        rho[:, i] -= rho[:, i - 1] * w
        beta[i] -= gamma[i - 1] * w
    s = np.empty(Y.shape)
    s[:, -1] = rho[:, -1] / beta[-1]
    for j in range(n - 2, -1, -1):  # back substitution
        s[:, j] = (rho[:, j] - s[:, j + 1] * gamma[j]) / beta[j]
    t = (s[:, :-1] + s[:, 1:] - 2 * d) / h
    return np.stack([t / h, (d - s[:, :-1]) / h - t, s[:, :-1], Y[:, :-1]], axis=1)


def spline_integral(x, Y):
    """Cumulative integrals (S, n) of the splines from x_0."""
    block = spline_nak(x, Y)
    if block is None:
        return None
    dx = np.diff(x)
    c3, c2, c1, c0 = (block[:, r] for r in range(4))
    piece = c0 * dx + 0.5 * c1 * dx**2 + c2 / 3 * dx**3 + 0.25 * c3 * dx**4
    return np.concatenate([np.zeros((piece.shape[0], 1)), np.cumsum(piece, axis=1)], axis=1)


def ppoly_eval(knots, block, x):
    """A block (4, n - 1) over the knots at the array x; the end pieces extrapolate."""
    x = np.asarray(x, float)
    i = np.clip(np.searchsorted(knots, x, side="right") - 1, 0, knots.size - 2)
    d = x - knots[i]
    return ((block[0, i] * d + block[1, i]) * d + block[2, i]) * d + block[3, i]


@dataclass(frozen=True)
class Series:
    """A 4PN series as the pack builder reads it, each function at (x or v, q, chi1z, chi2z);
    grid_size is the quadrature-grid rule of n_x_rule (None: no rule)."""

    weights: Callable
    angular_momentum: Callable
    dE_dx: Callable
    flux: Callable
    grid_size: Callable | None = None


TOML_SERIES = Series(
    weights=mode_weights,
    angular_momentum=ANGULAR_MOMENTUM,
    dE_dx=lambda x, *src: FLUX_SLOPE(x, *src)[1],
    flux=lambda x, *src: FLUX_SLOPE(x, *src)[0],
)


def build_pack(
    breaks, tau_coefs, J_coefs, mode_coefs, l, m, weight_index, q, chi1z, chi2z, f_low, series=TOML_SERIES, **options
):
    """(status, pack): the extension pack as build_extension_pack's dict (plus i_edge and the ratio
    powers), or None with a nonzero status (1: f_low inside the fit's reach), on a PN series."""
    opt = dict(seam_anchor_omega=False, ratio_powerlaw=False, roll_orbits=4.0, anchor_orbits=4.0, n_per_orbit=256)
    opt.update(n_x=6000, n_x_rule=False, n_x_err_target=1e-6)
    opt.update(options)
    breaks = np.asarray(breaks, float)
    tau_c, J_c = np.asarray(tau_coefs).real, np.asarray(J_coefs).real
    mode_coefs = np.asarray(mode_coefs, complex)
    K = mode_coefs.shape[0]
    src = (q, chi1z, chi2z)
    dtau = cheb_derivative(breaks, np.asarray(tau_coefs))

    def tau(phi):
        return cheb_values(breaks, tau_c, np.atleast_1d(phi))

    def tau_prime(phi):
        return cheb_values(breaks, dtau, np.atleast_1d(phi))

    def L(x):
        return series.angular_momentum(x, *src)

    phi0, phi1 = breaks[0], breaks[-1]
    span = phi1 - phi0
    omega_edge = 1.0 / tau_prime(phi0 + 1e-9 * span)[0]
    pf = PI * f_low
    if pf <= 0:  # a NaN goes on
        return 2, None
    J0 = cheb_values(breaks, J_c, [phi0])[0]
    x_low = pf ** (2 / 3)
    if L(x_low) <= J0 * 1.000000000001 or series.dE_dx(x_low, *src) >= 0:
        return 1, None
    phi_anchor = phi0 + min(0.2 * span, TWO_PI * opt["anchor_orbits"])
    roll = TWO_PI * opt["roll_orbits"]
    J_anchor = cheb_values(breaks, J_c, [phi_anchor])[0]
    if opt["seam_anchor_omega"]:
        x_anchor = omega_edge ** (2 / 3)
        x_hi = 1.05 * x_anchor
        Phi_anchor = phi0
    else:
        fa, fb = L(1e-4) - J_anchor, L(0.2) - J_anchor
        if (fa <= 0) == (fb <= 0):
            return 3, None
        lo, hi = 1e-4, 0.2
        for _ in range(200):
            if hi - lo <= hi * 1e-17:
                break
            mid = (hi + lo) / 2
            if (L(mid) - J_anchor <= 0) == (fa <= 0):
                lo = mid
            else:
                hi = mid
        x_anchor = (hi + lo) / 2
        x_hi = 1.05 * max(omega_edge ** (2 / 3), x_anchor)
        Phi_anchor = phi_anchor
    x_lo = 0.995 * x_low

    n_x = opt["n_x"]
    if opt["n_x_rule"]:
        n_x = series.grid_size(q, chi1z, chi2z, x_lo, x_hi, n_x, opt["n_x_err_target"])
    X = 10.0 ** np.linspace(np.log10(x_lo), np.log10(x_hi), n_x)
    X[0], X[-1] = x_lo, x_hi
    g = -series.dE_dx(X, *src) / series.flux(X, *src)
    if not np.all(g > 0):
        return 4, None
    integrals = spline_integral(X, np.stack([g, g * X**1.5]))
    if integrals is None:
        return 6, None
    T, Phi = integrals - integrals[:, -1:]
    Phi = (Phi - np.interp(x_anchor, X, Phi)) + Phi_anchor
    T = (T - np.interp(x_anchor, X, T)) + tau(Phi_anchor)[0]
    Sx, St = spline_nak(Phi, np.stack([X, T]))
    Phi_start = np.interp(x_low, X, Phi)
    dt_edge = tau(phi0)[0] - ppoly_eval(Phi, St, phi0)

    n = max(64, int((phi1 - Phi_start) / TWO_PI * opt["n_per_orbit"]))
    phi_knots = np.linspace(Phi_start, phi1, n)
    phi_knots[-1] = phi1
    i_edge = int(np.searchsorted(phi_knots, phi0, side="left"))
    arm = phi_knots < phi0
    t_knots = np.where(arm, ppoly_eval(Phi, St, phi_knots) + dt_edge, tau(phi_knots))
    if not np.all(np.diff(t_knots) > 0):
        return 5, None

    widx = np.asarray(weight_index)
    rot = np.exp(1j * (np.asarray(m) * PI / 2 - PI))
    p = np.linspace(phi0 + TWO_PI, min(phi1 - 1e-9 * span, phi0 + TWO_PI + roll), 256)
    v = (1 / tau_prime(p)) ** (1 / 3)
    P = series.weights(v, *src)[widx] * rot[:, None]  # (K, 256)
    fit = np.array([cheb_values(breaks, mode_coefs[k], p) for k in range(K)]).reshape(K, -1)
    silent = np.median(np.abs(P), axis=1) == 0
    with np.errstate(divide="ignore", invalid="ignore"):
        Q = fit / P
    R_edge = np.where(silent, 0, np.median(Q.real, axis=1) + 1j * np.median(Q.imag, axis=1))

    powers = np.full(K, -1.0)
    if opt["ratio_powerlaw"]:
        phases = np.linspace(phi0 + 1e-9 * span, phi0 + 0.6 * span, 64)
        vs = (1 / tau_prime(phases)) ** (1 / 3)
        dEdx = series.dE_dx(vs * vs, *src)
        r = -dEdx / series.flux(vs * vs, *src)
        keep = (vs > 0) & np.isfinite(vs) & (r > 0) & np.isfinite(r) & (dEdx < 0)
        vs, phases, a = vs[keep], phases[keep], np.abs(dEdx[keep])
        strong = a > 0.2 * a.max(initial=0.0)
        vs, phases = vs[strong], phases[strong]
        if vs.size >= 32:
            Ps = series.weights(vs, *src)[widx] * rot[:, None]
            for k in range(K):
                if silent[k]:
                    continue
                ok = np.abs(Ps[k]) > 0
                dev = np.abs(np.abs(cheb_values(breaks, mode_coefs[k], phases[ok]) / Ps[k, ok]) - 1)
                good = (dev > 0) & np.isfinite(dev)
                X_, Y_ = np.log(vs[ok][good]), np.log(dev[good])
                N = X_.size
                if N < 32:
                    continue
                Sx_, Sy_ = X_.sum(), Y_.sum()
                den = (X_ * X_).sum() * N - Sx_ * Sx_
                if not abs(den) > 0:
                    continue
                slope = ((X_ * Y_).sum() * N - Sy_ * Sx_) / den
                b = (Sy_ - Sx_ * slope) / N
                ss_res, ss_tot = ((Y_ - (slope * X_ + b)) ** 2).sum(), ((Y_ - Sy_ / N) ** 2).sum()
                if ss_tot > 0 and np.isfinite(slope) and 1 - ss_res / ss_tot >= 0.9 and 1 <= slope <= 12:
                    powers[k] = slope

    C = np.zeros((K, n), complex)
    pk = phi_knots[arm]
    xk = ppoly_eval(Phi, Sx, pk)
    vk = np.sqrt(np.maximum(1e-10, xk))
    s = np.clip((pk - (phi0 - roll)) / roll, 0, 1)
    ramp = (1 - np.cos(PI * s)) / 2
    v_edge = omega_edge ** (1 / 3)
    h = series.weights(vk, *src)[widx].reshape(K, -1)
    for j in range(K):
        if not silent[j]:
            b = np.clip(vk / v_edge, 0, 1) ** powers[j] if powers[j] > 0 else ramp
            C[j, arm] = (1 + b * (R_edge[j].real - 1) + 1j * b * R_edge[j].imag) * h[j] * rot[j]
        C[j, ~arm] = cheb_values(breaks, mode_coefs[j], phi_knots[~arm])
    phi_c = spline_nak(t_knots, phi_knots)[0]
    mode_c = np.zeros((K, 4, n - 1), complex)
    if K:
        blocks = spline_nak(phi_knots, np.concatenate([C.real, C.imag]))
        mode_c = blocks[:K] + 1j * blocks[K:]
    edge = np.zeros(K)
    if K and 0 < i_edge < n:
        edge = np.abs(C[:, i_edge] - C[:, i_edge - 1]) / np.maximum(1e-300, np.abs(C[:, i_edge]))

    report = dict(
        Phi_start=Phi_start,
        Phi_edge=phi0,
        Phi_anchor=Phi_anchor,
        anchor="omega-seam" if opt["seam_anchor_omega"] else "J-action",
        x_anchor=x_anchor,
        J_anchor=J_anchor,
        orbits_added=(phi0 - Phi_start) / TWO_PI,
        t_added=t_knots[min(i_edge, n - 1)] - t_knots[0],
        f22_start=x_low**1.5 / PI,
        f22_edge=omega_edge / PI,
        dt_edge=dt_edge,
        roll_orbits=float(opt["roll_orbits"]),
        n_x=int(n_x),
        modes={},
    )
    if K and 0 < i_edge < n:
        for k in range(K):
            report["modes"][f"{l[k]}{m[k]}"] = dict(
                edge_step_rel=float(edge[k]), R_edge=(float(R_edge[k].real), float(R_edge[k].imag))
            )
    pack = dict(t_knots=t_knots, phi_knots=phi_knots, phi_c=phi_c, mode_c=mode_c, report=report)
    return 0, dict(pack, i_edge=i_edge, powers=powers)


# ---------------------------------------------------------------------------------------------
# A fit of the 4PN arm

# The PN weight slot of each (l, m) of the fits.
MODES = ((2, 2, 0), (2, 1, 1), (3, 3, 2), (3, 2, 3), (4, 4, 4), (4, 3, 5), (5, 5, 6), (5, 5, 7))


_GL_NODES, _GL_WEIGHTS = np.polynomial.legendre.leggauss(48)


def _integral(f, a, b):
    """The integral of f from a to the array b (48-point Gauss-Legendre per value)."""
    b = np.asarray(b, float)[..., None]
    x = (b - a) / 2 * _GL_NODES + (b + a) / 2
    return ((b - a)[..., 0] / 2) * (f(x) * _GL_WEIGHTS).sum(axis=-1)


def _dt_dx(q, chi1z, chi2z):
    return lambda x: -pn4.dE_dx(x, q, chi1z, chi2z) / pn4.flux(x, q, chi1z, chi2z)


def phase_of_x(x, q, chi1z, chi2z, x0):
    """Orbital phase of the arm at x, 0 at x0."""
    g = _dt_dx(q, chi1z, chi2z)
    return _integral(lambda y: g(y) * y**1.5, x0, x)


def x_of_phase(phi, q, chi1z, chi2z, x0):
    """x at orbital phase phi (phase 0 at x0), by Newton on phase_of_x."""
    phi = np.asarray(phi, float)
    g = _dt_dx(q, chi1z, chi2z)
    x = np.full(phi.shape, float(x0))
    for _ in range(60):
        step = (phase_of_x(x, q, chi1z, chi2z, x0) - phi) / (g(x) * x**1.5)
        x = x - step
        if np.all(np.abs(step) <= 1e-16 * x):
            break
    return x


def f_low_for_orbits(orbits, q, chi1z, chi2z, x0=0.05):
    """The f_low whose arm starts `orbits` orbits below x0."""
    x = x_of_phase(-TWO_PI * orbits, q, chi1z, chi2z, x0)
    return float(x**1.5 / PI)


def pn_fit(q, chi1z, chi2z, E=8, O=12, x0=0.05, orbits=10.0, modes=MODES, ratio=None):
    """Fits of the 4PN arm over phase [0, 2 pi orbits], starting at x = x0 at phase 0.

    Returns dict(breaks, tau_coefs, J_coefs, mode_coefs, l, m, weight_index): tau = t (0 at x0),
    J = L and mode k = h_{w_k}(v) (cos theta_k + i sin theta_k), times ratio(v) when given, each
    interpolated at O Chebyshev points per element.
    """
    breaks = np.linspace(0.0, TWO_PI * orbits, E + 1)
    nodes = np.cos(np.pi * (np.arange(O) + 0.5) / O)
    phi = (breaks[:-1, None] + breaks[1:, None]) / 2 + (np.diff(breaks)[:, None] / 2) * nodes
    x = x_of_phase(phi, q, chi1z, chi2z, x0)
    t = _integral(_dt_dx(q, chi1z, chi2z), x0, x)
    J = pn4.angular_momentum(x, q, chi1z, chi2z)
    l = np.array([md[0] for md in modes], np.int32)
    m = np.array([md[1] for md in modes], np.int32)
    w = np.array([md[2] for md in modes], np.int32)
    v = np.sqrt(x).ravel()
    h = pn4.mode_weights_array(v, q, chi1z, chi2z)[w]
    rot = np.exp(1j * (m * PI / 2 - PI))
    vals = (h * rot[:, None]).reshape(len(modes), E, O)
    if ratio is not None:
        vals = vals * ratio(v).reshape(E, O)
    # c_k = (2 / O) sum_j f_j T_k(node_j), c_0 halved: interpolation at the nodes.
    T = np.cos(np.outer(np.arccos(nodes), np.arange(O)))
    scale = np.full(O, 2.0 / O)
    scale[0] = 1.0 / O

    def fit(values):
        return (values @ T) * scale

    return dict(
        breaks=breaks,
        tau_coefs=fit(t).astype(complex),
        J_coefs=fit(J).astype(complex),
        mode_coefs=fit(vals),
        l=l,
        m=m,
        weight_index=w,
    )
