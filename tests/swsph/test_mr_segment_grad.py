"""mr_segment_grad: bitwise against the operation-by-operation oracle, against finite differences in theta
(all three channels) and in t, against chebval, and chained between swsph_extras64 and imr_join_grad."""

import numpy as np
import pytest
from numpy.polynomial import chebyshev

from redivazidaduv import dizevezaze as dz
from tests.helpers import assert_same_bits, cnormal
from tests.swsph.oracle_imr_join_grad import imr_join_grad_oracle
from tests.swsph.oracle_mr_segment_grad import mr_segment_grad_oracle
from tests.swsph.oracle_swsph_extras import swsph_extras_oracle
from tests.swsph.segment_cases import BLOCKS, segment_args

VARIANTS = {
    "ramp": {},
    "step": dict(t_split=1.0, t_blend_end=1.0),
    "reversed": dict(t_split=2.5, t_blend_end=0.5),
    "nan-split": dict(t_split=np.nan),
    "nan-end": dict(t_blend_end=np.nan),
    "O1": dict(O=1),
}


@pytest.mark.parametrize("variant", list(VARIANTS))
def test_matches_the_oracle_bitwise_with_and_without_dh_dt(twin, rng, variant):
    args = segment_args(rng, **VARIANTS[variant])
    h, dh, dhdt = mr_segment_grad_oracle(**args, want_time_derivative=True)
    got = twin("mr_segment_grad")(**args)
    assert len(got) == 3 and got[2] is None
    assert_same_bits(got[0], h)
    assert_same_bits(got[1], dh)
    got = twin("mr_segment_grad")(*args.values(), True)  # sixteenth positional argument
    for g, w in zip(got, (h, dh, dhdt), strict=True):
        assert_same_bits(g, w)
    nan = np.isnan(args["t"])
    assert np.isnan(dhdt[:, :, nan[0]]).all() and not np.isnan(dhdt[:, :, ~nan[0]]).any()


def test_block_order_is_free(rng):
    args = segment_args(rng)
    want = dz.mr_segment_grad(**args, want_time_derivative=True)
    order = [2, 0, 1]
    args.update(
        mixing_blocks=BLOCKS[order],
        mixing_matrices=args["mixing_matrices"][:, order],
        mixing_matrix_chi_slopes=args["mixing_matrix_chi_slopes"][:, order],
    )
    for g, w in zip(dz.mr_segment_grad(**args, want_time_derivative=True), want, strict=True):
        assert_same_bits(g, w)


def theta_linear_model(rng, channel, B=2, P=5, O=4, N=50):
    """A model linear in theta: c = c0 + sum_j theta_j A_j for ring and plunge, omega = omega0 + theta . g,
    chi_f = chi0 + theta . k and mixing F0 + chi_f K.  at(theta) gives the call's arguments at theta (with
    the gradients of theta = 0); channels other than `channel` (unless "all") are switched off."""
    on = {c: channel in (c, "all") for c in ("coefficients", "detrend", "mixing")}
    base = segment_args(rng, B=B, P=P, O=O, N=N, t=rng.uniform(-4.0, 5.0, (B, N)))
    A_r, A_p = base["ring_coefficient_gradients"], base["plunge_coefficient_gradients"]
    g, k = base["rewind_rate_gradient"], base["remnant_spin_gradient"]
    if not on["coefficients"]:
        A_r, A_p = 0 * A_r, 0 * A_p
    if not on["detrend"]:
        g = 0 * g
    if not on["mixing"]:
        k = 0 * k
    chi0, F0, K = 0.3, base["mixing_matrices"], base["mixing_matrix_chi_slopes"]

    def at(theta):
        theta = np.asarray(theta, np.float64)
        chi = chi0 + k @ theta
        return dict(
            base,
            ring_coefficients=base["ring_coefficients"] + np.einsum("j,bjpeo->bpeo", theta, A_r),
            ring_coefficient_gradients=A_r,
            plunge_coefficients=base["plunge_coefficients"] + np.einsum("j,bjpeo->bpeo", theta, A_p),
            plunge_coefficient_gradients=A_p,
            rewind_rate=base["rewind_rate"] + np.einsum("j,bjp->bp", theta, g),
            rewind_rate_gradient=g,
            mixing_matrices=F0 + chi[:, None, None, None] * K,
            remnant_spin_gradient=k,
        )

    return at


