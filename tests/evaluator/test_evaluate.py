"""Batch evaluator at phase samples: BatchEvaluator64/32.evaluate, evaluate_batch, staging and lifecycle."""

import re

import numpy as np
import pytest
from numpy.polynomial import chebyshev

from redivazidaduv import dizevezaze as dz
from tests.evaluator.oracle_evaluate import evaluate_oracle
from tests.helpers import assert_same_bits

EVALUATOR = {np.float64: dz.BatchEvaluator64, np.float32: dz.BatchEvaluator32}
COMPLEX = {np.float64: np.complex128, np.float32: np.complex64}
LOOP_M = (0, 1, -3, 16, 17, -20)  # largest |m| above 16: phase factor by repeated multiplication
TABLE_M = (0, 1, -3, 16)  # largest |m| 16: phase factor from the power table

# Block widths 0 to 4 (leading non-negative entries); pieces 0, 2, 3 and 5 are mixed twice.
BLOCKS_ALL_WIDTHS = [[-1, 0, 1, 2], [2, -1, 0, 3], [1, 4, -1, -1], [0, 3, 5, -1], [5, 4, 3, 2]]
# Piece 1 named at two places of one block; piece 2 in two blocks.
BLOCKS_REPEATED = [[2, -1, 0], [1, 1, 4], [4, 2, -1]]


def width(row):
    v = 0
    while v < len(row) and row[v] >= 0:
        v += 1
    return v


def phases(rng, breaks, n_sorted, n_random):
    """A dense run inside one element, a sorted sweep across every border, then shuffled
    breaks, extrapolated, non-finite and random phases."""
    lo, hi = float(breaks[0]), float(breaks[-1])
    inner = (breaks[1], breaks[2]) if len(breaks) > 2 else (lo, hi)
    dense = np.linspace(*inner, 40, endpoint=False)
    sweep = np.linspace(lo - 0.5, hi + 0.5, n_sorted)
    special = [*breaks.tolist(), lo - 0.7, lo - 2.5, hi + 0.3, hi + 2.0, np.nan, np.nan, np.inf, -np.inf]
    rest = rng.permutation(np.concatenate([special, rng.uniform(lo - 1.0, hi + 1.0, n_random)]))
    return np.concatenate([dense, sweep, rest])


def make_fit(
    rng,
    dtype,
    *,
    B=2,
    E=4,
    O=5,
    m=LOOP_M,
    sign=1.0,
    rates=False,
    blocks=None,
    rows=False,
    n_sorted=70,
    n_random=30,
    empty=False,
):
    """Arguments of evaluate_oracle, in the evaluator's element types."""
    P = len(m)
    ctype = COMPLEX[dtype]
    breaks = np.cumsum(np.r_[-1.5, rng.uniform(0.5, 1.5, E)]).astype(dtype)
    coefs = (rng.normal(size=(B, P, E, O)) + 1j * rng.normal(size=(B, P, E, O))).astype(ctype)
    if P:
        coefs.real[0, 0, :, 0] = -0.0
        coefs.imag[0, 0, :, 0] = -0.0
    grids = [phases(rng, breaks, n_sorted, n_random) for _ in range(B if rows else 1)]
    phi = (np.stack(grids) if rows else grids[0]).astype(dtype)
    if empty:
        phi = phi[..., :0]
    fit = dict(
        breaks=breaks, m=np.array(m, np.int32), phase_sign=sign, coefs=coefs, phi=phi, rates=None, mix=None, blocks=None
    )
    if rates:
        fit["rates"] = rng.uniform(-0.4, 0.4, (B, P)).astype(dtype)
        fit["rates"][0, 0] = 0.0
    if blocks is not None:
        blk = np.array(blocks, np.int32)
        nblk, nl = blk.shape
        mix = (rng.normal(size=(B, nblk, nl, nl)) + 1j * rng.normal(size=(B, nblk, nl, nl))).astype(ctype)
        for k, row in enumerate(blk):
            # Entries beyond a block's width are never read: NaN there shows any stray read.
            mix[:, k, width(row) :, :] = np.nan
            mix[:, k, :, width(row) :] = np.nan
        fit["mix"], fit["blocks"] = mix, blk
    return fit


def configured(dtype, fit):
    ev = EVALUATOR[dtype](fit["breaks"], fit["m"], fit["phase_sign"])
    ev.set_coefficients(fit["coefs"])
    if fit["rates"] is not None:
        ev.set_rewind_rates(fit["rates"])
    if fit["mix"] is not None:
        ev.set_mixing(fit["mix"], fit["blocks"])
    return ev


