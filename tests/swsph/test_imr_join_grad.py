"""imr_join_grad: the join and its gradient written in place over the window, bitwise against the
real arithmetic, against finite differences of the blended waveform, and never into a copy."""

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.helpers import assert_same_bits, cnormal, exact
from tests.swsph.oracle_imr_join_grad import imr_join_grad_oracle
from tests.swsph.segment_cases import join_inputs


@pytest.mark.parametrize(
    ("N", "Nw", "window_start"),
    [(30, 12, 9), (30, 12, 0), (30, 12, 18), (30, 30, 0), (30, 0, 30), (30, 0, 0)],
    ids=["inside", "first", "last", "whole", "empty-at-end", "empty-at-start"],
)
def test_join_matches_the_real_arithmetic_in_place(twin, rng, N, Nw, window_start):
    args = join_inputs(rng, N=N, Nw=Nw, window_start=window_start)
    h, dh = args["h"], args["dh"]
    want_h, want_dh = imr_join_grad_oracle(**args)
    h_id, dh_id = h.ctypes.data, dh.ctypes.data
    assert twin("imr_join_grad")(**args) is None
    assert h.ctypes.data == h_id and dh.ctypes.data == dh_id
    assert_same_bits(h, want_h)  # samples outside the window included: untouched
    assert_same_bits(dh, want_dh)


def test_a_batch_big_enough_for_the_team_has_each_rows_bits(rng):
    """The launch-path table cannot see an in-place result: a batch above the team floor against each of
    its rows alone, which runs on the calling thread."""
    args = join_inputs(rng, B=64, P=3, N=60, Nw=40, window_start=11)
    before = {k: v.copy() for k, v in args.items() if isinstance(v, np.ndarray)}
    dz.imr_join_grad(**args)
    for b in (0, 37, 63):
        row = {k: before[k][b : b + 1].copy() if k in before else v for k, v in args.items()}
        dz.imr_join_grad(**row)
        assert_same_bits(row["h"][0], args["h"][b])
        assert_same_bits(row["dh"][0], args["dh"][b])


def test_zero_and_unit_weights_and_non_finite_values(rng):
    args = join_inputs(rng, B=1, P=1, N=6, Nw=3, window_start=2)
    args["ramp"][0] = [0.0, 1.0, 0.0]
    args["h_mr"][0, 0, 2] = np.inf
    h_old, dh_old = args["h"].copy(), args["dh"].copy()
    dz.imr_join_grad(**args)
    h, dh, hm = args["h"][0, 0], args["dh"][0, :, 0], args["h_mr"][0, 0]
    v, t, e, a = args["ramp_gradient"][0], args["peak_time_gradient"][0], args["dh_mr"][0, :, 0], args["dh_mr_dt"][0, 0]
    assert h[2] == h_old[0, 0, 2]  # w = 0 keeps h
    assert np.all(dh[:, 2] == dh_old[0, :, 0, 2] + v[:, 0] * (hm[0] - h_old[0, 0, 2]))
    assert h[3] == hm[1]  # w = 1 takes h_mr
    assert np.all(dh[:, 3] == (t * a[1] + e[:, 1]) + 0.0 * dh_old[0, :, 0, 3] + v[:, 1] * (hm[1] - h_old[0, 0, 3]))
    assert np.isnan(h[4].real)  # 0 * inf: an infinite h_mr at w = 0 still reaches h


def test_gradient_is_the_derivative_of_the_blend():
    """h(theta) = (1 - w) h_insp + w h_MR(t + tau_end(theta)) on the window; the kernel's dh against
    central differences of that blend, built from analytic inspiral, merger-ringdown and ramp models."""
    P, N, start, Nw = 2, 40, 10, 20
    t = np.linspace(0.0, 2.0, N)
    tw = t[start : start + Nw]
    thetas = np.array([[0.3, -0.4, 0.8], [-0.6, 0.2, 1.3]])
    k = np.arange(1, P + 1)[:, None]  # a scale per piece

    def inspiral(th):
        phase = np.exp(1j * (th[1] * t + th[2] * k * t**2))
        h = (1 + th[0] * k * t) * phase
        return h, np.stack([k * t * phase, 1j * t * h, 1j * k * t**2 * h])

    def tau_end(th):
        return 0.1 * th[0] + 0.05 * th[1] ** 2 - 0.02 * th[2], np.array([0.1, 0.1 * th[1], -0.02])

    def ringdown(th):
        """f(s) at s = t_j + tau_end, its explicit theta-gradient and its s-derivative."""
        s = tw + tau_end(th)[0]
        amp, rot, scale = th[2] + k * s, np.exp(1j * th[0] * s), 1 + 0.3 * th[1]
        f = amp * rot * scale
        df = np.stack([1j * s * f, amp * rot * 0.3, rot * scale + 0 * k])
        return f, df, (k + 1j * th[0] * amp) * rot * scale

    def ramp(th):
        x = (tw - (1.0 + 0.1 * th[1] - 0.05 * th[0])) / 0.2
        w = 1.0 / (1.0 + np.exp(-x))
        return w, np.outer([0.05, -0.1, 0.0], w * (1 - w) / 0.2)

    def blended(th):
        h, _ = inspiral(th)
        w = ramp(th)[0]
        h[:, start : start + Nw] = (1 - w) * h[:, start : start + Nw] + w * ringdown(th)[0]
        return h

    rows = [(inspiral(th), ringdown(th), ramp(th), tau_end(th)[1]) for th in thetas]
    h = np.stack([r[0][0] for r in rows])
    dh = np.stack([r[0][1] for r in rows])
    dz.imr_join_grad(
        h,
        dh,
        np.stack([r[1][0] for r in rows]),
        np.stack([r[1][1] for r in rows]),
        np.stack([r[1][2] for r in rows]),
        np.stack([r[2][0] for r in rows]),
        np.stack([r[2][1] for r in rows]),
        np.stack([r[3] for r in rows]),
        start,
    )
    eps = 1e-6
    for b, th in enumerate(thetas):
        np.testing.assert_allclose(h[b], blended(th), rtol=0, atol=1e-14)
        for c in range(3):
            step = eps * np.eye(3)[c]
            fd = (blended(th + step) - blended(th - step)) / (2 * eps)
            np.testing.assert_allclose(dh[b, c], fd, rtol=0, atol=1e-8)
    assert np.abs(dh[:, :, :, start : start + Nw]).max() > 0.1


