"""swsh_weights64: -2Y_lm for a batch of directions, bitwise against the pure-Python oracle, and
against the l = 2 closed forms and the orthonormality of the 77 modes."""

import math

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.helpers import assert_same_bits, exact
from tests.swsph.oracle_swsh_weights import swsh_weights_oracle, term_table

I32 = np.int32
MODES = [(l, m) for l in range(2, 9) for m in range(-l, l + 1)]
ELLS = np.array([l for l, _ in MODES], I32)
EMMS = np.array([m for _, m in MODES], I32)


def test_all_77_modes_match_the_oracle_bit_for_bit(twin):
    """Angles at 0, pi, beyond pi, negative and ordinary, and azimuths of either sign."""
    inclination = np.array([0.0, math.pi, 4.0, -0.7, 1.234, -3.5, 2 * math.pi + 0.3, 0.5 * math.pi, 1e-3])
    azimuth = np.array([0.0, 0.3, -2.1, 5.0, math.pi, -0.0, 12.0, 1.0, -7.5])
    assert len(MODES) == 77
    got = twin("swsh_weights64")(ELLS, EMMS, inclination, azimuth)
    assert_same_bits(got, swsh_weights_oracle(ELLS, EMMS, inclination, azimuth))


def test_oracle_table_has_the_reference_rows():
    """The oracle's own term lists against the published reference rows (C++ checks the kernel's table)."""
    assert term_table(2, 2) == [(0.6307831305050401, 4, 0)]
    assert term_table(2, -1) == [(1.2615662610100802, 1, 3)]
    assert term_table(3, -3) == [(1.828183197857863, 1, 5)]
    assert term_table(4, 1) == [(11.968268412042981, 3, 5), (-17.952402618064472, 5, 3), (3.5904805236128947, 7, 1)]
    assert term_table(8, 8) == [(104.08342166925111, 10, 6)]


def test_l2_closed_forms(rng):
    theta, phi = rng.uniform(-4.0, 7.0, 300), rng.uniform(-7.0, 7.0, 300)
    got = dz.swsh_weights64(np.full(5, 2, I32), np.array([2, 1, 0, -1, -2], I32), theta, phi)
    c, s = np.cos(theta), np.sin(theta)
    want = np.column_stack(
        [
            math.sqrt(5 / (64 * math.pi)) * (1 + c) ** 2 * np.exp(2j * phi),
            math.sqrt(5 / (16 * math.pi)) * s * (1 + c) * np.exp(1j * phi),
            math.sqrt(15 / (32 * math.pi)) * s**2 + 0j,
            math.sqrt(5 / (16 * math.pi)) * s * (1 - c) * np.exp(-1j * phi),
            math.sqrt(5 / (64 * math.pi)) * (1 - c) ** 2 * np.exp(-2j * phi),
        ]
    )
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-14)


def test_the_77_modes_are_orthonormal_over_the_sphere():
    """Gauss-Legendre in cos(theta) and a uniform azimuth grid integrate every product exactly."""
    x, wx = np.polynomial.legendre.leggauss(24)
    nphi = 40
    phi = 2 * np.pi * np.arange(nphi) / nphi
    theta = np.repeat(np.arccos(x), nphi)
    weight = np.repeat(wx, nphi) * (2 * np.pi / nphi)
    Y = dz.swsh_weights64(ELLS, EMMS, theta, np.tile(phi, len(x)))
    gram = (Y.conj().T * weight) @ Y
    assert np.abs(gram - np.eye(77)).max() < 1e-13


def test_special_angles_and_signs():
    ells, emms = np.array([2, 2, 2, 3, 4, 4], I32), np.array([2, -2, 1, -3, -1, 0], I32)
    at_zero = dz.swsh_weights64(ells, emms, np.zeros(1), np.array([0.7]))[0]
    assert at_zero[0] != 0 and np.all(at_zero[1:] == 0)  # sin(0) = 0: only m = 2 survives
    at_pi = dz.swsh_weights64(ells, emms, np.array([math.pi]), np.array([0.7]))[0]
    assert abs(at_pi[1]) > 0.5 and np.all(np.abs(at_pi[[0, 2, 3, 4, 5]]) < 1e-14)
    assert np.all(at_pi[[0, 2, 3, 4, 5]] != 0)  # cos(pi/2) is about 6e-17, not zero
    real = dz.swsh_weights64(ells, emms, np.array([1.1]), np.zeros(1))[0]
    assert np.all(real.imag == 0)  # azimuth 0 is purely real
    # (2, -2) is its own single term with e^{-2i phi}.
    one = dz.swsh_weights64(np.array([2], I32), np.array([-2], I32), np.array([1.1]), np.array([0.4]))[0, 0]
    assert one == 0.6307831305050401 * math.sin(0.55) ** 4 * complex(math.cos(-0.8), math.sin(-0.8))


@pytest.mark.parametrize(("B", "K"), [(4, 0), (0, 3)], ids=["K0", "B0"])
def test_empty_extents(twin, B, K):
    got = twin("swsh_weights64")(ELLS[:K], EMMS[:K], np.ones(B), np.ones(B))
    assert got.shape == (B, K) and got.dtype == np.complex128


def test_modes_are_checked_with_no_directions():
    with pytest.raises(ValueError, match=exact("swsh_weights: l = 9 is outside [2, 8]")):
        dz.swsh_weights64(np.array([2, 9], I32), np.array([0, 0], I32), np.zeros(0), np.zeros(0))


def test_b_times_k_beyond_the_32_bit_index_is_refused_before_the_modes():
    """B*K = 2**31 exactly, with modes that the table build would refuse."""
    ells = np.full(1 << 16, 9, I32)
    with pytest.raises(ValueError, match=exact("swsh_weights: B*K exceeds the 32-bit index range")):
        dz.swsh_weights64(ells, ells, np.zeros(1 << 15), np.zeros(1 << 15))
    with pytest.raises(ValueError, match=exact("swsh_weights: l = 9 is outside [2, 8]")):
        dz.swsh_weights64(ells, ells, np.zeros((1 << 15) - 1), np.zeros((1 << 15) - 1))
