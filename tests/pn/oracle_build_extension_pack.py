"""Independent oracles of the extension pack, written from the builder's definition.

Three parts:

- Pure-Python helpers with the builder's exact operation order (`math.fma`, explicit loops,
  libm through ctypes), for the quantities that must match bit for bit: the element fits and
  their derivative, equally spaced grids and the quadrature-grid rule.
- `build_pack`, the whole builder in NumPy (reference.extension_pack's, which the benchmarks
  time) on the 4PN series of reference.pn4 (arrays), for agreement to rounding.
- `pn_fit`, reference.extension_pack's fit of the 4PN arm itself (time map, angular momentum and
  rotated mode weights from x = x0 up, Chebyshev-interpolated per element), on which the join
  should be seamless.
"""

import bisect
import ctypes
import ctypes.util
import math

import numpy as np

from reference import extension_pack, pn4
from reference.extension_pack import MODES, f_low_for_orbits, pn_fit  # noqa: F401 (the tests' fits)

PI = 3.141592653589793
TWO_PI = 6.283185307179586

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
# The builder in NumPy: reference.extension_pack's, on the series of reference.pn4 and the
# quadrature-grid rule above.

PN4_SERIES = extension_pack.Series(
    weights=lambda v, *src: pn4.mode_weights_array(np.asarray(v, float), *src),
    angular_momentum=pn4.angular_momentum,
    dE_dx=pn4.dE_dx,
    flux=pn4.flux,
    grid_size=quadrature_grid_size,
)


def build_pack(*args, **options):
    """(status, pack): the extension pack as build_extension_pack's dict, or None for a status."""
    return extension_pack.build_pack(*args, series=PN4_SERIES, **options)
