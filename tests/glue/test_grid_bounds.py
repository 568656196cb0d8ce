"""grid_bounds64: batch extremes and the deferred window check against a math.fma loop."""

import math

import numpy as np
import pytest

from tests.glue.oracle_grid_bounds import grid_bounds_oracle

INF = math.inf
LO_THR = 1.0 - 1e-12  # t_first = 1.0
HI_THR = 1e-12 + 5.0  # t_last = 5.0


def rows(*starts, mr_hi=4.0):
    """msec = 1 and tc = 0, so each row's times are its start and mr_hi exactly."""
    tau = np.array(starts, np.float64)
    return tau, np.ones_like(tau), np.zeros_like(tau), mr_hi


def same(got, want):
    assert type(got) is tuple and [type(v) for v in got] == [float, float, int, int]
    assert [math.copysign(1.0, v) if v == 0 else v for v in got[:2]] == [
        math.copysign(1.0, v) if v == 0 else v for v in want[:2]
    ]
    assert got == want


CASES = [
    pytest.param((*rows(), True), (INF, -INF, -1, -1), id="B0"),
    pytest.param((np.array([-1.0]), np.array([2.0]), np.array([5.0]), 0.5, False), (3.0, 6.0, -1, -1), id="affine"),
    pytest.param((*rows(2.0, 1.5, 0.5, 0.2, 3.0, 0.1), True), (0.1, 4.0, 2, -1), id="first-offender"),
    pytest.param((*rows(2.0, 0.0, mr_hi=9.0), False), (0.0, 9.0, -1, -1), id="check-off"),
    pytest.param((*rows(LO_THR, 1.0 - 5e-13, mr_hi=HI_THR), True), (LO_THR, HI_THR, -1, -1), id="at-threshold"),
    pytest.param(
        (*rows(2.0, math.nextafter(LO_THR, 0), mr_hi=math.nextafter(HI_THR, INF)), True),
        (math.nextafter(LO_THR, 0), math.nextafter(HI_THR, INF), 1, 0),
        id="one-ulp-beyond",
    ),
    pytest.param(
        (np.array([np.nan, 2.0, 3.0]), np.array([1.0, np.nan, 1.0]), np.array([np.nan, 0.0, np.nan]), 4.0, True),
        (INF, -INF, -1, -1),
        id="all-nan",
    ),
    pytest.param(
        (np.array([np.nan, 2.0, 0.0]), np.ones(3), np.zeros(3), 7.0, True), (0.0, 7.0, 2, 0), id="nan-start-skipped"
    ),
    pytest.param(
        (np.array([-0.0, 0.0]), np.ones(2), np.full(2, -0.0), 0.0, True), (-0.0, 0.0, 0, -1), id="first-zero-stays"
    ),
]


@pytest.mark.parametrize(("args", "want"), CASES)
def test_cases(twin, args, want):
    tau, msec, tc, mr_hi, check = args
    full = (tau, msec, tc, mr_hi, 1.0, 5.0, check)
    same(twin("grid_bounds64")(*full), want)
    same(grid_bounds_oracle(*full), want)


def test_random_batch_matches_oracle(twin, rng):
    B = 1000
    tau, msec, tc = rng.uniform(-3.0, 1.0, B), rng.uniform(0.5, 2.0, B), rng.normal(size=B)
    tau[::97] = np.nan
    for check in (True, False):
        args = (tau, msec, tc, 0.7, -2.0, 2.5, check)
        same(twin("grid_bounds64")(*args), grid_bounds_oracle(*args))
