"""IMR assembly: assemble_imr64, assemble_imr32 and their _host twins."""

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.evaluator.oracle_assemble_imr import (
    BLEND,
    CLAMPED_HIGH,
    CLAMPED_LOW,
    DEAD,
    INSPIRAL,
    MR_ONLY,
    assemble_oracle,
)
from tests.helpers import COMPLEX, assert_same_bits, cnormal, exact

NAMES = ["assemble_imr64", "assemble_imr64_host", "assemble_imr32", "assemble_imr32_host"]
MR_HI, B0, BLEND1 = 3.0, 1.8, 2.6


def function(dtype, host=False):
    return getattr(dz, f"assemble_imr{'64' if dtype == np.float64 else '32'}{'_host' if host else ''}")


def mask_bounds(dtype, tau0, t_start):
    """Times on each side of each mask bound, computed in the working precision."""
    F = dtype
    tol, mr_hi, inf = F(1e-9), F(MR_HI), F(np.inf)
    lo, start, hi = F(tau0) - tol, F(t_start) - tol, F(mr_hi) + tol
    return [lo, np.nextafter(lo, -inf), start, np.nextafter(start, -inf), hi, np.nextafter(hi, inf), F(np.nan), F(B0)]


def make_case(rng, dtype, i0, N=24, K=3):
    """Keyword arguments of one call: four rows whose times reach every class of sample.

    Row 0 blends up to blend1; row 1 starts late (its t_start bound cuts in) and ends its
    inspiral before blend1; row 2's inspiral ends before the blend starts (x clamps low past
    it); row 3's tau_end is NaN (min(blend1, NaN) is blend1, the inspiral is never read).
    """
    F = dtype
    tau0 = np.array([1.0, 1.2, 0.9, 1.1], F)
    t_start = np.array([0.5, 1.5, 0.9, 1.0], F)
    tau_end = np.array([2.9, 2.2, 1.5, np.nan], F)
    B = len(tau0)
    t_geo = np.empty((B, N), F)
    for b in range(B):
        special = mask_bounds(F, tau0[b], t_start[b])
        spread = np.linspace(tau0[b] - 0.3, MR_HI + 0.3, N - len(special)).astype(F)
        t_geo[b] = rng.permutation(np.concatenate([special, spread]))
    return dict(
        h_insp=cnormal(rng, (B, 3, N), COMPLEX[F]),
        idx=np.array([2, 0, 2, 1][:K], np.int32),
        h_mr=cnormal(rng, (B, 2, N - i0), COMPLEX[F]),
        jdx=np.array([1, 1, 0, 0][:K], np.int32),
        i0=i0,
        t_geo=t_geo,
        tau0=tau0,
        t_start=t_start,
        tau_end=tau_end,
        mr_hi=MR_HI,
        b0=B0,
        blend1=BLEND1,
        wp=cnormal(rng, (B, K), COMPLEX[F]),
        wm=cnormal(rng, (B, K), COMPLEX[F]),
    )


@pytest.mark.parametrize("host", [False, True], ids=["openmp", "host"])
@pytest.mark.parametrize("i0", [0, 12, 24, -3], ids=["i0=0", "i0=N/2", "i0=N", "i0<0"])
def test_matches_the_oracle_bit_for_bit(dtype, host, i0, rng):
    case = make_case(rng, dtype, i0)
    kinds = set()
    hp, hc = function(dtype, host)(**case)
    want_hp, want_hc = assemble_oracle(**case, kinds=kinds)
    assert_same_bits(hp, want_hp)
    assert_same_bits(hc, want_hc)
    assert (hp[np.isnan(case["t_geo"])] == 0).all()
    assert DEAD in kinds
    if i0 == 12:
        assert kinds == {DEAD, INSPIRAL, BLEND, MR_ONLY, CLAMPED_LOW, CLAMPED_HIGH}


def test_mask_bounds_live_and_dead(dtype, rng):
    """tau0 - tol and t_start - tol are live, one ulp below dead; mr_hi + tol live, one ulp above dead."""
    case = make_case(rng, dtype, 0, N=8)
    for b in range(4):
        case["t_geo"][b] = mask_bounds(dtype, case["tau0"][b], case["t_start"][b])
    hp, hc = function(dtype)(**case)
    dead = (hp == 0) & (hc == 0)
    # Row 1 starts late: its tau0 - tol lies before t_start - tol.
    assert dead.tolist()[0][:7] == [False, True, True, True, False, True, True]
    assert dead.tolist()[1][:7] == [True, True, False, True, False, True, True]


def test_no_modes_gives_signed_zeros(dtype, rng):
    """K = 0: a live sample is (+0, -0), a dead one (+0, +0)."""
    case = make_case(rng, dtype, 12, K=0)
    hp, hc = function(dtype)(**case)
    want_hp, want_hc = assemble_oracle(**case)
    assert_same_bits(hp, want_hp)
    assert_same_bits(hc, want_hc)
    assert (hp == 0).all() and (hc == 0).all() and not np.signbit(hp).any()
    assert np.signbit(hc).any() and not np.signbit(hc).all()


