"""Independent oracles of the extension pack, written from the builder's definition.

Three parts:

- Pure-Python helpers with the builder's exact operation order (`math.fma`, explicit loops,
  libm through ctypes), for the quantities that must match bit for bit: the element fits and
  their derivative, equally spaced grids and the quadrature-grid rule.
- `build_pack`, the whole builder in NumPy (the baseline of bench/baselines.py, which the
  benchmarks time) on the 4PN series of tests.pn.oracle_pn4 (arrays), for agreement to rounding.
- `pn_fit`, a fit of the 4PN arm itself (time map, angular momentum and rotated mode weights
  from x = x0 up, Chebyshev-interpolated per element), on which the join should be seamless.
"""

import bisect
import ctypes
import ctypes.util
import math

import numpy as np

from bench import baselines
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
# The builder in NumPy: bench/baselines.py's, on the series of tests.pn.oracle_pn4 and the
# quadrature-grid rule above.

PN4_SERIES = baselines.Series(
    weights=lambda v, *src: pn4.mode_weights_array(np.asarray(v, float), *src),
    angular_momentum=pn4.angular_momentum,
    dE_dx=pn4.dE_dx,
    flux=pn4.flux,
    grid_size=quadrature_grid_size,
)


def build_pack(*args, **options):
    """(status, pack): the extension pack as build_extension_pack's dict, or None for a status."""
    return baselines.build_pack(*args, series=PN4_SERIES, **options)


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
