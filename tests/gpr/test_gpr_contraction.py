"""GPRContraction: configuration, evaluate, evaluate_batch, evaluate_batch_into and gpr_scatter_calls."""

import math

import numpy as np
import pytest
from numpy.polynomial import chebyshev

from redivazidaduv import dizevezaze as dz
from tests.gpr import oracle_gpr_contraction as oracle
from tests.gpr.contraction_cases import (
    POINTS,
    SIZES,
    rich_model,
    small_model,
    team_batch,
    thetas_of,
    wide_model,
)
from tests.gpr.oracle_gpr_contraction import Block, Group, Key, Model, build
from tests.helpers import assert_same_bits, cnormal, exact, misaligned

# ---------------------------------------------------------------- the oracle itself


def textbook(model, q, chi1z, chi2z):
    """NumPy's Chebyshev series and the textbook GP mean and variance, in their own order."""
    v = np.array([math.log(q), chi1z, chi2z])
    EO = model.EO
    coefs = np.zeros((model.P, EO), complex)

    def cheb(x, k):
        return chebyshev.chebval(x, np.eye(model.degree + 1)[k])

    def kern(x, U, ls):
        return np.exp(-0.5 * np.sum(((x - U) / ls) ** 2, axis=1))

    def coords(scheme, clamp):
        if scheme == 0:
            b = model.bounds
            x = 2 * (v - b[:, 0]) / np.where(b[:, 1] > b[:, 0], b[:, 1] - b[:, 0], 1.0) - 1
            return np.clip(x, -1, 1) if clamp else x
        L0, lo, hi, A0, pn = model.sym
        chi_s, chi_a = (chi1z + chi2z) / 2, (chi1z - chi2z) / 2
        if pn:
            eta = q / (1 + q) ** 2
            chi_s += (q - 1) / (q + 1) * chi_a / (1 - 76 * eta / 113)
        return np.array([v[0] / L0, 2 * (chi_s - lo) / (hi - lo) - 1, chi_a / A0])

    for g in model.groups:
        x = coords(g.scheme, True)
        basis = np.array([cheb(x[0], a) * cheb(x[1], b) * cheb(x[2], c) for a, b, c in g.terms])
        trend = basis @ g.T
        for s, p in enumerate(g.gidx):
            coefs[p] = trend[s * EO : (s + 1) * EO]
        for blk in g.blocks:
            k = kern(x, g.U, np.array(blk.ls))
            if g.scheme == 1:
                k = (k + (-1 if g.parity else 1) * kern(x * [-1, 1, -1], g.U, np.array(blk.ls))) / 2
            gp = k @ blk.A
            for j, s in enumerate(blk.loc):
                coefs[g.gidx[s]] += gp[j * EO : (j + 1) * EO]
    values = []
    for kk in model.keys:
        ls = np.array(kk.ls)
        if kk.scheme == 0:
            x = coords(0, False)
            k, prior = kern(x, kk.U, ls), 1.0
        else:
            x = coords(1, False)
            sg = -1 if kk.parity else 1
            k = (kern(x, kk.U, ls) + sg * kern(x * [-1, 1, -1], kk.U, ls)) / 2
            prior = (1 + sg * np.exp(-0.5 * ((2 * x[0] / ls[0]) ** 2 + (2 * x[2] / ls[2]) ** 2))) / 2
        values.append(max(prior - k @ kk.Minv @ k, kk.nug))
    var = np.array([values[k] * m for k, m in zip(model.piece_key, model.mean_signal_var)])
    return coefs.reshape(model.P, model.E, model.O), var