def test_empty_batch_and_empty_grids(dtype, rng):
    C = COMPLEX[dtype]
    hp, hc = function(dtype)(
        np.zeros((0, 3, 5), C), np.array([0], np.int32), np.zeros((0, 1, 2), C), np.array([0], np.int32), 3,
        np.zeros((0, 5), dtype), *[np.zeros(0, dtype)] * 3, MR_HI, B0, BLEND1, np.zeros((0, 1), C), np.zeros((0, 1), C),
    )  # fmt: skip
    assert hp.shape == hc.shape == (0, 5) and hp.dtype == hc.dtype == dtype
    case = make_case(rng, dtype, 0, N=24)
    case.update(h_insp=case["h_insp"][:, :, :0], h_mr=case["h_mr"][:, :, :0], t_geo=case["t_geo"][:, :0])
    hp, hc = function(dtype)(**case)
    assert hp.shape == hc.shape == (4, 0)


THREADS = """
for bits in (64, 32):
    a = {k[3:]: v for k, v in inp.items() if k.startswith(f"{bits}_")}
    scalars = dict(i0=int(a.pop("i0")), mr_hi=3.0, b0=1.8, blend1=2.6)
    out[f"hp{bits}"], out[f"hc{bits}"] = getattr(dz, f"assemble_imr{bits}")(**a, **scalars)
"""


def test_one_and_eight_threads_agree_with_the_oracle(across_threads, rng):
    """Long rows: one chunk per row on one thread, eight per row on eight threads; the values do not move."""
    arrays, cases = {}, {}
    for dtype, bits in ((np.float64, 64), (np.float32, 32)):
        case = make_case(rng, dtype, 700, N=2000, K=2)
        cases[bits] = case
        arrays.update({f"{bits}_{k}": v for k, v in case.items() if k not in ("mr_hi", "b0", "blend1")})
    got = across_threads(THREADS, **arrays)
    for bits, case in cases.items():
        want_hp, want_hc = assemble_oracle(**case)
        assert_same_bits(got[f"hp{bits}"], want_hp)
        assert_same_bits(got[f"hc{bits}"], want_hc)


def base_args(dtype, B=2, P=3, N=6, K=2, P_mr=2, i0=4):
    C = COMPLEX[dtype]
    return dict(
        h_insp=np.zeros((B, P, N), C),
        idx=np.zeros(K, np.int32),
        h_mr=np.zeros((B, P_mr, N - i0), C),
        jdx=np.zeros(K, np.int32),
        i0=i0,
        t_geo=np.zeros((B, N), dtype),
        tau0=np.zeros(B, dtype),
        t_start=np.zeros(B, dtype),
        tau_end=np.zeros(B, dtype),
        mr_hi=1.0,
        b0=0.0,
        blend1=1.0,
        wp=np.zeros((B, K), C),
        wm=np.zeros((B, K), C),
    )


def c(*shape):
    return ("complex", shape)


def r(*shape):
    return ("real", shape)


def ints(*values):
    return np.array(values, np.int32)