def misaligned(a):
    """A copy of a whose address is half an item off: not a multiple of its item size."""
    a = np.ascontiguousarray(a)
    size = a.dtype.itemsize
    buf = bytearray(a.nbytes + size)
    k = (size // 2 - np.frombuffer(buf, np.uint8).ctypes.data) % size
    out = np.frombuffer(buf, a.dtype, count=a.size, offset=k).reshape(a.shape)
    out[...] = a
    assert out.ctypes.data % size == size // 2
    return out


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


@pytest.mark.parametrize("rows", [False, True], ids=["shared", "rows"])
def test_evaluate_batch_is_the_unrotated_evaluator(rows, rng):
    fit = make_fit(rng, np.float64, m=(0, 0, 0), sign=0.0, rows=rows)
    args = fit["breaks"], fit["coefs"], fit["phi"]
    before = dz.workspace_bytes()
    got = dz.evaluate_batch(*args)
    host = dz.evaluate_batch_host(*args)
    assert dz.workspace_bytes() == before
    assert host.tobytes() == got.tobytes()
    ev = dz.BatchEvaluator64(fit["breaks"], np.zeros(3, np.int32), 0.0)
    ev.set_coefficients(fit["coefs"])
    assert ev.evaluate(fit["phi"]).tobytes() == got.tobytes()
    assert_same_bits(got, evaluate_oracle(**fit))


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


def exact(msg):
    return "^" + re.escape(msg) + "$"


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

BATCH_ERRORS = [
    (
        "batch-coefs-1d-before-breaks",
        lambda k: dz.evaluate_batch(k.r(2, 2), k.c(4), k.r(N)),
        IndexError,
        "^invalid axis",
    ),
    ("batch-breaks-2d", lambda k: dz.evaluate_batch(k.r(2, 2), k.c(B, P, 1, O), k.r(N)), ValueError, ONE_D),
    ("batch-coefs-3d", lambda k: dz.evaluate_batch(k.r(E + 1), k.c(B, P, E), k.r(N)), ValueError, COEFS),
    ("batch-coefs-E", lambda k: dz.evaluate_batch(k.r(E + 1), k.c(B, P, E + 1, O), k.r(N)), ValueError, COEFS),
    ("batch-empty", lambda k: dz.evaluate_batch(k.r(E + 1), k.c(0, P, E, O), k.r(N)), RuntimeError, FIRST),
    ("batch-phi-rows", lambda k: dz.evaluate_batch(k.r(E + 1), k.c(B, P, E, O), k.r(B + 1, N)), ValueError, PHI),
    ("batch-host-coefs-3d", lambda k: dz.evaluate_batch_host(k.r(E + 1), k.c(B, P, E), k.r(N)), ValueError, COEFS),
]

ERRORS = [
    pytest.param(dt, action, exc, pattern, id=f"{name}-{dname}")
    for name, action, exc, pattern in EVALUATOR_ERRORS
    for dt, dname in ((np.float64, "64"), (np.float32, "32"))
] + [pytest.param(np.float64, action, exc, pattern, id=name) for name, action, exc, pattern in BATCH_ERRORS]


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
    for call in (
        lambda: ev.evaluate(fit["phi"]),  # noqa: F821
        lambda: ev.set_rewind_rates(fit["rates"]),  # noqa: F821
        lambda: ev.set_mixing(fit["mix"], fit["blocks"]),  # noqa: F821
        lambda: ev.set_gradient_coefficients(gcoefs),  # noqa: F821
    ):
        with pytest.raises(RuntimeError, match=FIRST):
            call()

    # The evaluator restages its breaks and m; rates and mixing come back only when uploaded again.
    ev.set_coefficients(fit["coefs"])
    plain = dict(fit, rates=None, mix=None, blocks=None)
    assert ev.evaluate(fit["phi"]).tobytes() == configured(dtype, plain).evaluate(fit["phi"]).tobytes()
    ev.set_rewind_rates(fit["rates"])
    ev.set_mixing(fit["mix"], fit["blocks"])
    assert ev.evaluate(fit["phi"]).tobytes() == full.tobytes()

    held, total = ev.workspace_bytes(), dz.workspace_bytes()
    assert held > 0
    del ev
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
    want = "True 0 [0, 0]\n" + "evaluate: set_coefficients first\n" * 2 + "construct: RuntimeError\nFalse\n"
    assert run_threads(FINALIZE) == {1: want, 8: want}


THREADS = """
import os
import numpy as np
from redivazidaduv import dizevezaze as dz

f = np.load({fit!r})
ev = dz.{cls}(f["breaks"], f["m"], float(f["phase_sign"]))
ev.set_coefficients(f["coefs"])
ev.set_rewind_rates(f["rates"])
ev.set_mixing(f["mix"], f["blocks"])
np.save({out!r} + os.environ["KOKKOS_NUM_THREADS"] + ".npy", ev.evaluate(f["phi"]))
"""


def test_thread_count_changes_no_bit(dtype, rng, run_threads, tmp_path):
    # 2 rows of about 3000 samples: several chunks per row at 8 threads, fewer at 1.
    fit = make_fit(
        rng, dtype, m=LOOP_M, sign=-1.0, rates=True, blocks=BLOCKS_ALL_WIDTHS, rows=True, n_sorted=2400, n_random=600
    )
    np.savez(tmp_path / "fit.npz", **fit)
    cls = EVALUATOR[dtype].__name__
    run_threads(THREADS.format(fit=str(tmp_path / "fit.npz"), cls=cls, out=str(tmp_path / "out")))
    one, eight = (np.load(tmp_path / f"out{n}.npy") for n in (1, 8))
    assert one.tobytes() == eight.tobytes()
    assert_same_bits(one, evaluate_oracle(**fit, dtype=dtype))
