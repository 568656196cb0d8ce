"""The 4PN series through its probes: pn4_probe (energetics, single-stage weights) and pn4_probe2 (two-stage)."""

import itertools

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from reference import pn4 as oracle

SPINS = (-0.99, 0.0, 0.6)
EVEN = (0, 3, 4, 7)  # weights unchanged when the bodies are exchanged
ODD = (1, 2, 5, 6)  # weights that change sign


def nu_of(q):
    return q / (1 + q) ** 2


def scales(v, q):
    """Natural size of each member of pn4_probe at (v, q): L, dL/dx, E, dE/dx, F."""
    x, nu = v * v, nu_of(q)
    return nu / np.sqrt(x), nu / x**1.5, nu * x, nu, 6.4 * nu**2 * x**5


def random_points(rng, n, x_max=0.3):
    """(v, q, chi1z, chi2z) rows: q log-uniform in [0.1, 10], spins in [-1, 1], x = v^2 in [1e-3, x_max]."""
    q = np.exp(rng.uniform(np.log(0.1), np.log(10.0), n))
    chi = rng.uniform(-1.0, 1.0, (n, 2))
    v = np.sqrt(rng.uniform(1e-3, x_max, n))
    return [tuple(float(a) for a in row) for row in zip(v, q, chi[:, 0], chi[:, 1])]


@pytest.mark.parametrize("q", [0.1, 0.5, 1.0, 2.0, 8.0])
def test_probes_match_the_oracle(q):
    for chi1z, chi2z, v in itertools.product(SPINS, SPINS, (0.05, 0.25, 0.5)):
        want = oracle.probe(v, q, chi1z, chi2z)
        got = dz.pn4_probe(v, q, chi1z, chi2z)
        where = (v, q, chi1z, chi2z)
        for name, g, w, s in zip(("L", "dL/dx", "E", "dE/dx", "F"), got, want, scales(v, q)):
            assert type(g) is float
            assert abs(g - w) <= 1e-12 * s, (name, where, g, w)
        h_want = oracle.mode_weights_array(v, q, chi1z, chi2z)
        scale = np.abs(h_want).max()
        h2 = dz.pn4_probe2(v, q, chi1z, chi2z)
        assert h2.dtype == np.complex128 and h2.shape == (8,) and h2.flags.c_contiguous
        assert np.abs(h2 - h_want).max() <= 1e-12 * scale, where
        h = got[5]
        assert h.dtype == np.complex128 and h.shape == (7,)
        assert np.abs(h - h_want[:7]).max() <= 1e-12 * scale, where
        # The single-stage form and the two-stage split agree to rounding.
        assert np.abs(h - h2[:7]).max() <= 1e-14 * scale, where


def test_angular_momentum_and_energy_derivatives(rng):
    for v, q, chi1z, chi2z in random_points(rng, 40):
        x, nu = v * v, nu_of(q)
        _, dL, _, dE, _, _ = dz.pn4_probe(v, q, chi1z, chi2z)
        # dE = omega dL with omega = x^(3/2).
        assert abs(dL * x**1.5 - dE) <= 1e-13 * nu
        # Fourth-order centred differences in x, step 1e-3 x.
        h = 1e-3 * x
        at = [dz.pn4_probe(np.sqrt(x + k * h), q, chi1z, chi2z) for k in (-2, -1, 1, 2)]
        for member, exact, scale in ((0, dL, nu / x**1.5), (2, dE, nu)):
            f = [a[member] for a in at]
            fd = (f[0] - 8 * f[1] + 8 * f[2] - f[3]) / (12 * h)
            assert abs(fd - exact) <= 1e-9 * scale, (member, v, q, chi1z, chi2z, fd, exact)


def test_exchanging_the_bodies(rng):
    for v, q, chi1z, chi2z in random_points(rng, 40):
        a, b = dz.pn4_probe(v, q, chi1z, chi2z), dz.pn4_probe(v, 1 / q, chi2z, chi1z)
        for member in (0, 2, 3, 4):  # L, E, dE/dx, F
            assert abs(a[member] - b[member]) <= 1e-12 * scales(v, q)[member]
        for h, g in ((dz.pn4_probe2(v, q, chi1z, chi2z), dz.pn4_probe2(v, 1 / q, chi2z, chi1z)), (a[5], b[5])):
            scale = np.abs(h).max()
            even, odd = [j for j in EVEN if j < len(h)], [j for j in ODD if j < len(h)]
            assert np.abs(h[even] - g[even]).max() <= 1e-12 * scale
            assert np.abs(h[odd] + g[odd]).max() <= 1e-12 * scale


@pytest.mark.parametrize("v", [0.05, 0.3, 0.6])
def test_equal_masses_without_spins(v):
    h2 = dz.pn4_probe2(v, 1.0, 0.0, 0.0)
    h = dz.pn4_probe(v, 1.0, 0.0, 0.0)[5]
    for w in (h2, h):
        assert np.all(w[list(ODD)] == 0)
        assert np.all(np.abs(w[[0, 3, 4]]) > 0)
    assert np.isfinite(h2[7]) and abs(h2[7]) > 0


