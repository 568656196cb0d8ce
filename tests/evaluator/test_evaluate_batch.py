"""One-shot evaluation: evaluate_batch and evaluate_batch_host."""

import re

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.evaluator.fits import make_fit
from tests.evaluator.oracle_evaluate import evaluate_oracle
from tests.helpers import ADDRESS_LIMIT, assert_same_bits, exact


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


B, P, E, O, N = 2, 3, 2, 2, 5
FIRST = exact("set_coefficients first")
COEFS = exact("coefs must be (B, P, E, O)")
PHI = exact("phi must be (N,) or (B, N)")


def r(*shape):
    return np.zeros(shape)


def c(*shape):
    return np.zeros(shape, np.complex128)


# (id, arguments, exception, message pattern); a call that breaks several rules reports the first.
ERRORS = [
    ("coefs-1d-before-breaks", (r(2, 2), c(4), r(N)), IndexError, "^invalid axis"),
    ("breaks-2d", (r(2, 2), c(B, P, 1, O), r(N)), ValueError, exact("breaks and m must be 1d")),
    ("coefs-3d", (r(E + 1), c(B, P, E), r(N)), ValueError, COEFS),
    ("coefs-E", (r(E + 1), c(B, P, E + 1, O), r(N)), ValueError, COEFS),
    # A zero-size tensor of 2**32 + 2 rows would otherwise be evaluated as one of 2 rows.
    (
        "coefs-rows-wrap",
        (r(2), c(2**32 + 2, 0, 1, 1), r(N)),
        ValueError,
        re.escape("coefs has an extent of 2**31 or more"),
    ),
    (
        "coefs-pieces-wrap",
        (r(2), c(0, 2**32 + 1, 1, 1), r(N)),
        ValueError,
        re.escape("coefs has an extent of 2**31 or more"),
    ),
    ("empty-batch", (r(E + 1), c(0, P, E, O), r(N)), RuntimeError, FIRST),
    ("phi-rows", (r(E + 1), c(B, P, E, O), r(B + 1, N)), ValueError, PHI),
    ("single-break", (r(1), c(B, P, 0, O), r(N)), ValueError, "^cannot evaluate"),
]


@pytest.mark.parametrize("name", ["evaluate_batch", "evaluate_batch_host"])
@pytest.mark.parametrize(("args", "exc", "pattern"), [pytest.param(*row[1:], id=row[0]) for row in ERRORS])
def test_errors(name, args, exc, pattern):
    with pytest.raises(exc, match=pattern):
        getattr(dz, name)(*args)


# Refusals that come after a large allocation would fail as MemoryError under a 16 MiB cap:
# the temporary evaluator's m of 2**30 pieces alone takes 4 GiB.
REFUSED_UNDER_A_CAP = (
    ADDRESS_LIMIT
    + """
import numpy as np
from redivazidaduv import dizevezaze as dz

for breaks, shape, phi in (([0.0, 1.0], (0, 2**30, 1, 1), (4,)), ([0.0], (1, 2**30, 0, 1), (4,)),
                           ([0.0, 1.0], (2, 2**30, 1, 0), (3, 4))):
    breaks, coefs, phi = np.array(breaks), np.zeros(shape, np.complex128), np.zeros(phi)
    print(limited(lambda: dz.evaluate_batch(breaks, coefs, phi)))
"""
)


def test_sizes_are_checked_before_anything_is_allocated(run_threads):
    out = run_threads(REFUSED_UNDER_A_CAP, threads=(1,))[1].splitlines()
    assert out[0] == "RuntimeError: set_coefficients first"
    assert out[1].startswith("ValueError: cannot evaluate")
    assert out[2] == "ValueError: phi must be (N,) or (B, N)"
