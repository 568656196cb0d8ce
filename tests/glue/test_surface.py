"""The eight glue names together: small calls, thread counts and the error table."""

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.glue.oracle_fmin_starts import fmin_starts_oracle
from tests.glue.oracle_grid_bounds import grid_bounds_oracle
from tests.glue.oracle_scatter import scatter_oracle
from tests.glue.oracle_span_pack import span_pack_oracle
from tests.helpers import assert_same_bits, exact
from tests.surface import GLUE, SCATTER


def inputs(name, rng, big=False):
    """Keyword arguments of a call with many tiles (big) or a small one."""
    if name == "fmin_starts64":
        B, E, O, S = (64, 8, 7, 50) if big else (5, 3, 4, 6)
        C_x = rng.normal(scale=1e-3, size=(B, E, O))
        C_x[..., 0] += 0.05 + 0.02 * np.arange(E)
        return dict(
            C_tau=rng.normal(size=(B, E, O)),
            C_x=C_x,
            kidx=np.sort(rng.integers(0, E, S)).astype(np.int32),
            V=rng.normal(scale=0.3, size=(S, O)),
            f_min_geo=rng.uniform(0.0, 0.02, B),
        )
    if name == "span_pack64":
        B, N = (24, 20000) if big else (5, 40)  # big: at 8 threads each row is cut into several runs
        t = np.cumsum(rng.uniform(0.0, 10.0 / N, (B, N)), axis=1) + rng.uniform(-1.0, 1.0, (B, 1))
        return dict(t_geo=t, tau0=rng.uniform(0.0, 5.0, B), mr_lo=6.0, mr_hi=8.0, b0=7.0, tol=1e-3)
    if name in SCATTER:
        B, L, J, N = (12, 2, 36000, 70000) if big else (6, 2, 5, 8)
        dtype = SCATTER[name]
        values = rng.integers(1, 256, (B, L, J)) if dtype == np.uint8 else rng.normal(size=(B, L, J))
        if np.dtype(dtype).kind == "c":
            values = values + 1j * rng.normal(size=(B, L, J))
        n0 = rng.integers(-J // 2, N, B).astype(np.int32)
        return dict(rows_pack=values.astype(dtype), n0=n0, n1=(n0 + rng.integers(-2, J + 20, B)).astype(np.int32), N=N)
    B = 5000 if big else 7
    return dict(
        tau_start=rng.uniform(-3.0, 1.0, B),
        msec=rng.uniform(0.5, 2.0, B),
        tc=rng.normal(size=B),
        mr_hi=0.5,
        t_first=-2.0,
        t_last=2.0,
        check=True,
    )


def oracle(name, args):
    if name == "fmin_starts64":
        return fmin_starts_oracle(**args)[0]
    if name == "span_pack64":
        return span_pack_oracle(**args)
    if name in SCATTER:
        return scatter_oracle(**args)
    return grid_bounds_oracle(**args)


def results(value):
    return list(value) if isinstance(value, tuple) else [value]


def assert_same_results(got, want):
    got, want = results(got), results(want)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        if isinstance(w, np.ndarray):
            assert_same_bits(g, w)
        else:
            assert type(g) is type(w) and np.array(g).tobytes() == np.array(w).tobytes()


@pytest.mark.parametrize("name", GLUE)
def test_small_calls_match_the_oracle(twin, rng, name):
    args = inputs(name, rng)
    assert_same_results(twin(name)(**args), oracle(name, args))


THREADS = """
args = {{k: v.item() if v.ndim == 0 else v for k, v in inp.items()}}
for twin in ("", "_serial"):
    r = getattr(dz, "{name}" + twin)(**args)
    for i, v in enumerate(r if isinstance(r, tuple) else (r,)):
        out[twin + str(i)] = np.asarray(v)
"""


@pytest.mark.parametrize("name", GLUE)
def test_same_bits_at_one_and_eight_threads(across_threads, rng, name):
    args = inputs(name, rng, big=True)
    out = across_threads(THREADS.format(name=name), **{k: np.asarray(v) for k, v in args.items()})
    want = results(oracle(name, args))
    for twin in ("", "_serial"):
        got = [out[twin + str(i)] for i in range(len(want))]
        for g, w in zip(got, want):
            assert_same_bits(g, np.asarray(w))


def base(name):
    return inputs(name, np.random.default_rng(0))


I32 = np.int32
# (name, replaced arguments, exception, exact message or None for the binding layer's own text)
ERRORS = [
    # span_pack64: t_geo's two axes and tau0's one are read first.
    ("span_pack64", dict(t_geo=np.zeros(3)), IndexError, "invalid axis: 1 (ndim = 1)"),
    ("span_pack64", dict(tau0=np.float64(1.0)), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("span_pack64", dict(t_geo=np.zeros((0, 4)), tau0=np.zeros(1)), ValueError, "tau0 must be (B,)"),
    ("span_pack64", dict(t_geo=np.zeros((0, 4)), tau0=np.zeros(0)), ValueError, "t_geo must be non-empty"),
    ("span_pack64", dict(t_geo=np.zeros((2, 0)), tau0=np.zeros(2)), ValueError, "t_geo must be non-empty"),
    ("span_pack64", dict(t_geo=np.zeros((1, 2**31 - 1, 0)), tau0=np.zeros(1)), ValueError, "t_geo is too large"),
    ("span_pack64", dict(tau0=np.zeros((5, 0))), ValueError, "tau0 must be (B,)"),
    ("span_pack64", dict(t_geo=np.zeros((5, 40, 0))), ValueError, "t_geo must be non-empty"),
    ("span_pack64", dict(mr_lo="6"), TypeError, None),
    ("span_pack64", dict(window=1.0), TypeError, None),
    # scatter64: rank of rows_pack, then n0 and n1 against B; N through the binding layer.
    ("scatter64", dict(rows_pack=np.zeros((6, 2)), n0=5), ValueError, "rows_pack must be collapsed to (B, L, J)"),
    ("scatter64", dict(n0=np.zeros(5, I32)), ValueError, "n0/n1 must be (B,)"),
    ("scatter64", dict(n1=np.zeros(7, I32)), ValueError, "n0/n1 must be (B,)"),
    ("scatter64", dict(n0=5), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("scatter64", dict(n1=np.int32(5)), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("scatter64", dict(n0=np.zeros((6, 0), I32)), ValueError, "n0/n1 must be (B,)"),
    ("scatter64", dict(n1=np.zeros((6, 0), I32)), ValueError, "n0/n1 must be (B,)"),
    ("scatterb", dict(n1=np.zeros((6, 0), I32)), ValueError, "n0/n1 must be (B,)"),
    ("scatter64", dict(n0=np.array([2**31, 0, 0, 0, 0, 0])), ValueError, "n0 values must lie in the int32 range"),
    ("scatter64", dict(N=8.0), TypeError, None),
    ("scatter64", dict(N=2**31), TypeError, None),
    ("scatter64", dict(N=-1), ValueError, "negative dimensions are not allowed"),
    ("scatterc32", dict(N=-1), ValueError, "negative dimensions are not allowed"),
    # fmin_starts64: C_tau's axes, kidx's, then C_x, V, f_min_geo; S < 2; element counts; kidx last.
    ("fmin_starts64", dict(C_tau=np.float64(0.0)), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("fmin_starts64", dict(C_tau=np.zeros((5, 3)), kidx=np.int32(0)), IndexError, "invalid axis: 2 (ndim = 2)"),
    ("fmin_starts64", dict(kidx=np.int32(0), C_x=np.zeros(1)), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("fmin_starts64", dict(C_x=np.zeros((5, 3))), IndexError, "invalid axis: 2 (ndim = 2)"),
    ("fmin_starts64", dict(C_x=np.zeros((4, 3))), ValueError, "C_x must match C_tau's shape"),
    ("fmin_starts64", dict(C_x=np.zeros((5, 2, 4))), ValueError, "C_x must match C_tau's shape"),
    ("fmin_starts64", dict(C_x=np.zeros((5, 3, 5))), ValueError, "C_x must match C_tau's shape"),
    (
        "fmin_starts64",
        dict(V=np.zeros((5, 4)), f_min_geo=np.zeros(1)),
        ValueError,
        "V must be (S, O) matching kidx and C_tau",
    ),
    ("fmin_starts64", dict(V=np.zeros((6, 3))), ValueError, "V must be (S, O) matching kidx and C_tau"),
    ("fmin_starts64", dict(f_min_geo=np.zeros(4)), ValueError, "f_min_geo must be (B,)"),
    ("fmin_starts64", dict(kidx=np.zeros(1, I32), V=np.zeros((1, 4))), ValueError, "the phi stencil needs >= 2 nodes"),
    (
        "fmin_starts64",
        dict(kidx=np.zeros(1, I32), V=np.zeros((2, 4))),
        ValueError,
        "V must be (S, O) matching kidx and C_tau",
    ),
    (
        "fmin_starts64",
        dict(C_tau=np.zeros((5, 3, 4, 0)), kidx=np.full(6, 3, I32)),
        ValueError,
        "C_tau must be (B, E, O)",
    ),
    ("fmin_starts64", dict(C_x=np.zeros((5, 3, 4, 0))), ValueError, "C_x must match C_tau's shape"),
    ("fmin_starts64", dict(kidx=np.zeros((6, 0), I32)), ValueError, "kidx must be (S,)"),
    ("fmin_starts64", dict(V=np.zeros((6, 4, 0))), ValueError, "V must be (S, O) matching kidx and C_tau"),
    ("fmin_starts64", dict(f_min_geo=np.zeros((5, 0))), ValueError, "f_min_geo must be (B,)"),
    ("fmin_starts64", dict(kidx=np.array([0, 1, 2, 3, 0, 0], I32)), ValueError, "kidx entries must lie in [0, E)"),
    ("fmin_starts64", dict(kidx=np.array([0, -1, 0, 0, 0, 0], I32)), ValueError, "kidx entries must lie in [0, E)"),
    (
        "fmin_starts64",
        dict(kidx=np.array([0, 2**32 + 1, 0, 0, 0, 0])),
        ValueError,
        "kidx values must lie in the int32 range",
    ),
    # grid_bounds64: tau_start's axis, msec's axis and extent, then tc's.
    ("grid_bounds64", dict(tau_start=np.float64(0.0)), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("grid_bounds64", dict(msec=np.float64(0.0), tc=np.zeros(3)), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("grid_bounds64", dict(msec=np.zeros(6), tc=np.float64(0.0)), ValueError, "tau_start/msec/tc must share (B,)"),
    ("grid_bounds64", dict(tc=np.zeros(8)), ValueError, "tau_start/msec/tc must share (B,)"),
    ("grid_bounds64", dict(tc=np.zeros((7, 0))), ValueError, "tau_start/msec/tc must share (B,)"),
    ("grid_bounds64", dict(tau_start=np.zeros((7, 0))), ValueError, "tau_start/msec/tc must share (B,)"),
    # An axis more is refused too, never read as the leading part of the buffer.
    ("grid_bounds64", dict(msec=np.ones((7, 2))), ValueError, "tau_start/msec/tc must share (B,)"),
    ("fmin_starts64", dict(V=np.zeros((6, 4, 2))), ValueError, "V must be (S, O) matching kidx and C_tau"),
    ("scatter64", dict(n1=np.zeros((6, 2), I32)), ValueError, "n0/n1 must be (B,)"),
]


@pytest.mark.parametrize(
    ("name", "change", "error", "message"),
    ERRORS,
    ids=[f"{e[0]}-{i}" for i, e in enumerate(ERRORS)],
)
@pytest.mark.parametrize("suffix", ["", "_serial"], ids=["openmp", "serial"])
def test_error_table(name, change, error, message, suffix):
    args = dict(base(name), **change)
    with pytest.raises(error, match=exact(message) if message else None):
        getattr(dz, name + suffix)(**args)