def test_stripped_weight_carries_the_delta_terms(rng):
    """Weight 6 - delta * weight 7 is N times the delta-free spin terms of weight 6, at v^8 and v^9."""
    for v, q, chi1z, chi2z in random_points(rng, 40) + [(0.4, 3.0, 0.0, 0.0), (0.2, 0.25, 0.0, 0.0)]:
        nu, delta = nu_of(q), (q - 1) / (1 + q)
        S = (q * q * chi1z + chi2z) / (1 + q) ** 2
        Sg = (chi2z - q * chi1z) / (1 + q)
        R8 = -2.671256314655658 * Sg + 13.35628157327829 * nu * Sg - 13.35628157327829 * nu**2 * Sg
        R9 = 8.013768943966975 * S * Sg - 48.08261366380185 * nu * S * Sg + 64.1101515517358 * nu**2 * S * Sg
        h = dz.pn4_probe2(v, q, chi1z, chi2z)
        want = 1j * oracle.NORMALISER * nu * (R8 * v**8 + R9 * v**9)
        assert abs(h[6] - delta * h[7] - want) <= 1e-12 * np.abs(h).max()


def test_newtonian_limit():
    v, x = 1e-4, 1e-8
    for q, chi1z, chi2z in [(1.0, 0.0, 0.0), (0.1, -0.99, 0.6), (8.0, 0.6, 0.6)]:
        nu = nu_of(q)
        L, _, _, dE, F, h = dz.pn4_probe(v, q, chi1z, chi2z)
        h2 = dz.pn4_probe2(v, q, chi1z, chi2z)
        for ratio in (
            F / (6.4 * nu**2 * x**5),
            -2 * dE / nu,
            L * np.sqrt(x) / nu,
            h[0] / (oracle.NORMALISER * nu * v**2),
            h2[0] / (oracle.NORMALISER * nu * v**2),
        ):
            assert abs(ratio - 1) <= 1e-6


@pytest.mark.parametrize(
    "v, q",
    [(0.0, 2.0), (-0.3, 2.0), (0.3, -1.0)],
    ids=["v-zero", "v-negative", "q-minus-one"],
)
def test_out_of_range_points_give_non_finite_numbers(v, q):
    """The series check nothing: a bad point gives inf or NaN, never an exception."""
    L, dL, E, dE, F, h = dz.pn4_probe(v, q, 0.3, -0.2)
    h2 = dz.pn4_probe2(v, q, 0.3, -0.2)
    assert not np.all(np.isfinite(h)) and not np.all(np.isfinite(h2))
    energetics = np.array([L, dL, E, dE, F])
    if v < 0:
        # The energetics see only x = v^2.
        assert np.array_equal(energetics, dz.pn4_probe(-v, q, 0.3, -0.2)[:5])
    else:
        assert not np.all(np.isfinite(energetics))


def test_oracle_on_arrays_and_at_complex_arguments(rng):
    """The oracle broadcasts rows (B, 1) against samples (B, N), and its complex steps differentiate it."""
    B, N = 3, 5
    q = rng.uniform(0.2, 6.0, (B, 1))
    chi1z, chi2z = rng.uniform(-1, 1, (B, 1)), rng.uniform(-1, 1, (B, 1))
    v = rng.uniform(0.1, 0.5, (B, N))
    h = oracle.mode_weights_array(v, q, chi1z, chi2z)
    assert h.shape == (B, 8, N)
    for b, n in itertools.product(range(B), range(N)):
        point = (float(v[b, n]), float(q[b, 0]), float(chi1z[b, 0]), float(chi2z[b, 0]))
        want = oracle.mode_weights_array(*point)
        np.testing.assert_allclose(h[b, :, n], want, rtol=0, atol=1e-14 * np.abs(want).max())
    assert oracle.mode_weights_array(v[0], q[0, 0], chi1z[0, 0], chi2z[0, 0]).shape == (8, N)
    step = 1e-30
    x = v * v
    for f, df in ((oracle.binding_energy, oracle.dE_dx), (oracle.angular_momentum, oracle.dL_dx)):
        np.testing.assert_allclose(f(x + 1j * step, q, chi1z, chi2z).imag / step, df(x, q, chi1z, chi2z), rtol=1e-12)
    re, im = oracle.mode_weights(v[0, 0] + 1j * step, q[0, 0], chi1z[0, 0], chi2z[0, 0])
    d = 1e-6 * v[0, 0]
    fd = (
        oracle.mode_weights_array(v[0, 0] + d, q[0, 0], chi1z[0, 0], chi2z[0, 0])
        - oracle.mode_weights_array(v[0, 0] - d, q[0, 0], chi1z[0, 0], chi2z[0, 0])
    ) / (2 * d)
    cs = np.array([a.imag for a in re]) / step + 1j * np.array([b.imag for b in im]) / step
    np.testing.assert_allclose(cs, fd, rtol=1e-7, atol=1e-9 * np.abs(fd).max())
