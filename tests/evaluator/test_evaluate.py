"""Batch evaluator at phase samples: BatchEvaluator64/32.evaluate, evaluate_batch, staging and lifecycle."""

import numpy as np
import pytest
from numpy.polynomial import chebyshev

from redivazidaduv import dizevezaze as dz
from tests.evaluator.fits import (
    BLOCKS_ALL_WIDTHS,
    BLOCKS_REPEATED,
    EVALUATOR,
    LOOP_M,
    TABLE_M,
    configured,
    make_fit,
    width,
)
from tests.evaluator.oracle_evaluate import evaluate_oracle
from tests.helpers import COMPLEX, assert_same_bits, cnormal, exact, misaligned

CASES = [
    pytest.param(dict(m=TABLE_M), id="table"),
    pytest.param(dict(m=LOOP_M, sign=-1.0, rates=True, rows=True), id="loop-rates-rows"),
    pytest.param(dict(m=LOOP_M, rates=True, blocks=BLOCKS_ALL_WIDTHS), id="loop-rates-mix"),
    pytest.param(dict(m=(2, -1, 0, 5, -16), sign=-1.0, blocks=BLOCKS_REPEATED, rows=True, B=3), id="table-mix-rows"),
    pytest.param(dict(m=(0, 3, -2), E=1, O=1, rates=True), id="one-element-one-coef"),
    pytest.param(dict(m=(0, 0), O=3, sign=0.0), id="unrotated"),
    pytest.param(dict(m=()), id="no-pieces"),
    pytest.param(dict(m=(1, -17), rows=True, empty=True), id="no-samples"),
]


@pytest.mark.parametrize("case", CASES)
def test_evaluate_matches_oracle(case, dtype, rng):
    fit = make_fit(rng, dtype, **case)
    assert_same_bits(configured(dtype, fit).evaluate(fit["phi"]), evaluate_oracle(**fit, dtype=dtype))


def reference(fit):
    """The same values by numpy's Chebyshev series and complex exponentials, in double, and a
    per-sample magnitude of the summed terms to scale the tolerance."""
    breaks = fit["breaks"].astype(np.float64)
    coefs = fit["coefs"].astype(np.complex128)
    B, P, E, _ = coefs.shape
    phi = np.broadcast_to(fit["phi"].astype(np.float64), (B, fit["phi"].shape[-1]))
    phi = np.where(np.isfinite(phi), phi, 0.0)  # non-finite phases are checked apart
    e = np.clip(np.searchsorted(breaks, phi, side="right") - 1, 0, E - 1)
    x = 2.0 * (phi - breaks[e]) / (breaks[e + 1] - breaks[e]) - 1.0
    val = np.empty((B, P, phi.shape[1]), np.complex128)
    terms = np.zeros((B, P, phi.shape[1]))
    for b, p, s in np.ndindex(val.shape):
        c = coefs[b, p, e[b, s]]
        val[b, p, s] = chebyshev.chebval(x[b, s], c)
        terms[b, p, s] = chebyshev.chebval(max(1.0, abs(x[b, s])), np.abs(c))
    val *= np.exp(1j * fit["m"][None, :, None] * fit["phase_sign"] * phi[:, None, :])
    if fit["rates"] is not None:
        val *= np.exp(1j * fit["rates"].astype(np.float64)[:, :, None] * phi[:, None, :])
    if fit["mix"] is not None:
        mix = fit["mix"].astype(np.complex128)
        for k, row in enumerate(fit["blocks"]):
            pieces = list(row[: width(row)])
            if pieces:
                mk = mix[:, k, : len(pieces), : len(pieces)]
                val[:, pieces] = np.einsum("brc,bcs->brs", mk, val[:, pieces])
                terms[:, pieces] = np.einsum("brc,bcs->brs", np.abs(mk), terms[:, pieces])
    return val, terms.max(axis=1, initial=0.0)[:, None, :]


