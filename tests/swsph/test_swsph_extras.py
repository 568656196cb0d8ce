"""swsph_extras64/32: rewind rates and padded mixing tensors, entry by entry np.interp's bits."""

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.helpers import assert_same_bits
from tests.swsph.oracle_swsph_extras import swsph_extras_oracle

I32 = np.int32


def tables(rng, G, P=5, nblk=5, nl=4, grid=None):
    chi_grid = np.sort(rng.uniform(-0.9, 0.95, G)) if grid is None else np.asarray(grid, np.float64)
    return dict(
        chi_grid=chi_grid,
        wtab=rng.normal(size=(P, G)),
        is_mode=np.resize(np.array([1, 0, 7, -1, 0], I32), P),
        ctab_re=rng.normal(size=(nblk, nl, nl, G)),
        ctab_im=rng.normal(size=(nblk, nl, nl, G)),
        kvalid=np.resize(np.array([nl, 2, 0, -3, nl + 5], I32), nblk),
    )


def spins(chi_grid, rng):
    """Every node, points below and above the grid, inside each segment, on both sides of node 9, NaN."""
    inner = chi_grid[:-1] + rng.uniform(0.0, 1.0, len(chi_grid) - 1) * np.diff(chi_grid)
    return np.concatenate([chi_grid, inner, [chi_grid[0] - 0.5, chi_grid[-1] + 0.5, -np.inf, np.inf, np.nan]])


@pytest.mark.parametrize("G", [2, 3, 4, 10, 11, 15])
def test_rates_and_mixing_are_np_interps_bits(twin, rng, G):
    args = tables(rng, G)
    chi_f = spins(args["chi_grid"], rng)
    M_f = rng.uniform(0.5, 1.5, len(chi_f)) * rng.choice([-1.0, 1.0], len(chi_f))
    M_f[::7] = 0.0  # +-inf rates, NaN where v * s_rot is 0
    args.update(chi_f=chi_f, M_f=M_f, s_rot=-0.75)
    want = swsph_extras_oracle(**args)
    got64 = twin("swsph_extras64")(**args)
    got32 = twin("swsph_extras32")(**args)
    for g, w in zip(got64, want):
        assert_same_bits(g, w)
    for g, w, kind in zip(got32, want, (np.float32, np.complex64)):
        assert_same_bits(g, w.astype(kind))  # float32 of the double result, part by part


def test_a_node_gives_its_table_value_and_the_ends_clamp(rng):
    args = tables(rng, 12, P=2, nblk=1, nl=1)
    args["is_mode"] = np.ones(2, I32)
    args["kvalid"] = np.ones(1, I32)
    grid = args["chi_grid"]
    rates, mixing = dz.swsph_extras64(**args, chi_f=np.array([grid[9], -5.0, 5.0]), M_f=np.ones(3), s_rot=1.0)
    assert rates[:, 0].tolist() == [args["wtab"][0, 9], args["wtab"][0, 0], args["wtab"][0, -1]]
    assert mixing[:, 0, 0, 0].real.tolist() == [args["ctab_re"][0, 0, 0, i] for i in (9, 0, -1)]


def test_nan_spin_and_padding_keep_positive_zero(rng):
    args = tables(rng, 6, P=3, nblk=3, nl=3)
    args["is_mode"] = np.array([1, 0, 1], I32)
    args["kvalid"] = np.array([2, 0, 3], I32)
    chi_f, M_f = np.array([np.nan, 0.1]), np.array([-1.0, -2.0])
    for name, uint in (("swsph_extras64", np.uint64), ("swsph_extras32", np.uint32)):
        rates, mixing = getattr(dz, name)(**args, chi_f=chi_f, M_f=M_f, s_rot=-1.0)
        assert np.isnan(rates[0, [0, 2]]).all()
        assert rates[:, 1].view(uint).tolist() == [0, 0]  # switched off: +0.0, never -0.0
        valid = np.zeros((3, 3, 3), bool)
        valid[0, :2, :2] = valid[2] = True
        parts = mixing.view(rates.dtype).reshape(2, 3, 3, 3, 2)
        assert np.isnan(parts[0][valid]).all()
        assert not parts[:, ~valid].view(uint).any()  # the padding is +0.0 in both parts


@pytest.mark.parametrize(
    ("B", "P", "nblk", "nl"),
    [(0, 3, 2, 2), (2, 0, 2, 2), (2, 3, 0, 2), (2, 3, 2, 0)],
    ids=["B0", "P0", "nblk0", "nl0"],
)
def test_empty_extents(twin, rng, B, P, nblk, nl):
    args = tables(rng, 5, P=P, nblk=nblk, nl=nl)
    args.update(chi_f=rng.uniform(-1.0, 1.0, B), M_f=np.ones(B), s_rot=1.0)
    for name, real in (("swsph_extras64", np.float64), ("swsph_extras32", np.float32)):
        rates, mixing = twin(name)(**args)
        assert rates.shape == (B, P) and rates.dtype == real
        assert mixing.shape == (B, nblk, nl, nl) and mixing.real.dtype == real
        want = swsph_extras_oracle(**args)
        assert_same_bits(rates, want[0].astype(real))
        assert_same_bits(mixing, want[1].astype(mixing.dtype))