@pytest.mark.parametrize("channel", ["coefficients", "detrend", "mixing", "all"])
def test_gradient_is_the_theta_derivative(rng, channel):
    at = theta_linear_model(rng, channel)
    theta0 = np.array([0.2, -0.4, 0.7])
    _, dh, _ = dz.mr_segment_grad(**at(theta0))
    eps = 1e-6
    for j in range(3):
        step = eps * np.eye(3)[j]
        fd = (dz.mr_segment_grad(**at(theta0 + step))[0] - dz.mr_segment_grad(**at(theta0 - step))[0]) / (2 * eps)
        scale = np.abs(fd).max()
        assert scale > 0.1
        np.testing.assert_allclose(dh[:, j], fd, rtol=0, atol=1e-8 * scale)


def test_time_derivative_inside_both_fits(rng):
    """Central differences in t where both fits are smooth: inside their elements, ramp included."""
    B, N = 2, 60
    t = rng.uniform(0.02, 1.98, (B, N))
    t[np.abs(t - 1.0) < 0.01] = 0.5  # away from the interior breakpoint both fits share
    args = segment_args(rng, B=B, t=t, t_split=0.3, t_blend_end=1.7)
    _, _, dhdt = dz.mr_segment_grad(**args, want_time_derivative=True)
    eps = 1e-6
    fd = (dz.mr_segment_grad(**dict(args, t=t + eps))[0] - dz.mr_segment_grad(**dict(args, t=t - eps))[0]) / (2 * eps)
    scale = np.abs(fd).max()
    np.testing.assert_allclose(dhdt, fd, rtol=0, atol=1e-8 * scale)


@pytest.mark.parametrize("omega", [0.0, 1.3])
def test_single_elements_with_identity_mixing_are_chebval(rng, omega):
    """One element per fit, identity mixing, zero slopes: h = (1 - w) Pl + w exp(i omega x) V with both
    series by chebval, and dh the same blend of the coefficient gradients plus the detrend term."""
    B, P, O, N = 2, 3, 6, 30
    ring, plunge = np.array([0.0, 3.0]), np.array([-2.0, 1.0])
    blocks = np.array([[0, 1], [2, -1]], np.int32)
    t = np.linspace(-3.0, 4.0, N)[None].repeat(B, 0)
    args = segment_args(rng, B=B, P=P, O=O, blocks=blocks, ring=ring, plunge=plunge, t=t, t_split=0.0, t_blend_end=2.0)
    eye = np.broadcast_to(np.eye(2), (B, 2, 2, 2)).astype(np.complex128)
    args.update(rewind_rate=np.full((B, P), omega), mixing_matrices=eye, mixing_matrix_chi_slopes=0 * eye)
    h, dh, _ = dz.mr_segment_grad(**args)

    x = np.clip(t[0], *ring)
    u_r, u_p = (x - 1.5) / 1.5, (np.clip(t[0], *plunge) + 0.5) / 1.5
    w = np.where(t[0] < 0.0, 0.0, (1 - np.cos(np.pi * np.clip(t[0] / 2.0, 0.0, 1.0))) / 2)
    rot = np.exp(1j * omega * x)
    for b in range(B):
        for p in range(P):
            V = chebyshev.chebval(u_r, args["ring_coefficients"][b, p, 0])
            Pl = chebyshev.chebval(u_p, args["plunge_coefficients"][b, p, 0])
            np.testing.assert_allclose(h[b, p], (1 - w) * Pl + w * rot * V, rtol=0, atol=1e-13)
            for j in range(3):
                dV = chebyshev.chebval(u_r, args["ring_coefficient_gradients"][b, j, p, 0])
                dV = dV + 1j * x * args["rewind_rate_gradient"][b, j, p] * V
                dP = chebyshev.chebval(u_p, args["plunge_coefficient_gradients"][b, j, p, 0])
                np.testing.assert_allclose(dh[b, j, p], (1 - w) * dP + w * rot * dV, rtol=0, atol=1e-13)


def test_ramp_constants_at_the_midpoint():
    """t_split = 1, t_blend_end = 3, t = 2: a ring of value 1 over a zero plunge gives h = w and dh/dt = w'."""
    one = np.ones((1, 1, 1, 1), np.complex128)
    h, _, dhdt = dz.mr_segment_grad(
        [0.0, 4.0],
        one,
        np.zeros((1, 3, 1, 1, 1)),
        [0.0, 4.0],
        0 * one,
        np.zeros((1, 3, 1, 1, 1)),
        np.zeros((1, 1)),
        np.zeros((1, 3, 1)),
        np.zeros((1, 1), np.int32),
        one,
        0 * one,
        np.zeros((1, 3)),
        [[2.0]],
        1.0,
        3.0,
        want_time_derivative=True,
    )
    assert h[0, 0, 0].real == 0.49999999999999994
    assert dhdt[0, 0, 0].real == 0.7853981633974483