@pytest.mark.parametrize("case", CASES)
def test_oracle_is_the_chebyshev_series(case, dtype, rng):
    fit = make_fit(rng, dtype, **case)
    got = evaluate_oracle(**fit, dtype=dtype)
    want, scale = reference(fit)
    finite = np.isfinite(fit["phi"]) if fit["phi"].ndim == 1 else np.isfinite(fit["phi"])[:, None, :]
    finite = np.broadcast_to(finite, got.shape)
    # Non-finite phases, and only they, give NaN (also through the mixing).
    np.testing.assert_array_equal(np.isnan(got.real) | np.isnan(got.imag), ~finite)
    tol = 1e-13 if dtype is np.float64 else 1e-5
    err = np.abs(got.astype(np.complex128) - want)
    assert np.all(err[finite] <= (tol * np.broadcast_to(scale, got.shape))[finite])


def test_shared_phi_equals_the_same_phi_per_row(dtype, rng):
    fit = make_fit(rng, dtype, rates=True, blocks=BLOCKS_ALL_WIDTHS)
    ev = configured(dtype, fit)
    shared = ev.evaluate(fit["phi"])
    assert ev.evaluate(np.tile(fit["phi"], (len(fit["coefs"]), 1))).tobytes() == shared.tobytes()


def test_misaligned_inputs_are_staged(dtype, rng):
    fit = make_fit(rng, dtype, rates=True, blocks=BLOCKS_ALL_WIDTHS, rows=True)
    want = configured(dtype, fit).evaluate(fit["phi"])
    ev = configured(dtype, {k: misaligned(v) if isinstance(v, np.ndarray) else v for k, v in fit.items()})

    def counters():
        return ev.workspace_bytes(), ev.workspace_grows(), dz.workspace_bytes()

    held, grows, total = counters()
    assert ev.evaluate(fit["phi"]).tobytes() == want.tobytes()
    assert counters() == (held, grows, total)  # aligned phases and result are used in place
    phi = misaligned(fit["phi"])
    assert ev.evaluate(phi).tobytes() == want.tobytes()
    assert counters() == (held + phi.nbytes, grows + 1, total + phi.nbytes)  # one slot, exact size
    assert ev.evaluate(phi).tobytes() == want.tobytes()
    shared = misaligned(fit["phi"][1])
    assert ev.evaluate(shared).tobytes() == ev.evaluate(fit["phi"][1]).tobytes()
    assert counters() == (held + phi.nbytes, grows + 1, total + phi.nbytes)  # the slot is reused


B, P, E, O, N = 2, 3, 2, 2, 5


class Kit:
    """Small evaluators and zero-filled arguments of any shape for the error table."""

    def __init__(self, dtype):
        self.dtype = dtype

    def new(self, breaks=(-1.0, 0.0, 1.0), m=(0, 1, -2)):
        return EVALUATOR[self.dtype](np.array(breaks, self.dtype), np.array(m, np.int32), 1.0)

    def ready(self, *shape, m=(0, 1, -2), breaks=(-1.0, 0.0, 1.0)):
        ev = self.new(breaks, m)
        ev.set_coefficients(self.c(*(shape or (B, P, E, O))))
        return ev

    def c(self, *shape):
        return np.zeros(shape, COMPLEX[self.dtype])

    def r(self, *shape):
        return np.zeros(shape, self.dtype)

    def blk(self, *shape, fill=0):
        return np.full(shape, fill, np.int32)


FIRST = exact("set_coefficients first")
ONE_D = exact("breaks and m must be 1d")
COEFS = exact("coefs must be (B, P, E, O)")
RATES = exact("rewind rates must be (B, P)")
MIX = exact("mix must be (B, swsph_nblk, nl, nl)")
BLOCKS = exact("blocks must be (swsph_nblk, nl) matching mix")
GRAD = exact("gradient coefs must be (B, D*P, E, O)")
PHI = exact("phi must be (N,) or (B, N)")

