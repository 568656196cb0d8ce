"""Independent oracles of the extension pack, written from the builder's definition.

Three parts:

- Pure-Python helpers with the builder's exact operation order (`math.fma`, explicit loops,
  libm through ctypes), for the quantities that must match bit for bit: the element fits and
  their derivative, equally spaced grids and the quadrature-grid rule.
- `build_pack`, the whole builder in NumPy on the 4PN series of tests.pn.oracle_pn4 (arrays),
  for agreement to rounding.  NumPy has no banded solver: each tridiagonal sweep of a spline is a
  Python loop over the knots, vectorised across the splines that share the knots.
- `pn_fit`, a fit of the 4PN arm itself (time map, angular momentum and rotated mode weights
  from x = x0 up, Chebyshev-interpolated per element), on which the join should be seamless.
"""

import bisect
import ctypes
import ctypes.util
import math

import numpy as np

from tests.pn import oracle_pn4 as pn4

PI = 3.141592653589793
TWO_PI = 6.283185307179586

# The PN weight slot of each (l, m) and the modes of the fixtures.
MODES = ((2, 2, 0), (2, 1, 1), (3, 3, 2), (3, 2, 3), (4, 4, 4), (4, 3, 5), (5, 5, 6), (5, 5, 7))

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
for _name, _args in (("pow", 2), ("log", 1), ("sqrt", 1), ("ceil", 1)):
    getattr(_libm, _name).restype = ctypes.c_double
    getattr(_libm, _name).argtypes = [ctypes.c_double] * _args


def c_pow(a, b):
    """C's pow: NaN or inf where math.pow raises."""
    return _libm.pow(a, b)


# ---------------------------------------------------------------------------------------------
# Bitwise helpers (Python floats)


def element(breaks, x):
    """The element of x: the first break above it, minus one, clamped to [0, E - 1]."""
    return min(max(bisect.bisect_right(breaks, x) - 1, 0), len(breaks) - 2)


def clenshaw(c, t):
    """sum c_k T_k(t) in the builder's form."""
    O = len(c)
    if O == 1:
        return c[0]
    if O == 2:
        return math.fma(t, c[1], c[0])
    f, h = c[O - 2], c[O - 1]
    t2 = 2.0 * t
    for k in range(O - 3, -1, -1):
        h, f = math.fma(h, t2, f), c[k] - h
    return math.fma(h, t, f)


def cheb_eval(breaks, coefs, x):
    """The fit (E, O) complex at x: real and imaginary parts by the same steps."""
    breaks = [float(b) for b in breaks]
    i = element(breaks, x)
    c = coefs[i]
    if len(c) == 1:
        return complex(c[0])
    t = ((x - breaks[i]) * 2.0) / (breaks[i + 1] - breaks[i]) - 1.0
    return complex(clenshaw([float(v.real) for v in c], t), clenshaw([float(v.imag) for v in c], t))


def cheb_derivative(breaks, coefs):
    """Per element, the Chebyshev coefficients of d/dx of the real part (NumPy's chebder order)."""
    out = []
    for i, c in enumerate(coefs):
        a = [float(v.real) for v in c]
        n = len(a) - 1
        if n == 0:
            out.append([0.0])
            continue
        der = [0.0] * n
        for j in range(n, 2, -1):
            der[j - 1] = (2.0 * j) * a[j]
            a[j - 2] = a[j - 2] + (j * a[j]) / (j - 2)
        if n > 1:
            der[1] = 4.0 * a[2]
        der[0] = a[1]
        s = 2.0 / (float(breaks[i + 1]) - float(breaks[i]))
        out.append([d * s for d in der])
    return out


def cheb_eval_real(breaks, pieces, x):
    breaks = [float(b) for b in breaks]
    i = element(breaks, x)
    c = pieces[i]
    if len(c) == 1:
        return c[0]
    return clenshaw(c, ((x - breaks[i]) * 2.0) / (breaks[i + 1] - breaks[i]) - 1.0)


def linspace(a, b, n):
    """fma(i, s, a) with one step, the last value b exactly."""
    if n == 1:
        return [b]
    s = (b - a) / (n - 1)
    return [math.fma(float(i), s, a) for i in range(n - 1)] + [b]


