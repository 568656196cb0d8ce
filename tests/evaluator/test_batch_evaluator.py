"""Batch evaluator state: uploads that replace, drop or fail, argument limits, and the class surface."""

import re

import numpy as np
import pytest

from tests.evaluator.fits import BLOCKS_ALL_WIDTHS, BLOCKS_REPEATED, EVALUATOR, LOOP_M, configured, make_fit
from tests.evaluator.oracle_evaluate import evaluate_oracle
from tests.helpers import ADDRESS_LIMIT, COMPLEX, assert_same_bits, cnormal, exact, misaligned

FIRST = exact("set_coefficients first")
GFIRST = exact("set_gradient_coefficients first")


def gradient_coefs(rng, fit, D):
    B, P, E, O = fit["coefs"].shape
    shape = (B, D * P, E, O)
    return cnormal(rng, shape, fit["coefs"].dtype)


def random_coefs(rng, dtype, B, shape):
    shape = (B, *shape)
    return cnormal(rng, shape, COMPLEX[dtype])


def plain(dtype, fit):
    """A fresh evaluator holding only the fit's coefficients."""
    return configured(dtype, dict(fit, rates=None, mix=None, blocks=None))


# ---- uploads replace, drop and switch off ----


@pytest.mark.parametrize("B", [2, 3, 1], ids=["same-rows", "more-rows", "fewer-rows"])
def test_new_coefficients_drop_rates_mixing_and_gradients(B, dtype, rng):
    fit = make_fit(rng, dtype, rates=True, blocks=BLOCKS_ALL_WIDTHS)
    ev = configured(dtype, fit)
    ev.set_gradient_coefficients(gradient_coefs(rng, fit, 2))
    new = dict(fit, coefs=random_coefs(rng, dtype, B, fit["coefs"].shape[1:]), rates=None, mix=None, blocks=None)
    ev.set_coefficients(new["coefs"])
    assert_same_bits(ev.evaluate(fit["phi"]), evaluate_oracle(**new, dtype=dtype))
    with pytest.raises(RuntimeError, match=GFIRST):
        ev.evaluate_grad(fit["phi"])
    ev.evaluate_time(fit["phi"], 0, out_lo=1)  # refused while mixing is on


def test_mixing_with_no_blocks_switches_mixing_off(dtype, rng):
    fit = make_fit(rng, dtype, rates=True, blocks=BLOCKS_ALL_WIDTHS)
    ev = configured(dtype, fit)
    B, nblk, nl, _ = fit["mix"].shape
    ev.set_mixing(np.zeros((B, 0, nl, nl), COMPLEX[dtype]), np.zeros((0, nl), np.int32))
    assert_same_bits(ev.evaluate(fit["phi"]), evaluate_oracle(**dict(fit, mix=None, blocks=None), dtype=dtype))
    values, _ = ev.evaluate_time(fit["phi"], 0, out_lo=1)
    assert values.shape == (B, len(fit["m"]) - 1, len(fit["phi"]))


@pytest.mark.parametrize("kind", ["coefficients", "rates", "mixing", "gradients"])
def test_each_upload_replaces_the_previous_one(kind, dtype, rng):
    first = make_fit(rng, dtype, m=LOOP_M, rates=True, blocks=BLOCKS_ALL_WIDTHS)
    ev = configured(dtype, first)
    _, P, E, O = first["coefs"].shape
    if kind == "coefficients":
        # Smaller than the first upload (the slot is reused), then larger (it grows).
        for B, O in ((1, 3), (3, 9)):
            second = dict(first, coefs=random_coefs(rng, dtype, B, (P, E, O)), rates=None, mix=None, blocks=None)
            ev.set_coefficients(second["coefs"])
            assert_same_bits(ev.evaluate(first["phi"]), evaluate_oracle(**second, dtype=dtype))
    elif kind == "rates":
        second = dict(first, rates=np.flip(first["rates"]).copy())
        ev.set_rewind_rates(second["rates"])
        assert_same_bits(ev.evaluate(first["phi"]), evaluate_oracle(**second, dtype=dtype))
    elif kind == "mixing":
        other = make_fit(rng, dtype, m=LOOP_M, blocks=BLOCKS_REPEATED)
        second = dict(first, mix=other["mix"], blocks=other["blocks"])
        ev.set_mixing(second["mix"], second["blocks"])
        assert_same_bits(ev.evaluate(first["phi"]), evaluate_oracle(**second, dtype=dtype))
    else:
        ev.set_gradient_coefficients(gradient_coefs(rng, first, 3))
        gcoefs = gradient_coefs(rng, first, 1)
        ev.set_gradient_coefficients(gcoefs)
        want = plain(dtype, first)
        want.set_gradient_coefficients(gcoefs)
        for got, expected in zip(ev.evaluate_grad(first["phi"]), want.evaluate_grad(first["phi"]), strict=True):
            assert got.tobytes() == expected.tobytes()