# (id, action on a Kit, exception, message pattern or None); where a call breaks several
# rules, the expected message is that of the first check.
EVALUATOR_ERRORS = [
    ("breaks-2d", lambda k: k.new(breaks=[[0.0, 1.0]]), ValueError, ONE_D),
    ("m-2d", lambda k: k.new(m=[[0, 1, 2]]), ValueError, ONE_D),
    ("m-int-min", lambda k: k.new(m=[0, -(2**31), 1]), ValueError, None),
    ("coefs-3d", lambda k: k.new().set_coefficients(k.c(B, P, E)), ValueError, COEFS),
    ("coefs-P", lambda k: k.new().set_coefficients(k.c(B, P + 1, E, O)), ValueError, COEFS),
    ("coefs-E", lambda k: k.new().set_coefficients(k.c(B, P, E + 1, O)), ValueError, COEFS),
    ("coefs-no-breaks", lambda k: k.new(breaks=[]).set_coefficients(k.c(B, P, 0, O)), ValueError, COEFS),
    ("rates-first", lambda k: k.new().set_rewind_rates(k.r(B, P)), RuntimeError, FIRST),
    ("rates-empty-batch", lambda k: k.ready(0, P, E, O).set_rewind_rates(k.r(0, P)), RuntimeError, FIRST),
    ("rates-shape", lambda k: k.ready().set_rewind_rates(k.r(B, P + 1)), ValueError, RATES),
    ("rates-1d", lambda k: k.ready().set_rewind_rates(k.r(B * P)), ValueError, RATES),
    ("mix-first", lambda k: k.new().set_mixing(k.c(B, 1, 2, 2), k.blk(1, 2)), RuntimeError, FIRST),
    ("mix-3d", lambda k: k.ready().set_mixing(k.c(B, 1, 2), k.blk(1, 2)), ValueError, MIX),
    ("mix-rows-before-blocks", lambda k: k.ready().set_mixing(k.c(B + 1, 2, 5, 4), k.blk(3, 5)), ValueError, MIX),
    ("blocks-before-nl", lambda k: k.ready().set_mixing(k.c(B, 2, 5, 4), k.blk(2, 4)), ValueError, BLOCKS),
    ("blocks-1d", lambda k: k.ready().set_mixing(k.c(B, 2, 3, 3), k.blk(6)), ValueError, BLOCKS),
    (
        "nl-before-square",
        lambda k: k.ready().set_mixing(k.c(B, 2, 5, 4), k.blk(2, 5)),
        ValueError,
        exact("nl > 4 unsupported"),
    ),
    (
        "square-before-index",
        lambda k: k.ready().set_mixing(k.c(B, 2, 3, 4), k.blk(2, 3, fill=P)),
        ValueError,
        exact("mix blocks must be square"),
    ),
    (
        "block-index",
        lambda k: k.ready().set_mixing(k.c(B, 2, 3, 3), np.array([[0, -1, 2], [-5, P, 1]], np.int32)),
        ValueError,
        exact("block piece index >= P"),
    ),
    ("grad-first", lambda k: k.new().set_gradient_coefficients(k.c(B, P, E, O)), RuntimeError, FIRST),
    ("grad-not-multiple", lambda k: k.ready().set_gradient_coefficients(k.c(B, P + 1, E, O)), ValueError, GRAD),
    ("grad-O", lambda k: k.ready().set_gradient_coefficients(k.c(B, P, E, O + 1)), ValueError, GRAD),
    ("grad-5d", lambda k: k.ready().set_gradient_coefficients(k.c(B, 3, P, E, O)), ValueError, GRAD),
    (
        "grad-max-D",
        lambda k: k.ready().set_gradient_coefficients(k.c(B, 9 * P, E, O)),
        ValueError,
        exact("more than max_D parameter directions"),
    ),
    (
        "grad-no-pieces",
        lambda k: k.ready(B, 0, E, O, m=()).set_gradient_coefficients(k.c(B, 0, E, O)),
        ValueError,
        GRAD,
    ),
    ("evaluate-first", lambda k: k.new().evaluate(k.r(0)), RuntimeError, FIRST),
    ("evaluate-first-bad-phi", lambda k: k.new().evaluate(k.r(2, 2, 2)), RuntimeError, FIRST),
    ("evaluate-empty-batch", lambda k: k.ready(0, P, E, O).evaluate(k.r(N)), RuntimeError, FIRST),
    ("phi-3d", lambda k: k.ready().evaluate(k.r(N, 1, 1)), ValueError, PHI),
    ("phi-rows", lambda k: k.ready().evaluate(k.r(B + 1, N)), ValueError, PHI),
    ("phi-one-row", lambda k: k.ready().evaluate(k.r(1, N)), ValueError, PHI),
    ("phi-scalar", lambda k: k.ready().evaluate(k.r()), ValueError, PHI),
    # Configurations the tile cannot serve: a single break, no coefficient per element.
    ("single-break", lambda k: k.ready(B, P, 0, O, breaks=[0.0]).evaluate(k.r(N)), ValueError, None),
    ("no-coefficient-per-element", lambda k: k.ready(B, P, E, 0).evaluate(k.r(N)), ValueError, None),
    # 2**11 rows x 2**10 pieces x 2**10 samples: a result of 2**31 values, from 2**21 coefficients.
    (
        "result-2**31",
        lambda k: k.ready(2**11, 2**10, 1, 1, m=np.zeros(2**10), breaks=[0.0, 1.0]).evaluate(k.r(2**10)),
        ValueError,
        None,
    ),
]