def spline_nak_exact(x, y):
    """The not-a-knot spline's coefficient block [c3, c2, c1, c0] (lists of n - 1), step by step
    with the builder's fma and order: a tridiagonal solve without pivoting."""
    x, y = [float(v) for v in x], [float(v) for v in y]
    n = len(x)
    fma = math.fma
    h = [x[i + 1] - x[i] for i in range(n - 1)]
    d = [(y[i + 1] - y[i]) / h[i] for i in range(n - 1)]
    al, be, ga, rho = [0.0] * n, [0.0] * n, [0.0] * n, [0.0] * n
    D0, D1 = x[2] - x[0], x[n - 1] - x[n - 3]
    be[0], ga[0] = h[1], D0
    rho[0] = fma(fma(D0, 2.0, h[0]) * h[1], d[0], (h[0] * h[0]) * d[1]) / D0
    for i in range(1, n - 1):
        al[i], be[i], ga[i] = h[i], 2.0 * (h[i] + h[i - 1]), h[i - 1]
        rho[i] = 3.0 * fma(d[i - 1], h[i], h[i - 1] * d[i])
    al[n - 1], be[n - 1] = D1, h[n - 3]
    rho[n - 1] = fma(h[n - 2] * h[n - 2], d[n - 3], (fma(D1, 2.0, h[n - 2]) * h[n - 3]) * d[n - 2]) / D1
    for i in range(1, n):
        w = al[i] / be[i - 1]
        rho[i] = fma(-rho[i - 1], w, rho[i])
        be[i] = fma(-ga[i - 1], w, be[i])
    s = [0.0] * n
    s[n - 1] = rho[n - 1] / be[n - 1]
    for j in range(n - 2, -1, -1):
        s[j] = fma(-s[j + 1], ga[j], rho[j]) / be[j]
    block = [[], [], [], []]
    for k in range(n - 1):
        t = fma(-2.0, d[k], s[k] + s[k + 1]) / h[k]
        block[0].append(t / h[k])
        block[1].append((d[k] - s[k]) / h[k] - t)
        block[2].append(s[k])
        block[3].append(y[k])
    return block


def _div(a, b):
    """a / b in IEEE arithmetic (inf or NaN where Python raises)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return float(np.float64(a) / np.float64(b))


def quadrature_grid_size(q, chi1z, chi2z, x_lo, x_hi, n_x_max, err_target):
    """The quadrature-grid rule with C's pow, log, sqrt and ceil; a NaN orbit count is kept."""
    nu = _div(q, (q + 1.0) * (q + 1.0))
    orbits = _div(c_pow(x_lo, -2.5) - c_pow(x_hi, -2.5), nu * 100.53096491487338)
    floor = orbits if (orbits >= 1.0 or math.isnan(orbits)) else 1.0
    c = _div(err_target, c_pow(floor, 0.77) * 4.4)
    if c < 0.0:
        return n_x_max
    L = _libm.log(_div(x_hi, x_lo))
    if not L > 0.0:
        return n_x_max
    h = _libm.sqrt(c)
    if not h > 0.0:
        return n_x_max
    e = _libm.ceil(_div(L, h)) + 1.0
    if not e > 0.0 or e >= n_x_max:
        return n_x_max
    return min(n_x_max, max(256, int(e)))


# ---------------------------------------------------------------------------------------------
# The builder in NumPy


def _chebval(breaks, coefs, x):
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


def _derivative(breaks, coefs):
    """(E, max(O - 1, 1)) real derivative pieces of the real part."""
    E, O = coefs.shape
    if O == 1:
        return np.zeros((E, 1))
    der = np.array([np.polynomial.chebyshev.chebder(c.real) for c in coefs])
    return der * (2.0 / np.diff(breaks))[:, None]


def spline_nak(x, Y):
    """Not-a-knot cubic splines through (x, Y[s]) for every row s of Y (S, n): blocks (S, 4, n - 1),
    rows c3, c2, c1, c0.  None for n <= 3."""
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


def _weights(v, q, chi1z, chi2z):
    """(8, N) complex weights at the array v."""
    return pn4.mode_weights_array(np.asarray(v, float), q, chi1z, chi2z)