# ---- an upload whose allocation fails ----

# Each case makes a small configuration, then uploads, under an address-space cap 16 MiB above
# the process's size, one that needs a 40 MiB slot: the slot frees its old buffer and the new
# allocation fails.  The evaluator must then ask for the upload again, not read freed memory.
FAILED_UPLOAD = """
import numpy as np
from redivazidaduv import dizevezaze as dz

big = 40 << 20
for cls, rt, ct in ((dz.BatchEvaluator64, np.float64, np.complex128), (dz.BatchEvaluator32, np.float32, np.complex64)):
    size = np.dtype(ct).itemsize
    phi = np.linspace(0.0, 1.0, 7).astype(rt)
    ev = cls(np.array([0.0, 1.0], rt), np.arange(4, dtype=np.int32), 1.0)
    if case == "coefficients":
        ev.set_coefficients(np.ones((1, 4, 1, 4), ct))
        coefs = np.zeros((1, 4, 1, big // size // 4), ct)
        upload = lambda: ev.set_coefficients(coefs)
    elif case == "gradients":
        O = big // size // 32
        ev.set_coefficients(np.ones((1, 4, 1, O), ct))
        ev.set_gradient_coefficients(np.ones((1, 4, 1, O), ct))
        gcoefs = np.zeros((1, 32, 1, O), ct)
        upload = lambda: ev.set_gradient_coefficients(gcoefs)
    elif case == "rates":
        B = big // np.dtype(rt).itemsize // 4
        ev.set_coefficients(np.ones((B, 4, 1, 1), ct))
        rates = np.zeros((B, 4), rt)
        upload = lambda: ev.set_rewind_rates(rates)
    else:
        ev.set_coefficients(np.ones((1, 4, 1, 2), ct))
        ev.set_mixing(np.ones((1, 1, 4, 4), ct), np.array([[0, 1, 2, 3]], np.int32))
        nblk = big // (16 * size)
        mix, blocks = np.zeros((1, nblk, 4, 4), ct), np.zeros((nblk, 4), np.int32)
        upload = lambda: ev.set_mixing(mix, blocks)
    before = ev.evaluate(phi) if case == "gradients" else None
    print(limited(upload).split(" (")[0])
    print(limited(lambda: ev.evaluate(phi)))
    if case == "gradients":
        print(ev.evaluate(phi).tobytes() == before.tobytes(), limited(lambda: ev.evaluate_grad(phi)))
"""


@pytest.mark.parametrize("case", ["coefficients", "gradients", "rates", "mixing"])
def test_failed_upload_leaves_an_evaluator_that_asks_for_it_again(case, run_threads):
    slot = (
        "evaluator.batch_evaluator."
        + {"coefficients": "coefs", "gradients": "gcoefs", "rates": "rate", "mixing": "mix"}[case]
    )
    failed = f'RuntimeError: failed to allocate workspace slot "ws:{slot}"'
    if case == "gradients":
        want = [failed, "returned", "True RuntimeError: set_gradient_coefficients first"]
    else:
        want = [failed, "RuntimeError: set_coefficients first"]
    out = run_threads(ADDRESS_LIMIT + f"case = {case!r}\n" + FAILED_UPLOAD, threads=(1,))[1]
    assert out.splitlines() == want * 2


# ---- argument limits ----

B, P, E, O = 2, 3, 2, 2


def evaluator(dt, m=(0, 1, -2), breaks=(-1.0, 0.0, 1.0), coefs=True):
    """An evaluator over breaks and m (a tuple becomes int32; any other m goes to the binding as it is),
    holding zero coefficients of B rows when coefs is set."""
    ev = EVALUATOR[dt](np.array(breaks, dt), np.array(m, np.int32) if isinstance(m, tuple) else m, 1.0)
    if coefs:
        ev.set_coefficients(np.zeros((B, len(m), len(breaks) - 1, O), COMPLEX[dt]))
    return ev


