"""Pure-Python oracle of swsh_weights64: Goldberg's closed form of -2Y_lm, term for term, in
Python floats and exact Python integers, with the C library's cos, sin and pow through `math`."""

import math

import numpy as np

FOUR_PI = 12.566370614359172  # the double nearest 4 pi


def binomial(n, q):
    c = 1
    for t in range(1, q + 1):
        c = c * (n - q + t) // t
    return c


def term_table(l, m):
    """[(coef, cos_power, sin_power)] of mode (l, m), in ascending r."""
    w = (2 * l + 1) / FOUR_PI
    w = w * float(math.factorial(l + m))
    w = w * float(math.factorial(l - m))
    w = w / float(math.factorial(l - 2) * math.factorial(l + 2))
    norm = -math.sqrt(w) if m % 2 else math.sqrt(w)
    terms = []
    for r in range(l + 3):
        j = r - 2 - m
        if not 0 <= j <= l - 2:
            continue
        v = norm
        if r > 0:
            v = float(binomial(l + 2, r)) * norm
        if j > 0:
            v = v * float(binomial(l - 2, j))
        if (l - r) % 2:
            v = -v
        terms.append((v, 2 * r - 2 - m, 2 * l - 2 * r + 2 + m))
    return terms


def times_power(v, x, p):
    if p == 0:
        return v
    if p == 1:
        return v * x
    if p == 2:
        return v * (x * x)
    return v * math.pow(x, float(p))


def swsh_weights_oracle(ells, emms, inclination, azimuth):
    tables = [term_table(int(l), int(m)) for l, m in zip(ells, emms)]
    re = np.empty((len(inclination), len(ells)))
    im = np.empty_like(re)
    for b, (theta, phi) in enumerate(zip(inclination.tolist(), azimuth.tolist())):
        c, s = math.cos(0.5 * theta), math.sin(0.5 * theta)
        for k, (terms, m) in enumerate(zip(tables, emms.tolist())):
            acc = 0.0
            for coef, p, q in terms:
                acc = acc + times_power(times_power(coef, c, p), s, q)
            angle = float(m) * phi
            re[b, k], im[b, k] = acc * math.cos(angle), acc * math.sin(angle)
    out = np.empty(re.shape, np.complex128)
    out.real, out.imag = re, im
    return out
