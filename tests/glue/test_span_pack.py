"""span_pack64: the in-span packing plan against a pure-Python oracle, edge rows of the plan."""

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.glue.oracle_scatter import scatter_oracle
from tests.glue.oracle_span_pack import span_pack_oracle
from tests.helpers import assert_same_bits

GRID = np.linspace(0.0, 10.0, 11)  # t = 0, 1, ..., 10
NAN = np.nan


def rows(*taus, grid=GRID):
    return np.tile(grid, (len(taus), 1)), np.array(taus, np.float64)


def ascending_batch(rng, B=37, N=300):
    """Ascending rows with their own offsets and steps, a few repeated samples and -0.0."""
    steps = rng.uniform(0.01, 0.1, (B, N))
    steps[:, 5:9] = 0.0
    t = np.cumsum(steps, axis=1) + rng.uniform(-3.0, 1.0, (B, 1))
    t[0, 0] = -0.0
    tau0 = rng.uniform(-2.0, 8.0, B)
    tau0[1] = -0.0
    return t, tau0


# (t_geo, tau0, mr_lo, mr_hi, b0, tol) and what the plan must show besides the oracle's bits.
CASES = [
    pytest.param((*rows(2.0), 6.0, 8.0, 7.0, 0.0), dict(n0=[2], n1=[9], i0=5), id="bounds-inside-at-tol-0"),
    pytest.param((*rows(2.0), 6.0, 7.5, 7.0, 0.5), dict(n0=[2], n1=[9]), id="tol-widens"),
    pytest.param((*rows(2.0, 10.5), 6.0, 8.0, 7.0, 0.0), dict(n0=[2, 11], n1=[9, 12], i0=0), id="row-below-span"),
    pytest.param((*rows(5.5), 3.0, 5.2, 0.0, 0.0), dict(n0=[6], n1=[7], i0=0), id="no-sample-in-window"),
    pytest.param((*rows(2.0, 6.0), 6.0, 8.0, 7.0, 0.0), dict(n0=[2, 6], n1=[9, 9], i0=1), id="short-row-repeats"),
    pytest.param((*rows(4.0, 5.0), 6.0, 9.0, 6.0, 0.0), dict(n0=[4, 5], i0=1), id="packed-i0-not-grid-index"),
    pytest.param((*rows(2.0, 3.0), 6.0, 8.0, 8.5, 0.0), dict(i0=7), id="all-below-b0-no-tail"),
    pytest.param((*rows(2.0, 3.0), 6.0, 8.0, 2.5, 0.0), dict(i0=0), id="b0-before-first"),
    pytest.param((*rows(2.0, 3.0), 6.0, 8.0, NAN, 0.0), dict(i0=0), id="nan-b0"),
    pytest.param((*rows(NAN, 3.0), 6.0, 8.0, 7.0, 0.0), dict(n0=[0, 3]), id="nan-tau0"),
    pytest.param(
        (np.array([[0, 1, 2, NAN, 4, 5, 6, 7, 8, 9, 10.0]]), np.array([1.0]), 6.0, 8.0, 7.0, 0.0), {}, id="nan-sample"
    ),
    pytest.param((*rows(2.0, 3.0), 6.0, NAN, 7.0, 0.0), {}, id="nan-mr-hi"),
    pytest.param((*rows(9.5, 2.0), 3.0, 8.0, 7.0, 0.0), {}, id="tau0-above-mr-hi"),
    pytest.param((*rows(2.0, 3.0), 9.0, 7.0, 5.0, 0.0), {}, id="mr-lo-above-mr-hi"),
    pytest.param((*rows(-0.0, 0.0, grid=np.array([-0.0, 0.0, 1.0])), -0.0, 0.0, 0.0, 0.0), {}, id="signed-zeros"),
    pytest.param(
        (*rows(1.0, 4.0, grid=np.array([1.0])), 0.0, 2.0, 1.0, 0.0), dict(n0=[0, 1], n1=[1, 2]), id="one-sample"
    ),
]


@pytest.mark.parametrize(("args", "expect"), CASES)
def test_plan_matches_oracle(twin, args, expect):
    got = twin("span_pack64")(*args)
    want = span_pack_oracle(*args)
    for g, w in zip(got[:5], want[:5]):
        assert_same_bits(g, w)
    assert type(got[5]) is int and got[5] == want[5]
    for key, index in (("n0", 3), ("n1", 4), ("i0", 5)):
        if key in expect:
            assert np.asarray(got[index]).tolist() == expect[key]