# (conversion, what the refusal says was given)
UNCONVERTED = [
    pytest.param(lambda a: a.real.copy(), "a float64 array", id="float64"),
    pytest.param(lambda a: a.astype(np.complex64), "a complex64 array", id="complex64"),
    pytest.param(
        lambda a: np.concatenate([a, a], axis=-1)[..., ::2], "a complex128 array that is not C-contiguous", id="strided"
    ),
    pytest.param(lambda a: np.asfortranarray(a), "a complex128 array that is not C-contiguous", id="column-major"),
    pytest.param(lambda a: a.astype(a.dtype.newbyteorder()), "a >c16 array", id="byte-swapped"),
    pytest.param(lambda a: a.tolist(), "list", id="list"),
]


@pytest.mark.parametrize(("convert", "given"), UNCONVERTED)
@pytest.mark.parametrize("which", ["h", "dh"])
def test_an_array_that_needs_conversion_is_refused_not_updated_in_a_copy(twin, rng, convert, given, which):
    args = join_inputs(rng)
    args[which] = convert(args[which])
    before = np.array(args[which]).tobytes()
    other = args["dh" if which == "h" else "h"].copy()
    must = "must be a C-contiguous complex128 ndarray in native byte order (it is written in place)"
    with pytest.raises(TypeError, match=exact(f"{which} {must}, got {given}")):
        twin("imr_join_grad")(**args)
    assert np.array(args[which]).tobytes() == before
    assert_same_bits(args["dh" if which == "h" else "h"], other)


def test_misaligned_arguments_give_the_aligned_bits_in_the_callers_h_and_dh(twin, rng, shifted):
    """Every array misaligned; h and dh are written in place, through the caller's own buffers."""
    args = join_inputs(rng)
    want = imr_join_grad_oracle(**args)
    args = {k: shifted(v) if isinstance(v, np.ndarray) else v for k, v in args.items()}
    assert args["h"].ctypes.data % 16 == shifted.offset
    assert twin("imr_join_grad")(**args) is None
    assert_same_bits(args["h"], want[0])
    assert_same_bits(args["dh"], want[1])


def test_inputs_sharing_memory_with_h_or_dh_are_read_before_any_write(twin):
    """h_mr is h itself, dh_mr is dh, dh_mr_dt is h, and the ramp reads h's first bytes as floats:
    every input is read as it was before the call."""
    rng = np.random.default_rng(5)
    N = 64
    h, dh = cnormal(rng, (1, 1, N)), cnormal(rng, (1, 3, 1, N))
    ramp = h.view(np.float64).reshape(1, 2 * N)[:, :N]
    ramp_gradient = dh.view(np.float64).reshape(1, 3, 2 * N)[0, :, :N].reshape(1, 3, N)
    assert np.shares_memory(ramp, h) and ramp.flags.c_contiguous
    args = dict(h_mr=h, dh_mr=dh, dh_mr_dt=h, ramp=ramp, ramp_gradient=ramp_gradient)
    want = imr_join_grad_oracle(
        h, dh, **{k: v.copy() for k, v in args.items()}, peak_time_gradient=np.ones((1, 3)), window_start=0
    )
    twin("imr_join_grad")(h, dh, **args, peak_time_gradient=np.ones((1, 3)), window_start=0)
    assert_same_bits(h, want[0])
    assert_same_bits(dh, want[1])


@pytest.mark.parametrize(("B", "P", "N", "Nw"), [(0, 2, 5, 3), (2, 0, 5, 3), (2, 2, 0, 0)], ids=["B0", "P0", "N0"])
def test_empty_extents_change_nothing(twin, rng, B, P, N, Nw):
    args = join_inputs(rng, B=B, P=P, N=N, Nw=Nw, window_start=N - Nw)
    twin("imr_join_grad")(**args)
    assert args["h"].shape == (B, P, N) and args["dh"].shape == (B, 3, P, N)


def test_a_read_only_array_raises_and_nothing_is_written(rng):
    args = join_inputs(rng)
    h, dh = args["h"].copy(), args["dh"].copy()
    args["dh"].flags.writeable = False
    with pytest.raises(ValueError, match=exact("array is not writeable")):
        dz.imr_join_grad(**args)
    assert_same_bits(args["h"], h)
    assert_same_bits(args["dh"], dh)
