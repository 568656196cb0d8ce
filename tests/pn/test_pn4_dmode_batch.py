"""pn4_dmode_batch: the 32 partials of the mode weights, slot 4 j + p = d h_j / d (v, q, chi1z, chi2z)[p]."""

import itertools

import numpy as np

from redivazidaduv import dizevezaze as dz
from reference import pn4 as oracle
from tests.helpers import assert_same_bits

EVEN = (0, 3, 4, 7)  # weights unchanged when the bodies are exchanged
ODD = (1, 2, 5, 6)  # weights that change sign
PARITY = np.array([1 if j in EVEN else -1 for j in range(8)])
V_GRID = np.geomspace(0.03, 0.6, 9)


def weight_scales(d):
    """max over the four partials of each weight: (..., 32, N) -> (..., 8, 1, N)."""
    a = np.abs(d).reshape(d.shape[:-2] + (8, 4, d.shape[-1]))
    return a.max(axis=-2, keepdims=True)


def per_weight(d):
    return d.reshape(d.shape[:-2] + (8, 4, d.shape[-1]))


def table_of_points():
    qs = (0.1, 0.37, 1 - 1e-3, 1.0, 1 + 1e-3, 2.5, 10.0)
    spins = ((0.0, 0.0), (-0.99, -0.99), (0.99, -0.99), (-0.99, 0.99), (0.99, 0.99), (0.3, -0.6))
    return np.array([(q, a, b) for q, (a, b) in itertools.product(qs, spins)])


def test_partials_match_complex_step():
    thetas = table_of_points()
    v = np.tile(V_GRID, (len(thetas), 1))
    got = dz.pn4_dmode_batch(v, thetas)
    assert got.shape == (len(thetas), 32, len(V_GRID)) and got.dtype == np.complex128
    want = oracle.mode_partials(v, *(thetas[:, k : k + 1] for k in range(3)))
    scale = weight_scales(want)
    assert np.all(scale > 0)
    err = np.abs(per_weight(got - want)) / scale
    worst = np.unravel_index(np.argmax(err), err.shape)
    assert err.max() <= 1e-12, (worst, err.max())


def test_partials_match_differences_of_the_weights():
    """Fourth-order centred differences of the weights themselves, steps 1e-4 relative in v and q and
    1e-4 absolute in the spins, within 1e-9 of the weight's partial scale."""
    thetas = table_of_points()[::3]
    v = np.tile(V_GRID, (len(thetas), 1))
    d = dz.pn4_dmode_batch(v, thetas)
    scale = weight_scales(d)[..., 0, :]
    d = per_weight(d)
    for p in range(4):
        if p == 0:
            h = 1e-4 * v

            def weights(k, h=h):
                return dz.pn4_weights_batch(v + k * h, thetas)

            h = h[:, None, :]
        else:
            step = np.zeros_like(thetas)
            step[:, p - 1] = 1e-4 * (thetas[:, 0] if p == 1 else 1.0)

            def weights(k, step=step):
                return dz.pn4_weights_batch(v, thetas + k * step)

            h = step[:, p - 1, None, None]
        fd = (weights(-2) - 8 * weights(-1) + 8 * weights(1) - weights(2)) / (12 * h)
        err = np.abs(d[:, :, p] - fd) / scale
        assert err.max() <= 1e-9, (p, err.max())


def test_exchanging_the_bodies(rng):
    B, N = 40, 6
    q = np.exp(rng.uniform(np.log(0.1), np.log(10.0), B))
    chi = rng.uniform(-1, 1, (B, 2))
    thetas = np.column_stack([q, chi])
    swapped = np.column_stack([1 / q, chi[:, 1], chi[:, 0]])
    v = rng.uniform(0.03, 0.6, (B, N))
    a, b = per_weight(dz.pn4_dmode_batch(v, thetas)), per_weight(dz.pn4_dmode_batch(v, swapped))
    scale = np.abs(a).max(axis=2)
    s = PARITY[None, :, None]
    q = q[:, None, None]
    for got, want in (
        (a[:, :, 0], s * b[:, :, 0]),  # d/dv carries the weight's parity
        (a[:, :, 2], s * b[:, :, 3]),  # the spins trade places
        (a[:, :, 3], s * b[:, :, 2]),
        (a[:, :, 1], -s * b[:, :, 1] / q**2),
    ):  # q -> 1/q
        assert (np.abs(got - want) / scale).max() <= 1e-12


def test_equal_masses_without_spins():
    v = np.tile(V_GRID, (1, 1))
    d = per_weight(dz.pn4_dmode_batch(v, np.array([[1.0, 0.0, 0.0]])))[0]
    odd, even = list(ODD), list(EVEN)
    assert np.all(d[odd, 0] == 0)
    assert np.all(np.abs(d[even, 0]) > 0)
    assert np.all(np.abs(d[odd, 1:]) > 0)  # delta moves with q, Sigma with the spins


def test_rows_do_not_depend_on_the_batch(rng):
    """A row's partials are the same bits alone or in a batch, whatever the chunk plan."""
    B, N = 7, 33
    thetas = np.column_stack([rng.uniform(0.2, 8, B), rng.uniform(-0.9, 0.9, (B, 2))])
    v = rng.uniform(0.05, 0.45, (B, N))
    whole = dz.pn4_dmode_batch(v, thetas)
    for b in range(B):
        assert_same_bits(dz.pn4_dmode_batch(v[b : b + 1], thetas[b : b + 1])[0], whole[b])
    # The same point in two rows: the same bits.
    twice = dz.pn4_dmode_batch(np.tile(v[:1], (2, 1)), np.tile(thetas[:1], (2, 1)))
    assert_same_bits(twice[1], twice[0])


def test_forward_mode_oracle_agrees_with_complex_step(rng):
    """The benchmark's baseline (dual numbers on arrays) is the same derivative as the tests' reference."""
    B, N = 3, 5
    cols = [rng.uniform(0.2, 8, (B, 1)), rng.uniform(-1, 1, (B, 1)), rng.uniform(-1, 1, (B, 1))]
    v = rng.uniform(0.05, 0.5, (B, N))
    cs, fw = oracle.mode_partials(v, *cols), oracle.mode_partials_forward(v, *cols)
    assert fw.shape == cs.shape == (B, 32, N)
    assert (np.abs(per_weight(fw - cs)) / weight_scales(cs)).max() <= 1e-13
    point = (0.3, 2.0, 0.4, -0.2)
    assert oracle.mode_partials(*point).shape == oracle.mode_partials_forward(*point).shape == (32,)