TAIL = exact("h_mr tail length must be N - i0")
# (id, replaced arguments, exception, pattern), in the order the checks run; a call that breaks
# several rules reports the first.  Defaults: B = 2, P = 3, N = 6, K = 2, P_mr = 2, i0 = 4.
ERRORS = [
    ("idx-wraps", dict(idx=np.array([2**32 + 1, 0])), ValueError, exact("idx values must lie in the int32 range")),
    ("h_insp-2d", dict(h_insp=c(2, 3)), IndexError, "^invalid axis"),
    ("idx-0d", dict(idx=np.int32(0)), IndexError, "^invalid axis"),
    ("h_mr-2d", dict(h_mr=c(2, 2)), IndexError, "^invalid axis"),
    ("tail-long", dict(h_mr=c(2, 2, 3), t_geo=r(1, 1)), ValueError, TAIL),
    ("i0-past-N", dict(i0=7, h_mr=c(2, 2, 0)), ValueError, TAIL),
    ("h_insp-4d", dict(h_insp=c(2, 3, 6, 1)), ValueError, exact("h_insp must be (B, P, N)")),
    ("idx-2d", dict(idx=ints(0, 0).reshape(2, 1), jdx=ints(0, 0, 0)), ValueError, exact("idx must be (K,)")),
    ("h_mr-rows", dict(h_mr=c(1, 2, 2), t_geo=r(1, 1)), ValueError, exact("h_mr must be (B, P_mr, N - i0)")),
    ("h_mr-4d", dict(h_mr=c(2, 2, 2, 1)), ValueError, exact("h_mr must be (B, P_mr, N - i0)")),
    ("jdx-length", dict(jdx=ints(0, 0, 0)), ValueError, exact("jdx must be (K,)")),
    ("t_geo-N", dict(t_geo=r(2, 7), tau0=r(3)), ValueError, exact("t_geo must be (B, N)")),
    ("t_geo-rows", dict(t_geo=r(3, 6)), ValueError, exact("t_geo must be (B, N)")),
    ("tau0-length", dict(tau0=r(3)), ValueError, exact("tau0 must be (B,)")),
    ("t_start-2d", dict(t_start=r(2, 1)), ValueError, exact("t_start must be (B,)")),
    ("tau_end-0d", dict(tau_end=r()), ValueError, exact("tau_end must be (B,)")),
    ("wp-K", dict(wp=c(2, 3), idx=ints(3, 0)), ValueError, exact("wp must be (B, K)")),
    ("wm-1d", dict(wm=c(2)), ValueError, exact("wm must be (B, K)")),
    (
        "h_insp-extent",
        dict(
            h_insp=c(0, 1, 2**31),
            t_geo=r(0, 2**31),
            h_mr=c(0, 1, 1),
            i0=2**31 - 1,
            tau0=r(0),
            t_start=r(0),
            tau_end=r(0),
            wp=c(0, 2),
            wm=c(0, 2),
        ),
        ValueError,
        exact("h_insp has an extent of 2**31 or more"),
    ),  # fmt: skip
    (
        "h_mr-extent",
        dict(h_mr=c(2, 2**31, 0), i0=6, jdx=ints(5, 0)),
        ValueError,
        exact("h_mr has an extent of 2**31 or more"),
    ),
    ("idx-P", dict(idx=ints(0, 3), jdx=ints(2, 0)), ValueError, exact("idx entries must lie in [0, P)")),
    ("idx-negative", dict(idx=ints(-1, 0)), ValueError, exact("idx entries must lie in [0, P)")),
    ("jdx-P_mr", dict(jdx=ints(0, 2)), ValueError, exact("jdx entries must lie in [0, P_mr)")),
    ("jdx-negative", dict(jdx=ints(0, -1)), ValueError, exact("jdx entries must lie in [0, P_mr)")),
    (
        "jdx-empty-tail",
        dict(jdx=ints(0, 1), h_mr=c(2, 1, 0), i0=6),
        ValueError,
        exact("jdx entries must lie in [0, P_mr)"),
    ),
]


def build(dtype, value):
    if isinstance(value, tuple) and len(value) == 2 and value[0] in ("complex", "real"):
        kind, shape = value
        return np.zeros(shape, COMPLEX[dtype] if kind == "complex" else dtype)
    return value


@pytest.mark.parametrize("host", [False, True], ids=["openmp", "host"])
@pytest.mark.parametrize(("change", "exc", "pattern"), [pytest.param(*row[1:], id=row[0]) for row in ERRORS])
def test_errors(dtype, host, change, exc, pattern):
    args = base_args(dtype)
    args.update({k: build(dtype, v) for k, v in change.items()})
    with pytest.raises(exc, match=pattern):
        function(dtype, host)(**args)


def test_negative_i0_reads_the_longer_tail(dtype, rng):
    """Every sample lies in the tail; column k - i0 of h_mr belongs to sample k."""
    case = make_case(rng, dtype, -5, N=10)
    shifted = dict(case, i0=0, h_mr=case["h_mr"][:, :, 5:])
    for got, want in zip(function(dtype)(**case), function(dtype)(**shifted)):
        assert_same_bits(got, want)


def test_oracle_agrees_with_a_vectorised_numpy_formula(rng):
    """Checks the oracle itself: masks, gathers, an np.cos blend and the sum over K, to rounding."""
    case = make_case(rng, np.float64, 10)
    hp, hc = assemble_oracle(**case)
    a = case
    t, i0 = a["t_geo"], a["i0"]
    with np.errstate(invalid="ignore"):
        live = (t >= a["tau0"][:, None] - 1e-9) & (t <= MR_HI + 1e-9) & ~(t < a["t_start"][:, None] - 1e-9)
        tt = np.minimum(MR_HI, np.maximum(a["tau0"][:, None], t))
        x = np.clip((tt - B0) / (np.fmin(BLEND1, a["tau_end"])[:, None] - B0), 0, 1)
    w = (1 - np.cos(np.pi * x)) * 0.5
    insp = a["h_insp"][:, a["idx"]]
    mr = np.zeros_like(insp)
    mr[:, :, i0:] = a["h_mr"][:, a["jdx"]]
    keep = (np.arange(t.shape[1]) < i0) | (a["tau_end"][:, None] >= tt)
    h = np.where(np.arange(t.shape[1]) < i0, insp, w[:, None] * mr + (1 - w[:, None]) * insp * keep[:, None])
    s = np.einsum("bkn,bk->bn", np.conj(h), a["wm"]) + np.einsum("bkn,bk->bn", h, a["wp"])
    s = np.where(live, s, 0)
    np.testing.assert_allclose(hp, s.real, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(hc, -s.imag, rtol=1e-12, atol=1e-12)