def test_nan_rules():
    t, tau0 = rows(NAN, 3.0)
    _, t_eval, *_ = dz.span_pack64(t, tau0, 6.0, 8.0, 7.0, 0.0)
    assert np.all(t_eval[0] == 8.0)  # a NaN tau0 starts at 0 and clips to mr_hi throughout
    t = np.array([[0, 1, NAN, 3.0]])
    tg_pack, t_eval, *_ = dz.span_pack64(t, [0.5], 0.0, 2.5, 0.0, 0.0)
    assert np.isnan(tg_pack[0, 1]) and t_eval[0, 1] == 0.5  # NaN sample -> min(tau0, mr_hi)
    _, t_eval, tail, *_ = dz.span_pack64(t, [0.5], 0.0, NAN, 0.0, 0.0)
    assert np.all(np.isnan(t_eval)) and np.all(np.isnan(tail))


@pytest.mark.parametrize("sort", [True, False], ids=["ascending", "unsorted"])
def test_random_batches_match_oracle(twin, rng, sort):
    t, tau0 = ascending_batch(rng)
    if not sort:
        t = rng.permuted(t, axis=1)
    for tol in (0.0, 0.03):
        args = (t, tau0, 4.0, 7.5, 6.0, tol)
        got, want = twin("span_pack64")(*args), span_pack_oracle(*args)
        for g, w in zip(got[:5], want[:5]):
            assert_same_bits(g, w)
        assert got[5] == want[5]


def test_rows_alone_and_in_a_batch_agree(rng):
    t, tau0 = ascending_batch(rng, B=6, N=80)
    tg_pack, t_eval, _, n0, n1, _ = dz.span_pack64(t, tau0, 4.0, 7.5, 6.0, 0.0)
    for b in range(len(t)):
        one = dz.span_pack64(t[b : b + 1], tau0[b : b + 1], 4.0, 7.5, 6.0, 0.0)
        width = one[4][0] - one[3][0]
        assert (one[3][0], one[4][0]) == (n0[b], n1[b])
        assert one[0][0, :width].tobytes() == tg_pack[b, :width].tobytes()
        assert one[1][0, :width].tobytes() == t_eval[b, :width].tobytes()


def test_round_trip_through_the_scatter(rng):
    """Packed times scattered back with the plan's windows rebuild the grid inside each window."""
    t, tau0 = ascending_batch(rng)
    tau0[2] = t[2, -1] + 1.0  # a row with no sample in span
    tg_pack, _, _, n0, n1, _ = dz.span_pack64(t, tau0, 4.0, 7.5, 6.0, 0.0)
    N = t.shape[1]
    back = dz.scatter64(tg_pack[:, None, :], n0, n1, N)
    assert back.tobytes() == scatter_oracle(tg_pack[:, None, :], n0, n1, N).tobytes()
    inside = np.zeros(t.shape, bool)
    for b in range(len(t)):
        inside[b, n0[b] : min(n1[b], N)] = True
    assert inside[2].sum() == 0 and np.all(back[2] == 0.0)
    assert np.array_equal(back[:, 0][inside], t[inside]) and np.all(back[:, 0][~inside] == 0.0)


# Two long rows, as a sampler's small batch sends them: at 8 threads the chunk plan cuts each row's J
# packed columns into 16 runs of 32768 (the gather) and its tail into 16 runs too, and every launch is
# worth the team.  Row 1's window is the last 3 runs' worth of samples, so its repeats of t[N - 1]
# start exactly on a run boundary; the tail starts at i0 = 4017, inside row 1's first run.
FEW_N = 2**19


def two_long_rows():
    t = np.arange(FEW_N, dtype=np.float64) + np.random.default_rng(8).uniform(0.0, 0.5, (2, FEW_N))
    tau0 = np.array([0.0, FEW_N - 3 * 32768])
    return dict(t_geo=t, tau0=tau0, mr_lo=500_000.0, mr_hi=FEW_N - 0.5, b0=430_000.5, tol=0.0)


def test_two_long_rows_cut_into_runs_keep_their_bits(across_threads):
    args = two_long_rows()
    code = """
    r = dz.span_pack64(inp['t_geo'], inp['tau0'], 500_000.0, float(inp['mr_hi']), 430_000.5, 0.0)
    out.update(pack=r[0], eval=r[1], tail=r[2], n0=r[3], n1=r[4], i0=r[5])
    """
    got = across_threads(code, t_geo=args["t_geo"], tau0=args["tau0"], mr_hi=args["mr_hi"])
    want = span_pack_oracle(**args)
    for key, w in zip(("pack", "eval", "tail", "n0", "n1"), want[:5]):
        assert_same_bits(got[key], w)
    assert int(got["i0"]) == want[5] == 4017
    assert got["n0"].tolist() == [0, FEW_N - 3 * 32768] and got["pack"].shape == (2, FEW_N)


def test_two_long_rows_run_on_the_team(kernel_labels):
    code = "from tests.glue.test_span_pack import two_long_rows\nlabel('few')\ndz.span_pack64(**two_long_rows())\n"
    launches = kernel_labels(code, regions=True, threads=8)["few"]
    assert [name for name, _ in launches] == ["span_pack.bounds", "span_pack.gather", "span_pack.tail"]
    assert all(set(threads) == {8} for _, threads in launches[1:]), launches  # the bounds: two bisections a row
