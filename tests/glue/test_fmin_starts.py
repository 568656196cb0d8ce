"""fmin_starts64: stencil contractions, f22 and the fused interpolation against a pure-Python oracle."""

import math

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.glue.oracle_fmin_starts import f22_of_x, fmin_starts_oracle
from tests.helpers import assert_same_bits


def stencil(rng, B=5, E=4, O=5, S=9):
    """A time map and an increasing x per row (x rises with the element), random weights on top."""
    C_tau = rng.normal(size=(B, E, O))
    C_x = rng.normal(scale=1e-3, size=(B, E, O))
    if O:
        C_x[:, :, 0] += 0.05 + 0.02 * np.arange(E) + rng.uniform(0.0, 0.01, (B, 1))
    kidx = np.sort(rng.integers(0, E, S)).astype(np.int32)
    V = rng.normal(scale=0.1, size=(S, O))
    if O:
        V[:, 0] = 1.0
    f_min = rng.uniform(0.0, 0.02, B)
    return dict(C_tau=C_tau, C_x=C_x, kidx=kidx, V=V, f_min_geo=f_min)


def check(fn, args):
    got = fn(**args)
    want, scratch = fmin_starts_oracle(**args)
    assert isinstance(got, tuple) and len(got) == 3
    for g, w in zip(got, want):
        assert_same_bits(g, w)
    return got, scratch


@pytest.mark.parametrize(("O", "S"), [(0, 2), (1, 3), (4, 5), (5, 9), (6, 12), (11, 40)])
def test_matches_oracle(twin, rng, O, S):
    check(twin("fmin_starts64"), stencil(rng, O=O, S=S))


def test_sum_order_and_fused_last_term():
    """O = 5: fma(v4, c4, (((0 + p0) + p1) + p2) + p3); O = 4 and 6 fuse nothing."""
    v = [1.0, 1e-17, -1.0, 3.0, 1.0 / 3.0, 0.7]
    c = [1.0, 1.0, 1.0, 1.0 / 3.0, 0.1 + 2.0**-40, 1.1]
    for O in (4, 5, 6):
        C = np.array(c[:O]).reshape(1, 1, O)
        got = dz.fmin_starts64(C, C, np.array([0, 0], np.int32), np.tile(v[:O], (2, 1)), [1.0])
        acc = 0.0
        for o in range(O - O % 2):
            acc += v[o] * c[o]
        if O % 2:
            acc = math.fma(v[O - 1], c[O - 1], acc)
        assert got[0][0] == acc  # both nodes carry the same tau
        assert got[1][0] == math.pow(max(acc, 1e-8), 1.5) / math.pi


def test_floored_x():
    """x sums at or below 1e-8 (zero, negative, NaN) all give f22 = pow(1e-8, 1.5) / pi."""
    C_x = np.array([0.0, -1.0, np.nan, 1e-8, 0.04]).reshape(1, 5, 1)
    V = np.ones((5, 1))
    _, (_, f22) = check(
        dz.fmin_starts64,
        dict(C_tau=np.arange(5.0).reshape(1, 5, 1), C_x=C_x, kidx=np.arange(5, dtype=np.int32), V=V, f_min_geo=[1.0]),
    )
    assert f22[0, :4].tolist() == [f22_of_x(1e-8)] * 4 and f22[0, 4] > f22[0, 3]


def edge_rows(S):
    """One row per f_min edge: on a node, within 1e-12 below node 0, below, above, NaN.

    One coefficient per element and unit weights make every sum the coefficient itself.
    """
    B = 5
    C_tau = (-100.0 + 10.0 * np.arange(S) + np.arange(B)[:, None])[:, :, None]
    if S > 3:
        C_tau[4, 3] = C_tau[4, 2]  # the NaN row's nodes 2 and 3 share tau
    C_x = (0.01 * (np.arange(S) + 1) * (1 + 0.1 * np.arange(B)[:, None]))[:, :, None]
    args = dict(C_tau=C_tau, C_x=C_x, kidx=np.arange(S, dtype=np.int32), V=np.ones((S, 1)), f_min_geo=np.zeros(B))
    _, (taug, f22) = fmin_starts_oracle(**args)
    args["f_min_geo"] = np.array([f22[0, 1], f22[1, 0] * (1 - 5e-13), f22[2, 0] * 0.5, f22[3, -1] * 2, np.nan])
    return args, taug, f22


@pytest.mark.parametrize("S", [3, 5])
def test_f_min_edges(twin, S):
    args, taug, f22 = edge_rows(S)
    assert np.all(np.diff(f22, axis=1) > 0)
    (starts, first, flag), _ = check(twin("fmin_starts64"), args)
    assert starts[0] == taug[0, 1] and flag[0] == 0  # on a node: its tau exactly
    assert starts[1] == taug[1, 0] and flag[1] == 0  # clamped, but within the relative 1e-12
    assert starts[2] == taug[2, 0] and flag[2] == 1  # below the reach: flagged
    assert starts[3] == taug[3, -1] and flag[3] == 0  # above the last node
    assert flag[4] == 0  # NaN: fp[0] with S = 3; tau of nodes 2 and 3 (equal) with S = 5
    assert starts[4] == (taug[4, 0] if S == 3 else taug[4, 2])
    assert first.tolist() == f22[:, 0].tolist()


def test_empty_batch():
    args = stencil(np.random.default_rng(1), B=0)
    starts, first, flag = dz.fmin_starts64(**args)
    assert (starts.shape, first.shape, flag.shape) == ((0,), (0,), (0,))
    assert (starts.dtype, first.dtype, flag.dtype) == (np.float64, np.float64, np.uint8)


def test_rows_alone_equal_the_batch_and_warm_calls_keep_their_workspace(rng):
    args = stencil(rng, B=7, S=17)
    batch = dz.fmin_starts64(**args)
    held = dz.workspace_bytes()
    assert [a.tobytes() for a in dz.fmin_starts64(**args)] == [a.tobytes() for a in batch]
    assert dz.workspace_bytes() == held
    for b in range(7):
        one = dict(
            args, C_tau=args["C_tau"][b : b + 1], C_x=args["C_x"][b : b + 1], f_min_geo=args["f_min_geo"][b : b + 1]
        )
        assert [a.tobytes() for a in dz.fmin_starts64(**one)] == [a[b : b + 1].tobytes() for a in batch]