def mixing(dt, blocks):
    """set_mixing's arguments for a block table of any dtype: zero matrices of its shape."""
    nblk, nl = blocks.shape
    return np.zeros((B, nblk, nl, nl), COMPLEX[dt]), blocks


M_RANGE = exact("m must lie in [-4096, 4096]")
M_INT32 = exact("m values must lie in the int32 range")
BLOCKS_INT32 = exact("blocks values must lie in the int32 range")
EXTENT = "has an extent of 2**31 or more"

# (id, call on a dtype, exception, message pattern)
LIMITS = [
    # |m| is bounded: the phase factor of a larger |m| costs |m| multiplications per sample.
    ("m-above-limit", lambda dt: evaluator(dt, m=(0, 4097), coefs=False), ValueError, M_RANGE),
    ("m-below-limit", lambda dt: evaluator(dt, m=(-4097,), coefs=False), ValueError, M_RANGE),
    ("m-int32-max", lambda dt: evaluator(dt, m=(2**31 - 1,), coefs=False), ValueError, M_RANGE),
    ("m-int32-min", lambda dt: evaluator(dt, m=(-(2**31),), coefs=False), ValueError, M_RANGE),
    (
        "m-misaligned",
        lambda dt: evaluator(dt, m=misaligned(np.array([0, 1, 4097], np.int32)), coefs=False),
        ValueError,
        M_RANGE,
    ),
    # Integer arrays refuse values outside int32 instead of wrapping them (2**32 + 1 would be 1).
    ("m-int64-wraps", lambda dt: evaluator(dt, m=np.array([0, 2**32 + 1]), coefs=False), ValueError, M_INT32),
    ("m-uint64", lambda dt: evaluator(dt, m=np.array([2**63], np.uint64), coefs=False), ValueError, M_INT32),
    ("m-nan", lambda dt: evaluator(dt, m=np.array([1.0, np.nan]), coefs=False), ValueError, M_INT32),
    ("m-list", lambda dt: evaluator(dt, m=[1, 2**40], coefs=False), ValueError, M_INT32),
    (
        "blocks-int64-wraps",
        lambda dt: evaluator(dt).set_mixing(*mixing(dt, np.array([[0, 2**32 + 1]]))),
        ValueError,
        BLOCKS_INT32,
    ),
    (
        "blocks-uint64",
        lambda dt: evaluator(dt).set_mixing(*mixing(dt, np.array([[2**63]], np.uint64))),
        ValueError,
        BLOCKS_INT32,
    ),
    (
        "blocks-inf",
        lambda dt: evaluator(dt).set_mixing(*mixing(dt, np.array([[0.0, -np.inf]]))),
        ValueError,
        BLOCKS_INT32,
    ),
    (
        "blocks-misaligned",
        lambda dt: evaluator(dt).set_mixing(*mixing(dt, misaligned(np.array([[0, -1], [1, P]], np.int32)))),
        ValueError,
        exact("block piece index >= P"),
    ),
    # Every extent that kernels index with int is checked, not only the element count: a
    # zero-size tensor of 2**32 + 2 rows would otherwise be taken for one of 2 rows.
    (
        "coefs-rows-wrap",
        lambda dt: evaluator(dt, m=(), breaks=(0.0, 1.0), coefs=False).set_coefficients(
            np.zeros((2**32 + 2, 0, 1, 1), COMPLEX[dt])
        ),
        ValueError,
        re.escape("coefs " + EXTENT),
    ),
    (
        "mix-blocks-wrap",
        lambda dt: evaluator(dt).set_mixing(np.zeros((B, 2**32, 0, 0), COMPLEX[dt]), np.zeros((2**32, 0), np.int32)),
        ValueError,
        re.escape("mix " + EXTENT),
    ),
]


@pytest.mark.parametrize(("call", "exc", "pattern"), [pytest.param(*row[1:], id=row[0]) for row in LIMITS])
def test_argument_limits(call, exc, pattern, dtype):
    with pytest.raises(exc, match=pattern):
        call(dtype)