def build_pack(breaks, tau_coefs, J_coefs, mode_coefs, l, m, weight_index, q, chi1z, chi2z, f_low, **options):
    """(status, pack): the extension pack as build_extension_pack's dict, or None for a status."""
    opt = dict(seam_anchor_omega=False, ratio_powerlaw=False, roll_orbits=4.0, anchor_orbits=4.0, n_per_orbit=256)
    opt.update(n_x=6000, n_x_rule=False, n_x_err_target=1e-6)
    opt.update(options)
    breaks = np.asarray(breaks, float)
    tau_c, J_c = np.asarray(tau_coefs).real, np.asarray(J_coefs).real
    mode_coefs = np.asarray(mode_coefs, complex)
    K = mode_coefs.shape[0]
    src = (q, chi1z, chi2z)
    dtau = _derivative(breaks, np.asarray(tau_coefs))

    def tau(phi):
        return _chebval(breaks, tau_c, np.atleast_1d(phi))

    def tau_prime(phi):
        return _chebval(breaks, dtau, np.atleast_1d(phi))

    def L(x):
        return pn4.angular_momentum(x, *src)

    phi0, phi1 = breaks[0], breaks[-1]
    span = phi1 - phi0
    omega_edge = 1.0 / tau_prime(phi0 + 1e-9 * span)[0]
    pf = PI * f_low
    if pf <= 0:  # a NaN goes on
        return 2, None
    J0 = _chebval(breaks, J_c, [phi0])[0]
    x_low = pf ** (2 / 3)
    if L(x_low) <= J0 * 1.000000000001 or pn4.dE_dx(x_low, *src) >= 0:
        return 1, None
    phi_anchor = phi0 + min(0.2 * span, TWO_PI * opt["anchor_orbits"])
    roll = TWO_PI * opt["roll_orbits"]
    J_anchor = _chebval(breaks, J_c, [phi_anchor])[0]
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
        n_x = quadrature_grid_size(q, chi1z, chi2z, x_lo, x_hi, n_x, opt["n_x_err_target"])
    X = 10.0 ** np.linspace(np.log10(x_lo), np.log10(x_hi), n_x)
    X[0], X[-1] = x_lo, x_hi
    g = -pn4.dE_dx(X, *src) / pn4.flux(X, *src)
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
    P = _weights(v, *src)[widx] * rot[:, None]  # (K, 256)
    fit = np.array([_chebval(breaks, mode_coefs[k], p) for k in range(K)]).reshape(K, -1)
    silent = np.median(np.abs(P), axis=1) == 0
    with np.errstate(divide="ignore", invalid="ignore"):
        Q = fit / P
    R_edge = np.where(silent, 0, np.median(Q.real, axis=1) + 1j * np.median(Q.imag, axis=1))

    powers = np.full(K, -1.0)
    if opt["ratio_powerlaw"]:
        phases = np.linspace(phi0 + 1e-9 * span, phi0 + 0.6 * span, 64)
        vs = (1 / tau_prime(phases)) ** (1 / 3)
        dEdx = pn4.dE_dx(vs * vs, *src)
        r = -dEdx / pn4.flux(vs * vs, *src)
        keep = (vs > 0) & np.isfinite(vs) & (r > 0) & np.isfinite(r) & (dEdx < 0)
        vs, phases, a = vs[keep], phases[keep], np.abs(dEdx[keep])
        strong = a > 0.2 * a.max(initial=0.0)
        vs, phases = vs[strong], phases[strong]
        if vs.size >= 32:
            Ps = _weights(vs, *src)[widx] * rot[:, None]
            for k in range(K):
                if silent[k]:
                    continue
                ok = np.abs(Ps[k]) > 0
                dev = np.abs(np.abs(_chebval(breaks, mode_coefs[k], phases[ok]) / Ps[k, ok]) - 1)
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
    h = _weights(vk, *src)[widx].reshape(K, -1)
    for j in range(K):
        if not silent[j]:
            b = np.clip(vk / v_edge, 0, 1) ** powers[j] if powers[j] > 0 else ramp
            C[j, arm] = (1 + b * (R_edge[j].real - 1) + 1j * b * R_edge[j].imag) * h[j] * rot[j]
        C[j, ~arm] = _chebval(breaks, mode_coefs[j], phi_knots[~arm])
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
    from redivazidaduv import dizevezaze as dz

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
    h = dz.pn4_weights_grid(v, q, chi1z, chi2z)[w]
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