ERRORS = [
    pytest.param(dt, action, exc, pattern, id=f"{name}-{dname}")
    for name, action, exc, pattern in EVALUATOR_ERRORS
    for dt, dname in ((np.float64, "64"), (np.float32, "32"))
]


@pytest.mark.parametrize(("dt", "action", "exc", "pattern"), ERRORS)
def test_errors(dt, action, exc, pattern):
    with pytest.raises(exc, match=pattern):
        action(Kit(dt))


@pytest.mark.parametrize("release", ["release_workspace", "release_workspaces"])
def test_release_needs_new_coefficients(release, dtype, rng):
    fit = make_fit(rng, dtype, rates=True, blocks=BLOCKS_ALL_WIDTHS)
    ev = configured(dtype, fit)
    full = ev.evaluate(fit["phi"])
    held, grows, total = ev.workspace_bytes(), ev.workspace_grows(), dz.workspace_bytes()
    if release == "release_workspace":
        ev.release_workspace()
        assert dz.workspace_bytes() == total - held
    else:
        dz.release_workspaces()
        assert dz.workspace_bytes() == 0
    assert (ev.workspace_bytes(), ev.workspace_grows()) == (0, grows)

    gcoefs = np.concatenate([fit["coefs"]] * 2, axis=1)  # two directions
    for method, args in (
        (ev.evaluate, (fit["phi"],)),
        (ev.set_rewind_rates, (fit["rates"],)),
        (ev.set_mixing, (fit["mix"], fit["blocks"])),
        (ev.set_gradient_coefficients, (gcoefs,)),
    ):
        with pytest.raises(RuntimeError, match=FIRST):
            method(*args)

    # The evaluator restages its breaks and m; rates and mixing come back only when uploaded again.
    ev.set_coefficients(fit["coefs"])
    plain = dict(fit, rates=None, mix=None, blocks=None)
    assert ev.evaluate(fit["phi"]).tobytes() == configured(dtype, plain).evaluate(fit["phi"]).tobytes()
    ev.set_rewind_rates(fit["rates"])
    ev.set_mixing(fit["mix"], fit["blocks"])
    assert ev.evaluate(fit["phi"]).tobytes() == full.tobytes()

    held, total = ev.workspace_bytes(), dz.workspace_bytes()
    assert held > 0
    del ev, method  # the loop's bound method holds the evaluator too
    assert dz.workspace_bytes() == total - held