@pytest.mark.parametrize("pn", [False, True], ids=["plain", "pn"])
def test_oracle_matches_numpy_chebyshev_and_textbook_gp(pn):
    model = rich_model(n_terms=8, n_train=7, pn=pn)
    for point in POINTS[:4]:
        coefs, var = oracle.evaluate(model, *point)
        want_c, want_v = textbook(model, *point)
        np.testing.assert_allclose(coefs, want_c, rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(var, want_v, rtol=1e-12, atol=1e-14)
    assert not coefs[6].any()  # the uncovered piece


# ---------------------------------------------------------------- evaluate


@pytest.mark.parametrize("pn", [False, True], ids=["plain", "pn"])
@pytest.mark.parametrize("sizes", SIZES, ids=[f"terms{t}-train{n}" for t, n in SIZES])
def test_evaluate_is_the_oracle_bit_for_bit(sizes, pn):
    model = rich_model(*sizes, pn=pn)
    g = build(model, dz.GPRContraction)
    for point in POINTS:
        got = g.evaluate(*point)
        want = oracle.evaluate(model, *point)
        assert_same_bits(got[0], want[0])
        assert_same_bits(got[1], want[1])


def test_evaluate_edge_behaviour():
    model = rich_model(4, 3)
    g = build(model, dz.GPRContraction)
    # Exchange-symmetric point: the odd scheme-1 group's kernel rows vanish (trend alone), and the
    # odd symmetric key has prior 0 and a zero kernel row, so it yields its nug.
    coefs, var = g.evaluate(1.0, 0.4, 0.4)
    alone = Model(**{**model.__dict__, "groups": [Group(**{**model.groups[1].__dict__, "blocks": []})]})
    assert_same_bits(coefs[[3, 1]], oracle.evaluate(alone, 1.0, 0.4, 0.4)[0][[3, 1]])
    assert var[1] == model.keys[1].nug * model.mean_signal_var[1]
    # Outside the bounds the scheme-0 key sees the unclamped coordinate, the group the clamped one.
    x = oracle.default_coords(model.bounds, [math.log(40.0), 0.95, 0.99], clamp=False)
    assert x[0] > 1.0 and x[2] == 2 * (0.99 - 0.3) - 1  # lo = hi: span 1
    # pn_coords changes nothing at q = 1 and something at q = 2, chi1z = 0.5, chi2z = -0.5.
    plain = build(rich_model(4, 3, pn=False), dz.GPRContraction)
    assert_same_bits(plain.evaluate(1.0, 0.5, -0.5)[0], g.evaluate(1.0, 0.5, -0.5)[0])
    assert not np.array_equal(plain.evaluate(2.0, 0.5, -0.5)[0][3], g.evaluate(2.0, 0.5, -0.5)[0][3])


def test_fresh_and_sparse_models():
    g = dz.GPRContraction(2, 3, 4, 0)
    coefs, var = g.evaluate(1.5, 0.1, 0.2)
    assert coefs.shape == (2, 3, 4) and coefs.dtype == np.complex128 and not coefs.any()
    assert var.shape == (2,) and var.dtype == np.float64 and not var.any()
    # A group-less model evaluates for any degree; add_group then refuses it.
    g = dz.GPRContraction(2, 1, 1, 9)
    assert not g.evaluate(2.0, 0, 0)[0].any()
    with pytest.raises(ValueError, match=exact("degree must lie in 0..7")):
        g.add_group(
            1, 0, np.array([0], np.int32), np.zeros((1, 3)), np.zeros((1, 1), complex), np.zeros((1, 3), np.int32)
        )
    # Variance keys without set_var, a symmetric one without set_sym_coords: all variances 0.0.
    g = dz.GPRContraction(2, 1, 1, 0)
    g.add_var_key(1, np.ones(3), 0.5, 0, np.eye(1), np.zeros((1, 3)))
    assert_same_bits(g.evaluate_batch(thetas_of(POINTS[:3]))[1], np.zeros((3, 2)))


def test_configuration_returns_indices_and_keeps_what_it_should(rng):
    g = dz.GPRContraction(3, 1, 2, 2)
    g.set_default_coords(np.array([[5.0, 6.0]] * 3))
    g.set_default_coords(np.array([[-1.0, 1.0], [-0.5, 0.5], [0.0, 2.0]]))
    g.set_sym_coords(9.0, 0.0, 1.0, 9.0, True)
    g.set_sym_coords(1.0, 0.0, 0.0, 1.0, False)  # a degenerate span is taken as is (span 1)
    U, T, terms = rng.uniform(-1, 1, (2, 3)), cnormal(rng, (2, 4)), np.array([[0, 1, 2], [2, 0, 1]], np.int32)
    A, ls = cnormal(rng, (2, 4)), np.array([0.7, 1.1, 0.9, 55.0])
    assert [
        g.add_group(1, 0, i32(i), np.zeros((1, 3)), np.zeros((0, 2), complex), np.zeros((0, 3), np.int32))
        for i in range(3)
    ] == [0, 1, 2]
    assert g.add_group(0, 0, np.zeros(0, np.int32), U, np.zeros((2, 0), complex), terms) == 3
    # ls's fourth entry is ignored.
    assert g.add_group(2, 0, i32(1, 0), U, T, terms) == 4
    g.add_block(4, ls, i32(1, 0), A)
    assert [g.add_var_key(0, ls, 0.0, 0, np.eye(2) * (k + 1), U) for k in range(2)] == [0, 1]
    g.set_var(i32(0, 1, 1), np.array([1.0, 2.0, 3.0]))
    model = Model(
        P=3,
        E=1,
        O=2,
        degree=2,
        bounds=np.array([[-1.0, 1.0], [-0.5, 0.5], [0.0, 2.0]]),
        sym=(1.0, 0.0, 0.0, 1.0, False),
        groups=[Group(1, 0, [i], np.zeros((1, 3)), np.zeros((0, 2), complex), np.zeros((0, 3), int)) for i in range(3)]
        + [
            Group(0, 0, [], U, np.zeros((2, 0), complex), terms),
            Group(2, 0, [1, 0], U, T, terms, [Block(tuple(ls[:3]), [1, 0], A)]),
        ],
        keys=[Key(0, tuple(ls[:3]), 0.0, 0, np.eye(2) * (k + 1), U) for k in range(2)],
        piece_key=[0, 1, 1],
        mean_signal_var=[1.0, 2.0, 3.0],
    )
    for point in POINTS[:4]:
        got, want = g.evaluate(*point), oracle.evaluate(model, *point)
        assert_same_bits(got[0], want[0])
        assert_same_bits(got[1], want[1])


# ---------------------------------------------------------------- batches


@pytest.mark.parametrize(
    "sizes", [(1, 1), (2, 2), (3, 3), (5, 5), (6, 6), (7, 7)], ids=lambda s: f"terms{s[0]}-train{s[1]}"
)
@pytest.mark.parametrize("B", [1, 2, 3, 4, 5, 9])
def test_batch_rows_are_evaluate_bit_for_bit(B, sizes):
    model = rich_model(*sizes)
    g = build(model, dz.GPRContraction)
    points = [POINTS[i % len(POINTS)] for i in range(B)]
    coefs, var = g.evaluate_batch(thetas_of(points))
    assert coefs.shape == (B, 7, 2, 3) and var.shape == (B, 7)
    for b, point in enumerate(points):
        c, v = g.evaluate(*point)
        assert_same_bits(coefs[b], c)
        assert_same_bits(var[b], v)


def test_batch_into_identity_and_scattered_slots(rng):
    model = rich_model(5, 6)
    g = build(model, dz.GPRContraction)
    thetas = thetas_of(POINTS + POINTS[:3])
    B = len(thetas)
    coefs, var = g.evaluate_batch(thetas)

    dest = cnormal(rng, (B, 7, 2, 3))
    calls = dz.gpr_scatter_calls()
    assert_same_bits(g.evaluate_batch_into(thetas, dest, np.arange(7, dtype=np.int32)), var)
    assert_same_bits(dest, coefs)
    assert dz.gpr_scatter_calls() == calls + 1

    # Pieces 1 and 4 unwanted (-1 and -7 alike), the uncovered piece 6 wanted: it reads zeros.
    dst = np.array([8, -1, 0, 5, -7, 2, 3], np.int32)
    dest = cnormal(rng, (B, 9, 2, 3))
    before = dest.copy()
    assert_same_bits(g.evaluate_batch_into(thetas, dest, dst), var)
    for p, d in enumerate(dst):
        if d >= 0:
            assert_same_bits(dest[:, d], coefs[:, p])
    assert not dest[:, 3].any()
    untouched = [s for s in range(9) if s not in dst]
    assert_same_bits(dest[:, untouched], before[:, untouched])

    # Nothing wanted: dest untouched, variances still computed, the call counted.
    calls = dz.gpr_scatter_calls()
    assert_same_bits(g.evaluate_batch_into(thetas, dest, np.full(7, -1, np.int32)), var)
    assert_same_bits(dest[:, untouched], before[:, untouched])
    assert dz.gpr_scatter_calls() == calls + 1


def test_misaligned_inputs_give_the_aligned_bits(rng):
    g = build(rich_model(4, 5), dz.GPRContraction)
    thetas = thetas_of(POINTS[:5])
    dst = np.array([6, 5, 4, 3, 2, 1, 0], np.int32)
    coefs, var = g.evaluate_batch(thetas)
    got_c, got_v = g.evaluate_batch(misaligned(thetas))
    assert_same_bits(got_c, coefs)
    assert_same_bits(got_v, var)
    want = np.zeros((5, 7, 2, 3), complex)
    g.evaluate_batch_into(thetas, want, dst)
    dest = np.zeros((5, 7, 2, 3), complex)
    assert_same_bits(g.evaluate_batch_into(misaligned(thetas), dest, misaligned(dst)), var)
    assert_same_bits(dest, want)


def test_misaligned_configuration_arrays_are_copied():
    model = rich_model(5, 6)
    g = build(model, dz.GPRContraction)
    for grp in model.groups:
        grp.U, grp.T = misaligned(grp.U), misaligned(grp.T)
        for blk in grp.blocks:
            blk.A = misaligned(blk.A)
    for k in model.keys:
        k.Minv, k.U = misaligned(k.Minv), misaligned(k.U)
    model.bounds = misaligned(model.bounds)
    shifted = build(model, dz.GPRContraction)
    thetas = thetas_of(POINTS)
    for got, want in zip(shifted.evaluate_batch(thetas), g.evaluate_batch(thetas)):
        assert_same_bits(got, want)


def test_empty_batches_need_no_configuration():
    g = dz.GPRContraction(3, 2, 2, 1)
    g.add_group(1, 0, np.array([0], np.int32), np.zeros((1, 3)), np.zeros((1, 4), complex), np.zeros((1, 3), np.int32))
    coefs, var = g.evaluate_batch(np.zeros((0, 3)))
    assert coefs.shape == (0, 3, 2, 2) and var.shape == (0, 3)
    calls = dz.gpr_scatter_calls()
    assert g.evaluate_batch_into(
        np.zeros((0, 3)), np.zeros((0, 5, 2, 2), complex), np.array([0, 1, 2], np.int32)
    ).shape == (0, 3)
    assert dz.gpr_scatter_calls() == calls + 1
    # Pieces without coefficients (E = 0) take no work item at all.
    g = dz.GPRContraction(2, 0, 3, 1)
    g.set_sym_coords(1.0, -1.0, 1.0, 1.0, False)
    g.add_group(1, 0, i32(1), np.zeros((2, 3)), np.zeros((3, 0), complex), np.zeros((3, 3), np.int32))
    coefs, var = g.evaluate_batch(thetas_of(POINTS[:5]))
    assert coefs.shape == (5, 2, 0, 3) and var.shape == (5, 2)


THREADS = """
from tests.gpr.contraction_cases import rich_model, POINTS
from tests.gpr.oracle_gpr_contraction import build
g = build(rich_model(5, 7), dz.GPRContraction)
thetas = np.array(POINTS * 40)
out["c"], out["v"] = g.evaluate_batch(thetas)
out["c2"], out["v2"] = g.evaluate_batch(thetas[:2])
out["into"] = np.zeros((len(thetas), 8, 2, 3), complex)
out["vi"] = g.evaluate_batch_into(thetas, out["into"], np.array([7, 0, -1, 1, 2, 3, 4], np.int32))
out["p"], out["pv"] = g.evaluate(*POINTS[0])
# Calls whose launches are big enough for the team at 8 threads.
from tests.gpr.contraction_cases import team_batch, wide_model
big, rows = team_batch(256)
out["team"], out["team_v"] = big.evaluate_batch(rows)
out["wide"], out["wide_v"] = build(wide_model(), dz.GPRContraction).evaluate(*POINTS[0])
# One row whose tiles the team shares.
out["row"], out["row_v"] = build(wide_model(n_train=200), dz.GPRContraction).evaluate_batch(np.array(POINTS[:1]))
"""


def test_results_do_not_depend_on_the_thread_count(across_threads):
    out = across_threads(THREADS)
    g = build(rich_model(5, 7), dz.GPRContraction)
    c, v = g.evaluate_batch(thetas_of(POINTS * 40))
    assert_same_bits(out["c"], c)
    assert_same_bits(out["v"], v)
    assert_same_bits(out["c2"], c[:2])
    assert_same_bits(out["into"][:, 0], c[:, 1])
    assert_same_bits(out["p"], c[0])
    # The team's rows against one-row calls, which run on the calling thread.
    big, rows = team_batch(256)
    for b in (0, 127, 255):
        one_c, one_v = big.evaluate_batch(rows[b : b + 1])
        assert_same_bits(one_c[0], out["team"][b])
        assert_same_bits(one_v[0], out["team_v"][b])
    # The point path's team launch at 8 threads: the one-thread run's bits (above), and the batch path's.
    wide_c, wide_v = build(wide_model(), dz.GPRContraction).evaluate_batch(thetas_of(POINTS[:1]))
    assert_same_bits(out["wide"], wide_c[0])
    assert_same_bits(out["wide_v"], wide_v[0])
    row_c, row_v = build(wide_model(n_train=200), dz.GPRContraction).evaluate(*POINTS[0])
    assert_same_bits(out["row"][0], row_c)
    assert_same_bits(out["row_v"][0], row_v)


# ---------------------------------------------------------------- errors


def base():
    return build(small_model(), dz.GPRContraction)


Z3 = np.zeros((2, 3))
T2 = np.zeros((2, 4), complex)
TERMS = np.zeros((2, 3), np.int32)


def i32(*v):
    return np.array(v, np.int32)


# (call on a configured model, exception, message or None for the binding layer's own).
CONFIG_ERRORS = {
    "bounds-shape": (lambda g: g.set_default_coords(np.zeros((2, 3))), ValueError, "bounds must be (3, 2)"),
    "bounds-1d": (lambda g: g.set_default_coords(np.zeros(6)), ValueError, "bounds must be (3, 2)"),
    "gidx-0d": (lambda g: g.add_group(0, 0, np.int32(0), Z3, T2, TERMS), IndexError, None),
    "U-cols": (
        lambda g: g.add_group(0, 0, i32(0, 1), np.zeros((2, 2)), T2, TERMS),
        ValueError,
        "U must be (n_train, 3)",
    ),
    "T-cols": (
        lambda g: g.add_group(0, 0, i32(0, 1), Z3, np.zeros((2, 3), complex), TERMS),
        ValueError,
        "T must be (n_terms, Pg*E*O)",
    ),
    "terms-cols": (
        lambda g: g.add_group(0, 0, i32(0, 1), Z3, T2, np.zeros((2, 2), np.int32)),
        ValueError,
        "terms must be (n_terms, 3)",
    ),
    "terms-rows": (
        lambda g: g.add_group(0, 0, i32(0, 1), Z3, T2, np.zeros((3, 3), np.int32)),
        ValueError,
        "terms must be (n_terms, 3)",
    ),
    "U-before-gidx-range": (
        lambda g: g.add_group(0, 0, i32(0, 9), np.zeros((2, 2)), T2, TERMS),
        ValueError,
        "U must be (n_train, 3)",
    ),
    "gidx-high": (
        lambda g: g.add_group(0, 0, i32(0, 3), Z3, T2, TERMS),
        ValueError,
        "gidx entries must be distinct pieces in 0..P-1",
    ),
    "gidx-negative": (
        lambda g: g.add_group(0, 0, i32(-1, 0), Z3, T2, TERMS),
        ValueError,
        "gidx entries must be distinct pieces in 0..P-1",
    ),
    "gidx-repeated": (
        lambda g: g.add_group(0, 0, i32(2, 2), Z3, T2, TERMS),
        ValueError,
        "gidx entries must be distinct pieces in 0..P-1",
    ),
    "gidx-empty-rows": (
        lambda g: g.add_group(0, 0, np.zeros((2, 0), np.int32), Z3, T2, TERMS),
        ValueError,
        "gidx must hold Pg values",
    ),
    "gidx-int32": (
        lambda g: g.add_group(0, 0, np.array([0, 2**32 + 1]), Z3, T2, TERMS),
        ValueError,
        "gidx values must lie in the int32 range",
    ),
    "terms-above-degree": (
        lambda g: g.add_group(0, 0, i32(0, 1), Z3, T2, np.array([[0, 0, 0], [0, 4, 0]], np.int32)),
        ValueError,
        "terms entries must lie in 0..degree",
    ),
    "terms-negative": (
        lambda g: g.add_group(0, 0, i32(0, 1), Z3, T2, np.array([[0, 0, -1], [0, 0, 0]], np.int32)),
        ValueError,
        "terms entries must lie in 0..degree",
    ),
    "gid-past": (lambda g: g.add_block(1, np.ones(3), i32(0), np.zeros((3, 2), complex)), IndexError, None),
    "gid-negative": (lambda g: g.add_block(-1, np.ones(3), i32(0), np.zeros((3, 2), complex)), IndexError, None),
    "ls-short": (lambda g: g.add_block(0, np.ones(2), i32(0), np.zeros((3, 2), complex)), IndexError, None),
    "ls-2d": (lambda g: g.add_block(0, np.ones((3, 1)), i32(0), np.zeros((3, 2), complex)), IndexError, None),
    "loc-0d": (lambda g: g.add_block(0, np.ones(3), np.int32(0), np.zeros((3, 2), complex)), IndexError, None),
    "A-rows": (
        lambda g: g.add_block(0, np.ones(3), i32(0), np.zeros((2, 2), complex)),
        ValueError,
        "A must be (n_train, k*E*O)",
    ),
    "A-cols": (
        lambda g: g.add_block(0, np.ones(3), i32(0, 1), np.zeros((3, 2), complex)),
        ValueError,
        "A must be (n_train, k*E*O)",
    ),
    "loc-high": (
        lambda g: g.add_block(0, np.ones(3), i32(2), np.zeros((3, 2), complex)),
        ValueError,
        "loc entries must be distinct slots in 0..Pg-1",
    ),
    "loc-repeated": (
        lambda g: g.add_block(0, np.ones(3), i32(1, 1), np.zeros((3, 4), complex)),
        ValueError,
        "loc entries must be distinct slots in 0..Pg-1",
    ),
    "key-ls-short": (lambda g: g.add_var_key(0, np.ones(2), 0.0, 0, np.eye(2), Z3), IndexError, None),
    "key-U-0d": (lambda g: g.add_var_key(0, np.ones(3), 0.0, 0, np.eye(2), np.float64(0)), IndexError, None),
    "Minv-shape": (lambda g: g.add_var_key(0, np.ones(3), 0.0, 0, np.eye(3), Z3), ValueError, "Minv must be (n, n)"),
    "key-U-cols": (
        lambda g: g.add_var_key(0, np.ones(3), 0.0, 0, np.eye(2), np.zeros((2, 2))),
        ValueError,
        "U must be (n_train, 3)",
    ),
    "piece_key-len": (lambda g: g.set_var(i32(0, 0), np.ones(3)), ValueError, "per-piece var arrays must be (P,)"),
    "msv-len": (lambda g: g.set_var(i32(0, 0, 0), np.ones(4)), ValueError, "per-piece var arrays must be (P,)"),
    "piece_key-0d": (lambda g: g.set_var(np.int32(0), np.ones(3)), IndexError, None),
    "piece_key-empty-rows": (
        lambda g: g.set_var(np.zeros((3, 0), np.int32), np.ones(3)),
        ValueError,
        "per-piece var arrays must be (P,)",
    ),
    "gidx-2d": (
        lambda g: g.add_group(0, 0, np.array([[0, 1], [0, 1]], np.int32), Z3, T2, TERMS),
        ValueError,
        "gidx must have shape (2,), got (2, 2)",
    ),
    "loc-2d": (
        lambda g: g.add_block(0, np.ones(3), np.array([[0, 0]], np.int32), np.zeros((3, 2), complex)),
        ValueError,
        "loc must have shape (1,), got (1, 2)",
    ),
    "piece_key-2d": (
        lambda g: g.set_var(np.zeros((3, 2), np.int32), np.ones(3)),
        ValueError,
        "piece_key must have shape (3,), got (3, 2)",
    ),
    "mean_signal_var-2d": (
        lambda g: g.set_var(i32(0, 0, 0), np.ones((3, 2))),
        ValueError,
        "mean_signal_var must have shape (3,), got (3, 2)",
    ),
}


@pytest.mark.parametrize("case", list(CONFIG_ERRORS))
def test_a_failed_configuration_call_changes_nothing(case):
    call, exc, msg = CONFIG_ERRORS[case]
    g = base()
    thetas = thetas_of(POINTS[:4])
    before = g.evaluate_batch(thetas)
    with pytest.raises(exc, match=exact(msg) if msg else None):
        call(g)
    after = g.evaluate_batch(thetas)
    assert_same_bits(after[0], before[0])
    assert_same_bits(after[1], before[1])
    # Nothing was appended either: the next indices are the ones before the call.
    assert g.add_group(0, 0, i32(2), np.zeros((1, 3)), np.zeros((1, 2), complex), np.zeros((1, 3), np.int32)) == 1
    assert g.add_var_key(0, np.ones(3), 0.0, 0, np.eye(1), np.zeros((1, 3))) == 1


# Each one-axis configuration array: the method and the position it takes it at.
TALL = {
    "gidx": ("add_group", 2),
    "loc": ("add_block", 2),
    "piece_key": ("set_var", 0),
    "mean_signal_var": ("set_var", 1),
}


@pytest.mark.parametrize("which", list(TALL))
def test_a_trailing_axis_of_length_1_gives_the_same_bits(which):
    method, position = TALL[which]

    def call(self, *args):
        args = list(args)
        args[position] = args[position][:, None]
        return getattr(dz.GPRContraction, method)(self, *args)

    tall = type("Tall", (dz.GPRContraction,), {method: call})
    thetas = thetas_of(POINTS[:5])
    want = build(small_model(), dz.GPRContraction).evaluate_batch(thetas)
    got = build(small_model(), tall).evaluate_batch(thetas)
    assert_same_bits(got[0], want[0])
    assert_same_bits(got[1], want[1])


@pytest.mark.parametrize(
    "args, msg",
    [
        ((-1, 1, 1), "P, E and O must be non-negative"),
        ((1, 1, -2), "P, E and O must be non-negative"),
        ((0, 2**16, 2**15), "E*O and P*E*O must be below 2**31"),
        ((2**11, 2**10, 2**10), "E*O and P*E*O must be below 2**31"),
    ],
    ids=["P", "O", "EO", "PEO"],
)
def test_constructor_refuses_sizes_kernels_cannot_index(args, msg):
    with pytest.raises(ValueError, match=exact(msg)):
        dz.GPRContraction(*args, 0)
    assert dz.GPRContraction(0, 0, 0, 0).evaluate(1.0, 0.0, 0.0)[0].shape == (0, 0, 0)


def dest_with_offset(shape, offset):
    """A writeable complex128 array whose address is `offset` bytes past 16-byte alignment."""
    n = int(np.prod(shape))
    buf = np.zeros(16 * n + 32, np.uint8)
    k = (offset - buf.ctypes.data) % 16
    return np.frombuffer(buf.data, np.complex128, count=n, offset=k).reshape(shape)


def readonly(a):
    a.flags.writeable = False
    return a


GOOD = {"thetas": thetas_of(POINTS[:3]), "dst": i32(2, -1, 0)}
INTO_ERRORS = {
    "thetas-cols": ({"thetas": np.zeros((3, 4))}, ValueError, "thetas must be (B, 3)"),
    "thetas-1d": ({"thetas": np.ones(3)}, ValueError, "thetas must be (B, 3)"),
    "thetas-first": ({"thetas": np.ones(3), "dest": np.zeros(3)}, ValueError, "thetas must be (B, 3)"),
    "dest-3d": ({"dest": np.zeros((3, 4, 2), complex)}, ValueError, "dest must be (B, P_dst, E, O)"),
    "dest-B": (
        {"dest": np.zeros((2, 4, 1, 2), complex)},
        ValueError,
        "dest must be (B, P_dst, E, O) with this plan's B, E and O",
    ),
    "dest-E": (
        {"dest": np.zeros((3, 4, 2, 2), complex)},
        ValueError,
        "dest must be (B, P_dst, E, O) with this plan's B, E and O",
    ),
    "dest-O": (
        {"dest": np.zeros((3, 4, 1, 3), complex)},
        ValueError,
        "dest must be (B, P_dst, E, O) with this plan's B, E and O",
    ),
    "dest-float64": ({"dest": np.zeros((3, 4, 1, 2))}, ValueError, "dest must be complex128"),
    "dest-big-endian": ({"dest": np.zeros((3, 4, 1, 2), ">c16")}, ValueError, "dest must be complex128"),
    "dest-fortran": (
        {"dest": np.asfortranarray(np.zeros((3, 4, 1, 2), complex))},
        ValueError,
        "dest must be C-contiguous",
    ),
    "dest-strided": ({"dest": np.zeros((3, 8, 1, 2), complex)[:, ::2]}, ValueError, "dest must be C-contiguous"),
    "dest-readonly": ({"dest": readonly(np.zeros((3, 4, 1, 2), complex))}, ValueError, "dest must be writeable"),
    "dest-misaligned": ({"dest": dest_with_offset((3, 4, 1, 2), 4)}, ValueError, "dest must be aligned"),
    "dst-len": ({"dst": i32(0, 1)}, ValueError, "dst must be (P,) for this plan"),
    "dst-2d": ({"dst": np.zeros((3, 1), np.int32)}, ValueError, "dst must be (P,) for this plan"),
    "dst-high": ({"dst": i32(0, 4, 1)}, ValueError, "dst index out of range for dest"),
    "dst-high-before-repeat": ({"dst": i32(1, 1, 4)}, ValueError, "dst index out of range for dest"),
    "dst-repeated": ({"dst": i32(3, -1, 3)}, ValueError, "dst entries must name distinct slots"),
    "dst-int32": ({"dst": np.array([0, 1, -(2**40)])}, ValueError, "dst values must lie in the int32 range"),
    "dest-list": ({"dest": [[0j]]}, TypeError, "dest must be an ndarray (it is written in place), got list"),
    "dest-none-before-thetas": (
        {"thetas": np.ones(3), "dest": None},
        TypeError,
        "dest must be an ndarray (it is written in place), got NoneType",
    ),
    "piece_key-unknown": (
        {"model": lambda g: g.set_var(i32(0, 1, 0), np.ones(3))},
        ValueError,
        "piece_key entries must name variance keys in 0..n_keys-1",
    ),
}


@pytest.mark.parametrize("case", list(INTO_ERRORS))
def test_refused_batch_into_leaves_dest_and_counter(case, rng):
    change, exc, msg = INTO_ERRORS[case]
    g = base()
    if "model" in change:
        change["model"](g)
    dest = change.get("dest", cnormal(rng, (3, 4, 1, 2)))
    before = np.array(dest, copy=True)
    calls = dz.gpr_scatter_calls()
    with pytest.raises(exc, match=exact(msg) if msg else None):
        g.evaluate_batch_into(change.get("thetas", GOOD["thetas"]), dest, change.get("dst", GOOD["dst"]))
    assert dz.gpr_scatter_calls() == calls
    assert_same_bits(np.asarray(dest), before)


@pytest.mark.parametrize("call", ["evaluate", "evaluate_batch"])
def test_piece_key_naming_no_key_is_refused_until_the_key_exists(call):
    g = base()
    g.set_var(i32(0, 1, 0), np.ones(3))
    run = (lambda: g.evaluate(*POINTS[0])) if call == "evaluate" else (lambda: g.evaluate_batch(np.zeros((0, 3))))
    with pytest.raises(ValueError, match=exact("piece_key entries must name variance keys in 0..n_keys-1")):
        run()
    g.add_var_key(0, np.ones(3), 0.1, 0, np.eye(1), np.zeros((1, 3)))
    run()


def unconfigured(which):
    """small_model without one coordinate map, with a symmetric key when `which` is "key"."""
    m = small_model()
    if which == "default":
        m.bounds = None
    elif which == "sym-group":
        m.sym = None
        m.groups[0].scheme = 1
    else:
        m.sym = None
        m.keys.append(Key(2, (1.0, 1.0, 1.0), 0.0, 0, np.eye(1), np.zeros((1, 3))))
    return m


@pytest.mark.parametrize(
    "which, msg",
    [
        ("default", "default coords not configured"),
        ("sym-group", "sym coords not configured"),
        ("key", "sym coords not configured"),
    ],
)
def test_missing_coordinate_maps_raise_and_batch_into_counts(which, msg, rng):
    model = unconfigured(which)
    g = build(model, dz.GPRContraction)
    with pytest.raises(RuntimeError, match=exact(msg)):
        g.evaluate(*POINTS[0])
    with pytest.raises(RuntimeError, match=exact(msg)):
        g.evaluate_batch(thetas_of(POINTS[:2]))
    dest = cnormal(rng, (2, 3, 1, 2))
    calls = dz.gpr_scatter_calls()
    with pytest.raises(RuntimeError, match=exact(msg)):
        g.evaluate_batch_into(thetas_of(POINTS[:2]), dest, i32(0, 1, 2))
    assert dz.gpr_scatter_calls() == calls + 1
    if which == "key":  # every coefficient is written before the variance keys are reached
        model.keys, model.piece_key = [], None
        assert_same_bits(dest, build(model, dz.GPRContraction).evaluate_batch(thetas_of(POINTS[:2]))[0])