def test_refused_upload_keeps_the_previous_configuration(dtype, rng):
    fit = make_fit(rng, dtype, rates=True, blocks=BLOCKS_ALL_WIDTHS)
    ev = configured(dtype, fit)
    want = ev.evaluate(fit["phi"])
    wrapped = fit["blocks"].astype(np.int64)
    wrapped[-1, -1] = 2**32 + 1
    too_far = fit["blocks"].copy()
    too_far[-1, -1] = len(fit["m"])
    for call in (
        lambda: ev.set_mixing(fit["mix"], wrapped),
        lambda: ev.set_mixing(fit["mix"], too_far),
        lambda: ev.set_rewind_rates(fit["rates"][:1]),
        lambda: ev.set_coefficients(fit["coefs"][..., :1, :]),
    ):
        with pytest.raises(ValueError):
            call()
    assert ev.evaluate(fit["phi"]).tobytes() == want.tobytes()


@pytest.mark.parametrize("m", [(4096, -4096, 0), (17, -4095)], ids=["at-limit", "near-limit"])
def test_largest_m_is_evaluated(m, dtype, rng):
    fit = make_fit(rng, dtype, m=m, n_sorted=6, n_random=4)
    assert_same_bits(configured(dtype, fit).evaluate(fit["phi"]), evaluate_oracle(**fit, dtype=dtype))


@pytest.mark.parametrize("kind", [np.int64, np.int16, np.float64])
def test_integer_arguments_of_other_types_within_int32_are_converted(kind, dtype, rng):
    fit = make_fit(rng, dtype, m=(0, 1, -3, 2), blocks=[[0, 1, -1], [3, 2, 1]])
    want = configured(dtype, fit).evaluate(fit["phi"])
    got = configured(dtype, dict(fit, m=fit["m"].astype(kind), blocks=fit["blocks"].astype(kind)))
    assert got.evaluate(fit["phi"]).tobytes() == want.tobytes()


# ---- the class surface ----


def method_calls(dt):
    """One valid call of every method of the evaluator classes, in an order that works on a new instance."""
    r, c = (lambda *s: np.zeros(s, dt)), (lambda *s: np.zeros(s, COMPLEX[dt]))
    return {
        "set_coefficients": lambda ev: ev.set_coefficients(c(B, P, E, O)),
        "set_rewind_rates": lambda ev: ev.set_rewind_rates(r(B, P)),
        "set_mixing": lambda ev: ev.set_mixing(c(B, 1, 2, 2), np.array([[0, 1]], np.int32)),
        "set_gradient_coefficients": lambda ev: ev.set_gradient_coefficients(c(B, P, E, O)),
        "evaluate": lambda ev: ev.evaluate(r(4)),
        "evaluate_grad": lambda ev: ev.evaluate_grad(r(4)),
        "evaluate_time": lambda ev: ev.evaluate_time(r(4), 0),
        "evaluate_time_grad": lambda ev: ev.evaluate_time_grad(r(4), 0),
        "tau_nonconverged_count": lambda ev: ev.tau_nonconverged_count(),
        "reset_tau_nonconverged_count": lambda ev: ev.reset_tau_nonconverged_count(),
        "workspace_bytes": lambda ev: ev.workspace_bytes(),
        "workspace_grows": lambda ev: ev.workspace_grows(),
        "release_workspace": lambda ev: ev.release_workspace(),
    }


def test_every_method_refuses_an_instance_whose_init_never_ran(dtype):
    cls = EVALUATOR[dtype]
    calls = method_calls(dtype)
    assert sorted(calls) == sorted(name for name in vars(cls) if not name.startswith("_"))
    ev = cls.__new__(cls)  # no C++ object behind it
    for name, call in calls.items():
        with pytest.raises(
            TypeError, match=exact(f"{cls.__name__} instance is not initialised: its __init__ never ran")
        ):
            call(ev)
    ev.__init__(np.array([-1.0, 0.0, 1.0], dtype), np.array([0, 1, -2], np.int32), 1.0)
    for call in calls.values():
        call(ev)


def test_time_methods_keep_their_parameters_and_defaults(dtype):
    cls = EVALUATOR[dtype]
    want = {
        "evaluate_time": [("t", ""), ("tau_piece", ""), ("want_phi", "True"), ("out_lo", "0"), ("warm_start", "0")],
        "evaluate_time_grad": [("t", ""), ("tau_piece", ""), ("warm_start", "0")],
    }
    for name, params in want.items():
        doc = getattr(cls, name).__doc__
        assert doc.startswith(f"{name}(self: redivazidaduv.dizevezaze.{cls.__name__}, ")
        assert re.findall(r"(\w+): [^,)]*?(?: = (\w+))?[,)]", doc)[1:] == params