@pytest.mark.parametrize(
    ("B", "P", "N"), [(0, 5, 40), (2, 5, 0), (2, 0, 40), (0, 0, 0)], ids=["B0", "N0", "P0", "all0"]
)
def test_empty_extents(twin, rng, B, P, N):
    blocks = BLOCKS if P else np.full((2, 3), -1, np.int32)
    args = segment_args(rng, B=B, P=P, N=N, blocks=blocks, t=np.zeros((B, N)))
    for want in (False, True):
        h, dh, dhdt = twin("mr_segment_grad")(**args, want_time_derivative=want)
        assert h.shape == (B, P, N) and dh.shape == (B, 3, P, N)
        assert dhdt is None if not want else dhdt.shape == (B, P, N)


def test_chain_from_swsph_extras_to_imr_join_grad(rng):
    """Rates and mixing from swsph_extras64 feed mr_segment_grad, whose three results feed imr_join_grad on
    an inspiral: every stage the bits of the chained oracles."""
    B, P, G, N, Nw, start = 3, 5, 12, 80, 40, 25
    nblk, nl = BLOCKS.shape
    extras = dict(
        chi_grid=np.linspace(-0.9, 0.95, G),
        wtab=rng.normal(size=(P, G)),
        is_mode=np.array([1, 1, 0, 1, 1], np.int32),
        ctab_re=rng.normal(size=(nblk, nl, nl, G)),
        ctab_im=rng.normal(size=(nblk, nl, nl, G)),
        kvalid=np.array([1, 3, 1], np.int32),
        chi_f=rng.uniform(0.3, 0.9, B),
        M_f=rng.uniform(0.9, 1.0, B),
        s_rot=-1.0,
    )
    rates, mixing = dz.swsph_extras64(**extras)
    args = segment_args(rng, B=B, P=P, t=np.linspace(-1.0, 3.0, Nw)[None].repeat(B, 0))
    args.update(rewind_rate=rates, mixing_matrices=mixing)
    segment = dz.mr_segment_grad(**args, want_time_derivative=True)
    h, dh = cnormal(rng, (B, P, N)), cnormal(rng, (B, 3, P, N))
    join = dict(
        h_mr=segment[0],
        dh_mr=segment[1],
        dh_mr_dt=segment[2],
        ramp=rng.uniform(0.0, 1.0, (B, Nw)),
        ramp_gradient=rng.normal(size=(B, 3, Nw)),
        peak_time_gradient=rng.normal(size=(B, 3)),
        window_start=start,
    )
    want_rates, want_mixing = swsph_extras_oracle(**extras)
    want_segment = mr_segment_grad_oracle(
        **dict(args, rewind_rate=want_rates, mixing_matrices=want_mixing), want_time_derivative=True
    )
    want_h, want_dh = imr_join_grad_oracle(h, dh, *want_segment, **{k: join[k] for k in list(join)[3:]})
    dz.imr_join_grad(h, dh, **join)
    for got, want in zip((rates, mixing, *segment, h, dh), (want_rates, want_mixing, *want_segment, want_h, want_dh)):
        assert_same_bits(got, want)
    assert np.abs(dh[:, :, :, start : start + Nw]).max() > 0


def huge_breaks(n):
    """n zero float64 breakpoints in reserved-on-touch memory: only the pages read are ever backed."""
    import mmap

    buf = mmap.mmap(-1, 8 * n, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | mmap.MAP_NORESERVE)
    return np.frombuffer(buf, np.float64)


@pytest.mark.parametrize("fit", ["ring", "plunge"])
@pytest.mark.parametrize(("E", "refused"), [(2**31 - 1, True), (2**31 - 2, False)], ids=["too-many", "most"])
def test_element_count_of_the_32_bit_search(fit, E, refused):
    """B = 0 keeps every array empty but the breakpoints; E = 2**31 - 1 would overflow the search."""
    args = segment_args(np.random.default_rng(1), B=0, P=5, N=3, t=np.zeros((0, 3)))
    args[f"{fit}_breaks"] = huge_breaks(E + 1)
    args[f"{fit}_coefficients"] = np.zeros((0, 5, E, 4), np.complex128)
    args[f"{fit}_coefficient_gradients"] = np.zeros((0, 3, 5, E, 4), np.complex128)
    if refused:
        with pytest.raises(ValueError, match="^a fit has too many elements$"):
            dz.mr_segment_grad(**args)
    else:
        h, dh, _ = dz.mr_segment_grad(**args)
        assert h.shape == (0, 5, 3) and dh.shape == (0, 3, 5, 3)
