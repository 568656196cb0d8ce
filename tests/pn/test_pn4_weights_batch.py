"""pn4_weights_batch (and the checks shared with pn4_weights_grid and pn4_dmode_batch): batched mode
weights, bitwise the stack of per-row pn4_weights_grid calls."""

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from reference import pn4 as oracle
from tests.helpers import assert_same_bits, exact, misaligned

EXEC = "exec_space must be 'host', 'device' or 'default'"


def batch(rng, B, N):
    """v per row sorted in [0.05, 0.45]; q in [0.2, 8]; spins in [-0.95, 0.95]."""
    thetas = np.column_stack([rng.uniform(0.2, 8.0, B), rng.uniform(-0.95, 0.95, (B, 2))])
    v = np.sort(rng.uniform(0.05, 0.45, (B, N)), axis=1)
    return v, thetas


def test_rows_are_grid_calls_and_match_the_oracle(rng):
    v, thetas = batch(rng, 9, 37)
    got = dz.pn4_weights_batch(v, thetas)
    assert got.shape == (9, 8, 37) and got.dtype == np.complex128 and got.flags.c_contiguous
    assert_same_bits(got, np.stack([dz.pn4_weights_grid(v[b], *thetas[b]) for b in range(len(v))]))
    want = oracle.mode_weights_array(v, *(thetas[:, k : k + 1] for k in range(3)))
    scale = np.abs(want).max(axis=1, keepdims=True)
    assert (np.abs(got - want) / scale).max() <= 1e-12


@pytest.mark.parametrize("B, N", [(1, 1000), (100, 50), (3, 7)], ids=["chunked-row", "row-per-item", "short"])
def test_same_bits_on_one_and_eight_threads(across_threads, rng, B, N):
    v, thetas = batch(rng, B, N)
    out = across_threads(
        """
        out["w"] = dz.pn4_weights_batch(inp["v"], inp["thetas"])
        out["d"] = dz.pn4_dmode_batch(inp["v"], inp["thetas"])
        """,
        v=v,
        thetas=thetas,
    )
    assert_same_bits(out["w"], np.stack([dz.pn4_weights_grid(v[b], *thetas[b]) for b in range(B)]))
    assert_same_bits(out["d"], dz.pn4_dmode_batch(v, thetas))


def test_misaligned_inputs_give_the_same_bits_and_no_workspace(rng):
    v, thetas = batch(rng, 5, 19)
    before = (dz.workspace_bytes(), dz.workspace_high_water())
    mv, mt = misaligned(v), misaligned(thetas)
    assert not mv.flags.aligned and not mt.flags.aligned
    assert_same_bits(dz.pn4_weights_batch(mv, mt), dz.pn4_weights_batch(v, thetas))
    assert_same_bits(dz.pn4_dmode_batch(mv, mt), dz.pn4_dmode_batch(v, thetas))
    assert_same_bits(dz.pn4_weights_grid(misaligned(v[2]), *thetas[2]), dz.pn4_weights_grid(v[2], *thetas[2]))
    assert (dz.workspace_bytes(), dz.workspace_high_water()) == before


def test_every_exec_space_gives_the_same_bits(rng):
    v, thetas = batch(rng, 3, 11)
    want = dz.pn4_weights_batch(v, thetas)
    for space in ("host", "device", "default"):
        assert_same_bits(dz.pn4_weights_batch(v, thetas, space), want)
        assert_same_bits(dz.pn4_weights_batch(v, thetas, exec_space=space), want)
        assert_same_bits(dz.pn4_weights_grid(v[1], *thetas[1], space), want[1])
        assert_same_bits(dz.pn4_weights_grid(v[1], *thetas[1], exec_space=space), want[1])


GRID = dz.pn4_weights_grid
WBATCH = dz.pn4_weights_batch
DMODE = dz.pn4_dmode_batch
V2, TH = np.full((2, 4), 0.3), np.tile([2.0, 0.1, -0.2], (2, 1))


@pytest.mark.parametrize(
    "call, error, message",
    [
        *[
            (lambda s=s: GRID(V2, 2.0, 0.1, 0.2, s), ValueError, EXEC)
            for s in ("HOST", "Host", " host", "host ", "cpu", "", "host\x00", "ho\udc80st")
        ],
        (lambda: WBATCH(np.zeros(3), TH[:1], exec_space="cpu"), ValueError, EXEC),
        (lambda: WBATCH(V2, TH, "device\x00"), ValueError, EXEC),
        *[(lambda s=s: GRID(V2[0], 2.0, 0.1, 0.2, s), TypeError, None) for s in (b"host", bytearray(b"host"), None)],
        (lambda: WBATCH(V2, TH, b"host"), TypeError, None),
        (lambda: GRID(V2, 2.0, 0.1, 0.2), ValueError, "v must be (N,)"),
        (lambda: GRID(np.float64(0.3), 2.0, 0.1, 0.2), ValueError, "v must be (N,)"),
        *[(lambda f=f: f(V2[0], TH), ValueError, "v must be (B, N)") for f in (WBATCH, DMODE)],
        *[(lambda f=f: f(V2[None], TH), ValueError, "v must be (B, N)") for f in (WBATCH, DMODE)],
        *[
            (lambda f=f, t=t: f(V2, t), ValueError, "thetas must be (B, 3)")
            for f in (WBATCH, DMODE)
            for t in (np.ones((3, 3)), np.ones((2, 2)), np.ones(2), np.ones((2, 3, 1)))
        ],
        *[
            (lambda f=f: f(np.zeros((0, 4)), np.ones((1, 3))), ValueError, "thetas must be (B, 3)")
            for f in (WBATCH, DMODE)
        ],
        *[
            (lambda f=f: f(np.zeros((0, 2**31)), np.zeros((0, 3))), ValueError, "v has an extent of 2**31 or more")
            for f in (WBATCH, DMODE)
        ],
    ],
)
def test_errors(call, error, message):
    with pytest.raises(error, match=None if message is None else exact(message)):
        call()


@pytest.mark.parametrize("B, N", [(3, 0), (0, 5), (0, 0)])
def test_empty_shapes(B, N):
    v, thetas = np.zeros((B, N)), np.tile([1.5, 0.2, 0.1], (B, 1))
    assert dz.pn4_weights_batch(v, thetas).shape == (B, 8, N)
    assert dz.pn4_dmode_batch(v, thetas).shape == (B, 32, N)
    assert dz.pn4_weights_grid(np.zeros(N), 1.5, 0.2, 0.1).shape == (8, N)


def test_points_are_not_checked():
    """v <= 0 and q = -1 give non-finite numbers, not exceptions, as the series do."""
    v = np.array([[0.0, -0.3, 0.3], [0.3, 0.3, 0.3]])
    thetas = np.array([[2.0, 0.1, 0.2], [-1.0, 0.1, 0.2]])
    for f in (dz.pn4_weights_batch, dz.pn4_dmode_batch):
        out = f(v, thetas)
        assert not np.isfinite(out[0, :, :2]).all() and not np.isfinite(out[1]).all()
        assert np.isfinite(out[0, :, 2]).all()
