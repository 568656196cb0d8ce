"""Pure-Python GPRContraction point evaluation, written from the model's definition.

Python floats with IEEE results where the math module would raise (log of 0 or a negative
number, overflow, division by zero), math.fma for every fused step and explicit loops in the
stated orders, so the results are the compiled evaluate's bits.

A model is a plain dict (see `Model`), which `build` also turns into a configured
GPRContraction, so a test states each model once.
"""

import math
from dataclasses import dataclass, field

import numpy as np

INF, NAN = math.inf, math.nan


def log(x):
    if x > 0:
        return math.log(x)
    return -INF if x == 0 else NAN


def exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return INF


def div(a, b):
    try:
        return a / b
    except ZeroDivisionError:
        if math.isnan(a) or a == 0:
            return NAN
        return math.copysign(INF, a) * math.copysign(1.0, b)


def fma(a, b, c):
    try:
        return math.fma(a, b, c)
    except OverflowError:
        return a * b + c
    except ValueError:
        return NAN


@dataclass
class Block:
    ls: tuple
    loc: list
    A: np.ndarray  # (n_train, k*E*O) complex, the argument's layout


@dataclass
class Group:
    scheme: int
    parity: int
    gidx: list
    U: np.ndarray  # (n_train, 3)
    T: np.ndarray  # (n_terms, Pg*E*O) complex
    terms: np.ndarray  # (n_terms, 3)
    blocks: list = field(default_factory=list)


@dataclass
class Key:
    scheme: int
    ls: tuple
    nug: float
    parity: int
    Minv: np.ndarray  # (n, n)
    U: np.ndarray  # (n, 3)


@dataclass
class Model:
    P: int
    E: int
    O: int
    degree: int
    bounds: np.ndarray | None = None  # (3, 2)
    sym: tuple | None = None  # (L0, chi_lo, chi_hi, A0, pn_coords)
    groups: list = field(default_factory=list)
    keys: list = field(default_factory=list)
    piece_key: list | None = None
    mean_signal_var: list | None = None

    @property
    def EO(self):
        return self.E * self.O


def build(model, cls):
    """A configured cls (the module's GPRContraction) holding model."""
    g = cls(model.P, model.E, model.O, model.degree)
    if model.bounds is not None:
        g.set_default_coords(np.asarray(model.bounds, np.float64))
    if model.sym is not None:
        g.set_sym_coords(*model.sym)
    for grp in model.groups:
        gid = g.add_group(
            grp.scheme, grp.parity, np.asarray(grp.gidx, np.int32), grp.U, grp.T, np.asarray(grp.terms, np.int32)
        )
        for blk in grp.blocks:
            g.add_block(gid, np.asarray(blk.ls, np.float64), np.asarray(blk.loc, np.int32), blk.A)
    for key in model.keys:
        g.add_var_key(key.scheme, np.asarray(key.ls, np.float64), key.nug, key.parity, key.Minv, key.U)
    if model.piece_key is not None:
        g.set_var(np.asarray(model.piece_key, np.int32), np.asarray(model.mean_signal_var, np.float64))
    return g


class CoordsNotConfigured(Exception):
    """The compiled call raises RuntimeError with this message."""


def default_coords(bounds, v, clamp):
    """Bounds as stored: all 0.0 before set_default_coords."""
    bounds = np.zeros((3, 2)) if bounds is None else np.asarray(bounds, np.float64)
    x = []
    for j in range(3):
        lo, hi = float(bounds[j][0]), float(bounds[j][1])
        span = hi - lo if hi > lo else 1.0
        d = v[j] - lo
        xj = div(d + d, span) - 1.0
        if clamp:
            xj = max(xj, -1.0)
            xj = min(xj, 1.0)
        x.append(xj)
    return x


def sym_coords(model, v):
    L0, chi_lo, chi_hi, A0, pn = model.sym
    lq, c1, c2 = v
    chi_s = (c1 + c2) * 0.5
    chi_a = (c1 - c2) * 0.5
    if pn:
        qq = exp(lq)
        r = div(qq - 1.0, qq + 1.0)
        u = r * chi_a
        eta = div(qq, (qq + 1.0) * (qq + 1.0))
        f = (eta * 76.0) / 113.0
        chi_s = chi_s + div(u, 1.0 - f)
    span = chi_hi - chi_lo if chi_hi > chi_lo else 1.0
    d = chi_s - chi_lo
    return [div(lq, L0), div(d + d, span) - 1.0, div(chi_a, A0)]


