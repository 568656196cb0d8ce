"""Pure-Python spheroidal scalar map and its gradient, written from the model's definition.

Python floats throughout (each operation rounded by itself, never fused), math.exp (the C
library's exp), and a recursive pairwise sum.  The gradient takes its four kernel sums in four
separate passes, recomputing both exponentials in each, as the definition states them.
"""

import math

import numpy as np

MIRROR_SIGN = (-1.0, 1.0, -1.0)


def pairwise_sum(v):
    """NumPy's pairwise summation of a list of floats."""
    n = len(v)
    if n < 8:
        s = 0.0
        for x in v:
            s = s + x
        return s
    if n <= 128:
        r = list(v[:8])
        i = 8
        while i < n - n % 8:
            for k in range(8):
                r[k] = r[k] + v[i + k]
            i += 8
        s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]))
        while i < n:
            s = s + v[i]
            i += 1
        return s
    m = n // 2
    m -= m % 8
    return pairwise_sum(v[:m]) + pairwise_sum(v[m:])


def span_of(chi_lo, chi_hi):
    return chi_hi - chi_lo if chi_hi > chi_lo else 1.0


def coordinates(theta, L0, chi_lo, span, A0):
    log_q, chi1, chi2 = theta
    chi_s = (chi1 + chi2) * 0.5
    return [log_q / L0, (2.0 * (chi_s - chi_lo)) / span - 1.0, ((chi1 - chi2) * 0.5) / A0]


def chebyshev(x, degree):
    T = [1.0]
    if degree >= 1:
        T.append(x)
    w = x + x
    for k in range(2, degree + 1):
        T.append(w * T[k - 1] - T[k - 2])
    return T


def chebyshev_derivative(x, degree):
    w = x + x
    U = [1.0, w]
    for k in range(2, degree):
        U.append(w * U[k - 1] - U[k - 2])
    return [0.0] + [float(k) * U[k - 1] for k in range(1, degree + 1)]


def kernels(x, u, ls):
    """(k, k'): the squared-exponential kernel at x and at its exchange image."""
    mirror = [-x[0], x[1], -x[2]]
    q = 0.0
    qm = 0.0
    for j in range(3):
        d = (x[j] - u[j]) / ls[j]
        q = q + d * d
        dm = (mirror[j] - u[j]) / ls[j]
        qm = qm + dm * dm
    return math.exp(q * -0.5), math.exp(qm * -0.5)


class _Model:
    def __init__(self, terms, trend, alpha, U, ls, L0, chi_lo, chi_hi, A0, degree):
        self.terms = np.asarray(terms, np.int64).reshape(-1, 3).tolist()
        self.trend = np.asarray(trend, np.float64).tolist()
        self.alpha = np.asarray(alpha, np.float64).tolist()
        self.U = np.asarray(U, np.float64).reshape(-1, 3).tolist()
        self.ls = np.asarray(ls, np.float64).reshape(-1)[:3].tolist()
        self.L0, self.chi_lo, self.A0, self.degree = float(L0), float(chi_lo), float(A0), int(degree)
        self.span = span_of(float(chi_lo), float(chi_hi))

    def x(self, theta):
        return coordinates([float(v) for v in theta], self.L0, self.chi_lo, self.span, self.A0)

    def trend_sum(self, tables):
        return pairwise_sum(
            [
                ((tables[0][a] * tables[1][b]) * tables[2][c]) * w
                for (a, b, c), w in zip(self.terms, self.trend, strict=True)
            ]
        )

    def kernel_sum(self, x):
        terms = []
        for u, a in zip(self.U, self.alpha, strict=True):
            k, km = kernels(x, u, self.ls)
            terms.append(((km + k) * 0.5) * a)
        return pairwise_sum(terms)

    def value(self, theta):
        x = self.x(theta)
        T = [chebyshev(xj, self.degree) for xj in x]
        return self.kernel_sum(x) + self.trend_sum(T)

    def value_and_gradient(self, theta):
        x = self.x(theta)
        mirror = [-x[0], x[1], -x[2]]
        T = [chebyshev(xj, self.degree) for xj in x]
        dT = [chebyshev_derivative(xj, self.degree) for xj in x]
        s_t = self.trend_sum(T)
        G = [self.trend_sum([dT[j] if i == j else T[i] for i in range(3)]) for j in range(3)]
        y = s_t + self.kernel_sum(x)
        g = []
        for j in range(3):
            L = self.ls[j] * self.ls[j]
            p = []
            for u, a in zip(self.U, self.alpha, strict=True):
                k, km = kernels(x, u, self.ls)
                mirrored = (((u[j] - mirror[j]) / L) * km) * MIRROR_SIGN[j]
                direct = ((u[j] - x[j]) / L) * k
                p.append(((mirrored + direct) * 0.5) * a)
            g.append(pairwise_sum(p) + G[j])
        a = g[1] / self.span
        b = (g[2] / self.A0) * 0.5
        return [y, g[0] / self.L0, a + b, a - b]


def scalar_map(thetas, *model):
    m = _Model(*model)
    return np.array([m.value(t) for t in np.asarray(thetas, np.float64).tolist()], np.float64).reshape(-1)


def scalar_map_grad(thetas, *model):
    m = _Model(*model)
    return np.array([m.value_and_gradient(t) for t in np.asarray(thetas, np.float64).tolist()], np.float64).reshape(
        -1, 4
    )
