"""The whole chain of examples/chain.py: thread-count and batch invariance, and its theta-gradients."""

import copy

import numpy as np
import pytest

from examples import model as M
from examples.chain import Chain


def subset(src, rows):
    return M.Sources(*(a[rows] for a in (src.thetas, src.f_min, src.inclination, src.azimuth)))


def test_same_bits_at_1_and_8_threads(across_threads):
    out = across_threads(
        """
        from examples import model as M
        from examples.chain import Chain
        m = M.build_model()
        chain = Chain(m)
        o = chain(M.sources(m, 4, seed=3, below_every=2))  # two rows extended by a PN pack
        assert o.engaged.sum() == 2
        out["hp"], out["hc"] = o.hp, o.hc
        g = chain(M.sources(m, 3, seed=4, below_every=0), grad=True)
        out["dhp"], out["dhc"] = g.dhp, g.dhc
        """
    )
    assert np.isfinite(out["hp"]).all() and np.abs(out["hp"]).max() > 0.01
    assert out["dhp"].shape[:2] == (3, 3)


@pytest.mark.parametrize("grad", [False, True], ids=["values", "gradients"])
def test_batch_equals_rows(chain_model, grad):
    """Each row of a batch is, bit for bit, the same source point run alone: its own grid is the batch
    grid's tail (both end at mr_hi with the same step), and the batch's earlier samples are dead."""
    chain = Chain(chain_model)
    src = M.sources(chain_model, 8, seed=11, below_every=0 if grad else 4)
    batch = chain(src, grad=grad)
    assert grad or batch.engaged.sum() == 2
    for b in range(8):
        row = chain(subset(src, [b]), grad=grad)
        n = row.t.size
        assert row.t.tobytes() == batch.t[-n:].tobytes()
        pairs = [(row.hp[0], batch.hp[b]), (row.hc[0], batch.hc[b])]
        if grad:
            pairs += [(row.dhp[0], batch.dhp[b]), (row.dhc[0], batch.dhc[b])]
        for one, many in pairs:
            assert one.tobytes() == many[..., -n:].tobytes(), f"row {b}"
            assert not many[..., :-n].any(), f"row {b} before its start"


@pytest.mark.parametrize("latest_first", [False, True], ids=["drawn", "latest-start-first"])
@pytest.mark.parametrize("grad", [False, True], ids=["values", "gradients"])
def test_blocks_equal_the_whole_batch(chain_model, grad, latest_first):
    """Blocks of rows (here 3, 3 and 1) give bit for bit what one block of the whole batch gives: each
    block's grid is the tail of the batch's, and its windows, packs and join are its rows' own.  With the
    latest starts first, every block's grid is longer than the ones before, so the results written so far
    are widened (moved to the new grid's tail) at every block."""
    chain = Chain(chain_model)
    src = M.sources(chain_model, 7, seed=12, below_every=0 if grad else 3)
    if latest_first:
        src = subset(src, np.argsort(-chain(src, block_rows=1).tau0, kind="stable"))
    whole = chain(src, grad=grad, block_rows=7)
    blocked = chain(src, grad=grad, block_rows=3)
    assert grad or whole.engaged.sum() == 3
    if latest_first:
        starts = [blocked.tau0[r].min() for r in (slice(0, 3), slice(3, 6), slice(6, 7))]
        assert starts[0] > starts[1] > starts[2], "each block must start before the ones before it"
    names = ["t", "hp", "hc", "n0", "n1", "tau0", "engaged", "variance", "join_start"]
    names += ["dhp", "dhc"] if grad else []
    for name in names:
        a, b = np.asarray(getattr(whole, name)), np.asarray(getattr(blocked, name))
        assert a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes(), name


def test_gradients_match_central_differences(chain_model):
    """d(hp, hc)/dtheta from theta_contract_grad, evaluate_time_grad, mr_segment_grad and imr_join_grad
    against central differences of the whole chain, with the grid, windows and masks unchanged by the
    steps (the points are away from the samples where starts and windows switch)."""
    chain = Chain(chain_model)
    src = M.sources(chain_model, 3, seed=5, below_every=0)
    out = chain(src, grad=True)
    for j, step in enumerate((1e-5, 1e-5, 1e-5)):
        up, down = copy.deepcopy(src), copy.deepcopy(src)
        up.thetas[:, j] += step
        down.thetas[:, j] -= step
        hi, lo = chain(up), chain(down)
        for o in (hi, lo):
            assert o.t.size == out.t.size and o.join_start == out.join_start
            assert (o.n0 == out.n0).all() and (o.n1 == out.n1).all(), "a step moved a window"
        for got, a, b in ((out.dhp, hi.hp, lo.hp), (out.dhc, hi.hc, lo.hc)):
            fd = (a - b) / (2 * step)
            err = np.abs(fd - got[:, j]).max(axis=1) / np.abs(got[:, j]).max(axis=1)
            assert (err < 1e-6).all(), (j, err)


@pytest.mark.parametrize(
    "change, kwargs, message",
    [
        (lambda s: setattr(s, "f_min", s.f_min[:-1]), {}, "f_min: expected float64"),
        (lambda s: setattr(s, "thetas", s.thetas[:, :2]), {}, "thetas must be"),
        (lambda s: setattr(s, "azimuth", s.azimuth[None]), {}, "azimuth: expected float64"),
        (lambda s: None, {"block_rows": 0}, "block_rows must be at least 1"),
    ],
)
def test_refused_inputs(chain_model, change, kwargs, message):
    src = M.sources(chain_model, 3, seed=2, below_every=0)
    change(src)
    with pytest.raises(ValueError, match=message):
        Chain(chain_model)(src, **kwargs)


def test_gradients_refuse_extended_rows(chain_model):
    src = M.sources(chain_model, 4, seed=2, below_every=4)
    with pytest.raises(ValueError, match="start below the fits' reach"):
        Chain(chain_model)(src, grad=True)