def chebyshev(x, degree, scheme):
    if scheme == 0:
        a = NAN if math.isnan(x) else math.acos(x)
        out = []
        for k in range(degree + 1):
            angle = 0.0 * a if k == 0 else a if k == 1 else a + a if k == 2 else float(k) * a
            out.append(NAN if math.isnan(angle) else math.cos(angle))
        return out
    out = [1.0, x][: degree + 1]
    tx = x + x
    for k in range(2, degree + 1):
        out.append(fma(tx, out[k - 1], -out[k - 2]))
    return out


def sq_exp(x, u, ls):
    h = [div(x[j] - float(u[j]), float(ls[j])) for j in range(3)]
    s = fma(h[2], h[2], fma(h[1], h[1], fma(h[0], h[0], 0.0)))
    return exp(s * -0.5)


def kernel_row(x, U, ls, symmetrise, sg):
    row = [sq_exp(x, u, ls) for u in U]
    if symmetrise:
        xm = [-x[0], x[1], -x[2]]
        mirror = [sq_exp(xm, u, ls) for u in U]
        row = [fma(sg, m, r) * 0.5 for r, m in zip(row, mirror)]
    return row


def column_sum(w, z):
    """Real and imaginary sums of w[t] * z[t]: unfused in whole quads, then fused."""
    L = len(w)
    split = L - L % 4
    re = im = 0.0
    for t in range(L):
        zr, zi = float(z[t].real), float(z[t].imag)
        if t < split:
            re = re + w[t] * zr
            im = im + w[t] * zi
        else:
            re = fma(w[t], zr, re)
            im = fma(w[t], zi, im)
    return re, im


def var_dot(a, b):
    n = len(a)
    acc = 0.0
    for i in range(n):
        acc = fma(a[i], b[i], acc) if (n % 2 == 1 and i == n - 1) else acc + a[i] * b[i]
    return acc


def sign(parity):
    return -1.0 if parity != 0 else 1.0


def key_value(model, key, v):
    sg = sign(key.parity)
    if key.scheme == 0:
        x = default_coords(model.bounds, v, clamp=False)
        row = kernel_row(x, key.U.tolist(), key.ls, False, sg)
        prior = 1.0
    else:
        if model.sym is None:
            raise CoordsNotConfigured("sym coords not configured")
        x = sym_coords(model, v)
        row = kernel_row(x, key.U.tolist(), key.ls, True, sg)
        a2 = div(x[2] + x[2], float(key.ls[2]))
        a = a2 * a2
        b = div(x[0] + x[0], float(key.ls[0]))
        e = exp(fma(b, b, a) * -0.5)
        prior = fma(e, sg, 1.0) * 0.5
    n = len(row)
    if n == 0:
        return max(key.nug, prior)
    w = [var_dot([float(m) for m in key.Minv[r]], row) for r in range(n)]
    d = prior - var_dot(row, w)
    return max(key.nug, d)


def evaluate(model, q, chi1z, chi2z):
    """(coefficients complex128 (P, E, O), variances float64 (P,)) as the compiled evaluate gives them."""
    EO = model.EO
    v = [log(q), float(chi1z), float(chi2z)]
    re = [0.0] * (model.P * EO)
    im = [0.0] * (model.P * EO)
    for grp in model.groups:
        if grp.scheme != 0 and model.sym is None:
            raise CoordsNotConfigured("sym coords not configured")
        if grp.scheme == 0 and model.bounds is None:
            raise CoordsNotConfigured("default coords not configured")
        x = default_coords(model.bounds, v, clamp=True) if grp.scheme == 0 else sym_coords(model, v)
        tables = [chebyshev(x[j], model.degree, grp.scheme) for j in range(3)]
        basis = [(tables[0][a] * tables[1][b]) * tables[2][c] for a, b, c in np.asarray(grp.terms).tolist()]
        for s, p in enumerate(grp.gidx):
            for i in range(EO):
                re[p * EO + i], im[p * EO + i] = column_sum(basis, grp.T[:, s * EO + i])
        for blk in grp.blocks:
            row = kernel_row(x, grp.U.tolist(), blk.ls, grp.scheme == 1, sign(grp.parity))
            for j, slot in enumerate(blk.loc):
                p = grp.gidx[slot]
                for i in range(EO):
                    gr, gi = column_sum(row, blk.A[:, j * EO + i])
                    re[p * EO + i] = re[p * EO + i] + gr
                    im[p * EO + i] = im[p * EO + i] + gi
    coefs = np.empty((model.P, model.E, model.O), np.complex128)
    coefs.real = np.array(re, np.float64).reshape(coefs.shape)
    coefs.imag = np.array(im, np.float64).reshape(coefs.shape)
    var = [0.0] * model.P
    if model.piece_key is not None and model.P > 0:
        values = [key_value(model, key, v) for key in model.keys]
        var = [values[k] * float(m) for k, m in zip(model.piece_key[: model.P], model.mean_signal_var[: model.P])]
    return coefs, np.array(var, np.float64)