FINALIZE = """
import numpy as np
from redivazidaduv import dizevezaze as dz

phi = np.linspace(-1.5, 2.5, 9)
evs = []
for cls, rt, ct in ((dz.BatchEvaluator64, np.float64, np.complex128), (dz.BatchEvaluator32, np.float32, np.complex64)):
    ev = cls(np.array([-1.0, 0.5, 2.0], rt), np.array([0, 2], np.int32), 1.0)
    ev.set_coefficients(np.ones((2, 2, 2, 3), ct))
    ev.set_rewind_rates(np.ones((2, 2), rt))
    ev.evaluate(phi.astype(rt))
    evs.append((ev, phi.astype(rt)))
print(dz.finalize_kokkos(), dz.workspace_bytes(), [ev.workspace_bytes() for ev, _ in evs])
for ev, p in evs:
    try:
        ev.evaluate(p)
    except RuntimeError as err:
        print("evaluate:", err)
try:
    dz.BatchEvaluator64(np.array([0.0, 1.0]), np.zeros(1, np.int32), 1.0)
except RuntimeError:
    print("construct: RuntimeError")
print(dz.finalize_kokkos())
"""


def test_finalize_leaves_evaluators_inert(run_threads):
    refused = "evaluate: Kokkos has been finalized (finalize_kokkos was called): no kernel can run\n"
    want = "True 0 [0, 0]\n" + refused * 2 + "construct: RuntimeError\nFalse\n"
    assert run_threads(FINALIZE) == {1: want, 8: want}


def test_thread_count_changes_no_bit(dtype, rng, across_threads):
    # 2 rows of about 3000 samples: several chunks per row at 8 threads, fewer at 1.
    fit = make_fit(
        rng, dtype, m=LOOP_M, sign=-1.0, rates=True, blocks=BLOCKS_ALL_WIDTHS, rows=True, n_sorted=2400, n_random=600
    )
    out = across_threads(
        f"""
        ev = dz.{EVALUATOR[dtype].__name__}(inp["breaks"], inp["m"], float(inp["phase_sign"]))
        ev.set_coefficients(inp["coefs"])
        ev.set_rewind_rates(inp["rates"])
        ev.set_mixing(inp["mix"], inp["blocks"])
        out["values"] = ev.evaluate(inp["phi"])
        """,
        **fit,
    )
    assert_same_bits(out["values"], evaluate_oracle(**fit, dtype=dtype))


def many_short_rows(rng, dtype, B=20_000, N=4):
    """B rows of N phases, 2 pieces over 2 elements: far more rows than the team deals pieces."""
    breaks = np.array([0.0, 1.0, 2.0], dtype)
    coefs = cnormal(rng, (B, 2, 2, 3), COMPLEX[dtype])
    return breaks, coefs, rng.uniform(-0.1, 2.1, (B, N)).astype(dtype)


def test_many_short_rows_are_each_rows_own_call(dtype, rng):
    # Each row of a call of 20000 rows has the bits of the one-row evaluator of that row.
    breaks, coefs, phi = many_short_rows(rng, dtype)
    m = np.array([0, 2], np.int32)
    ev = EVALUATOR[dtype](breaks, m, 1.0)
    ev.set_coefficients(coefs)
    out = ev.evaluate(phi)
    one = EVALUATOR[dtype](breaks, m, 1.0)
    for b in (0, 1, 7_777, len(phi) - 1):
        one.set_coefficients(coefs[b : b + 1])
        assert_same_bits(out[b : b + 1], one.evaluate(phi[b : b + 1]))
    assert_same_bits(out[:3], evaluate_oracle(breaks, m, 1.0, coefs[:3], phi[:3], dtype=dtype))


# 2**31 - 1 rows of no pieces: the result is empty, so nothing is launched (the call used to walk
# every row for each sample).  The timeout only guards against a hang.
EMPTY_ROWS = """
import numpy as np
from redivazidaduv import dizevezaze as dz
coefs = np.zeros((2**31 - 1, 0, 2, 3), complex)
breaks, phi = np.array([0.0, 1.0, 2.0]), np.linspace(0.0, 2.0, 5)
ev = dz.BatchEvaluator64(breaks, np.zeros(0, np.int32), 1.0)
ev.set_coefficients(coefs)
print(ev.evaluate(phi).shape, dz.evaluate_batch(breaks, coefs, phi).shape)
"""


def test_rows_beyond_the_int_range_with_an_empty_result_return(run_threads):
    want = f"{(2**31 - 1, 0, 5)} {(2**31 - 1, 0, 5)}\n"
    assert run_threads(EMPTY_ROWS, timeout=120) == {1: want, 8: want}
