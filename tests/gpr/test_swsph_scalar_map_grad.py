"""swsph_scalar_map_grad: bitwise against the pure-Python oracle, finite differences and the exchange identities.

Its checks, staging and thread invariance are tested with the map (test_swsph_scalar_map.py).
"""

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.gpr import oracle_swsph_scalar_map as oracle
from tests.gpr.map_cases import ORACLE_CASES, call_args, make_model, make_thetas, model_args
from tests.helpers import assert_same_bits


@pytest.mark.parametrize(("nt", "n_train", "degree", "chi", "B"), ORACLE_CASES)
def test_matches_oracle_bitwise_and_column_0_is_the_map(twin, rng, nt, n_train, degree, chi, B):
    model = make_model(rng, nt, n_train, degree, chi)
    thetas = make_thetas(rng, B)
    got = twin("swsph_scalar_map_grad")(*call_args(thetas, model))
    assert_same_bits(got, oracle.scalar_map_grad(thetas, *model_args(model)))
    assert_same_bits(got[:, 0], twin("swsph_scalar_map")(*call_args(thetas, model)))
    if nt == n_train == 0:
        assert_same_bits(got, np.zeros((B, 4)))


@pytest.mark.parametrize(
    ("nt", "n_train", "degree", "chi"),
    [
        pytest.param(30, 50, 7, (-0.9, 0.95), id="deg7"),
        pytest.param(30, 50, 0, (-0.9, 0.95), id="deg0-kernel-only"),
        pytest.param(30, 0, 5, (-0.9, 0.95), id="trend-only"),
        pytest.param(12, 40, 3, (0.9, -0.9), id="span-fallback"),
    ],
)
def test_central_differences(rng, nt, n_train, degree, chi):
    model = make_model(rng, nt, n_train, degree, chi)
    thetas = make_thetas(rng, 25)
    grad = dz.swsph_scalar_map_grad(*call_args(thetas, model))
    h = 1e-6
    for j in range(3):
        step = np.zeros(3)
        step[j] = h
        up = dz.swsph_scalar_map(*call_args(thetas + step, model))
        down = dz.swsph_scalar_map(*call_args(thetas - step, model))
        fd = (up - down) / (2 * h)
        scale = np.abs(grad[:, 1 + j]).max()
        assert scale > 0
        np.testing.assert_allclose(grad[:, 1 + j], fd, rtol=1e-6, atol=1e-6 * scale)


def test_exchange_identities_without_trend(rng):
    model = make_model(rng, 0, 200, 4)
    thetas = make_thetas(rng, 50)
    swapped = np.column_stack([-thetas[:, 0], thetas[:, 2], thetas[:, 1]])
    g = dz.swsph_scalar_map_grad(*call_args(thetas, model))
    s = dz.swsph_scalar_map_grad(*call_args(swapped, model))
    assert_same_bits(s[:, 0], g[:, 0])
    np.testing.assert_array_equal(s[:, 1], -g[:, 1])  # exact, up to the sign of a zero
    assert_same_bits(s[:, 2], g[:, 3])
    assert_same_bits(s[:, 3], g[:, 2])
    assert np.all(g[:, 1:] != 0)
