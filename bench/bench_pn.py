"""Benchmark of the PN weight kernels (pn4_weights_batch, pn4_dmode_batch, dc_grid_batch, median_h2_batch),
of the fused coefficient stage blend_project and of the extension-pack builders, against NumPy baselines of
the same computations.

Run from the checkout root:

    tools/sid run python3 -m bench.bench_pn [--quick] [--only PART,PART]

bench/harness/ runs one worker per thread count, checks our results against the baselines before
timing, and measures the reference loop and the first touch of a result-sized array; this file holds
the inputs, the baselines and the goals.  Inputs: v per row sorted in [0.05, 0.45], q in [1, 8], spins
in [-0.9, 0.9].  The check asks for agreement within 1e-12 of the natural scale at each sample: the
largest weight there, or the largest of a weight's four partials.

Parts (--only picks a comma-separated subset of weights, dmode, dc, median, latency, blend, blend_blas,
pack, pack_batch; all by default):

- weights: pn4_weights_batch at B = 64, N = 4096 and B = 1, N = 65536.  Baseline: the independent
  NumPy reference of the series (reference/pn4.py, the tests' oracle too) on arrays, its per-row
  coefficients from (B, 1) arrays once per row and the series over (B, N).  Goal: 30x at 8 threads.
- dmode: pn4_dmode_batch at B = 64, N = 4096.  Baseline: the same oracle in forward mode, every
  intermediate carried with its partial arrays by the oracle's dual numbers (complex step, the tests'
  reference, would not be a fair baseline).  Goal: 40x at 8 threads.
- dc: dc_grid_batch at B = 64, N = 4096, K = 8 modes on G = 48 piece slots, half the modes blended.
  Baseline: the weights and forward-mode partials of the two parts above, then the chain rule mode by
  mode in NumPy over (B, 3, N) arrays.  Goal: 40x at 8 threads.
- median: median_h2_batch at B = 64, N = 4096, K = 8 (every PN slot).  Baseline: the weights of the
  weights part, np.hypot, np.argpartition along N for the middle samples, and the forward-mode
  partials at the gathered middle samples only.  Goal: 25x at 8 threads.
- pack: build_extension_pack on the fit of the 4PN arm (reference/extension_pack.py, `pn_fit`, the
  tests' fit too): q = 2, chi1z = 0.3, chi2z = -0.2, K = 8 modes, f_low about 30 and 100 orbits below the
  fit, n_x = 6000, n_per_orbit = 256.  Baseline: `build_pack` of reference/extension_pack.py, the same
  builder in NumPy on the series of the module's data file (each tridiagonal sweep a Python loop over the knots,
  vectorised across the splines sharing them).
  Knots within 1e-10, spline blocks within 1e-9.  Goal: 30x at 8 threads; the arm and the R_edge
  medians run on the calling thread, so its scaling stays below the reference's by design.
- pack_batch: build_extension_pack_batch on B = 64 such fits with q in [1, 6], spins in [-0.7, 0.7]
  and f_low 20 to 60 orbits below each fit, K = 8, n_x = 6000, n_per_orbit = 256.  Baselines: the
  NumPy builder of the pack part looped over the rows (agreement within the pack part's tolerances,
  row by row), and build_extension_pack called once per row (the same bits required).  Goals at 8
  threads: 50x the NumPy loop and 1.5x the loop of scalar calls, whose serial steps leave the team
  idle; the rows are independent and compute-bound, so the 1->8 speed-up should reach 75% of the
  reference loop's.
- latency: pn4_weights_batch of one row of 16 samples: the cost of a launch with next to nothing to do.
  Microseconds on an idle machine; a scheduler time slice when other work holds cores that the thread
  team waits for, which then bounds every 8-thread figure above.
- blend: blend_project on one batch of B = 64 rows, R = 18 raw pieces on E = 32 elements, N = 4096
  phi samples, K = 8 modes (6 of them with a ratio piece), C = 32 collocation points and O2 = 25
  output coefficients; O = 25 runs the instantiation with the series length fixed at 25, O = 24 the
  general one.  Baseline: the computation as blend_project does it, vectorised: each needed piece by
  Clenshaw's recurrence over coefficients gathered per sample (rows in blocks of 8), the weights from
  the series oracle on arrays, np.median, the blend, the interpolation gathered at the stencil and
  np.einsum with p2s; checked within 1e-10 of the largest value.  Goal: 15x at 8 threads.
- blend_blas: the same calls of ours against a baseline that evaluates the pieces by one matrix
  product per element instead (the Chebyshev basis of the element's samples against every row's and
  piece's coefficients), the rest as above.  Blocking of that kind is not open to ours, whose fixed
  Clenshaw order makes the bits; the row shows what it costs.  No goal.

The kernels are compute-bound apart from faulting in their results (see the first touch column): the
1->8-thread speed-up should reach at least 75% of the reference loop's in the same run.  dc_grid_batch
writes 48 bytes per sample and mode, so its 100 MiB result and the 200 MiB of pieces it reads make it
the one part that memory bandwidth can hold back.  The workspace column shows that warm calls of
blend_project grow no slot.

LAUNCH_ESTIMATES lists every launch estimate of src/pn with calls that measure it at one thread (see
bench/harness/launch.py).
"""

import functools

import numpy as np

from bench import harness
from bench.baselines import ragged
from reference import pn4
from reference.extension_pack import MODES, PACK_ARRAYS, build_pack, f_low_for_orbits, pn_fit

TOL = 1e-12
SCALING_GOAL = 0.75


def setup(dz, dtype, B, N, kernel="pn4_weights_batch"):
    rng = np.random.default_rng(1000 * B + N)
    thetas = np.column_stack([rng.uniform(1.0, 8.0, B), rng.uniform(-0.9, 0.9, (B, 2))])
    v = np.sort(rng.uniform(0.05, 0.45, (B, N)), axis=1)
    rows = tuple(thetas[:, k : k + 1] for k in range(3))
    baseline = pn4.mode_weights_array if kernel == "pn4_weights_batch" else pn4.mode_partials_forward
    return dict(fn=getattr(dz, kernel), v=v, thetas=thetas, rows=rows, baseline=baseline)


def scaled_error(ours, ref, dtype=None):
    """Largest |ours - ref| over the natural scale of the sample: (B, 8, N) weights are measured against
    the largest weight at the sample, (B, 32, N) partials against the largest partial of their weight."""
    mag = np.abs(ref)
    if ref.shape[1] == 8:
        scale = mag.max(axis=1, keepdims=True)
    else:
        scale = np.repeat(mag.reshape(mag.shape[0], 8, 4, -1).max(axis=2), 4, axis=1)
    err = float((np.abs(ours - ref) / scale).max()) if ref.size else 0.0
    if ours.shape != ref.shape or not err <= TOL:
        raise harness.Disagreement(f"differs from NumPy by {err:.3g} of the scale")
    return {"max err / scale": err}


def ours(s):
    return s["fn"](s["v"], s["thetas"])


def numpy(s):
    return s["baseline"](s["v"], *s["rows"])


def dc_modes(K, G):
    """Mode k takes piece 4 k; every odd mode blends in one of the pieces above 4 K; PN slot k % 8."""
    k = np.arange(K)
    dIdx = (4 * k).astype(np.int32)
    rIdx = np.where(k % 2 == 1, 4 * K + 4 * (k // 2), -1).astype(np.int32)
    assert rIdx.max() + 3 < G
    pnIdx = (k % 8).astype(np.int32)
    emm = np.resize(np.array([2, 1, 3, 2, 4, 3, 5, 5], np.int32), K)
    return dIdx, rIdx, pnIdx, emm


def setup_dc(dz, dtype, B, N, K, G):
    s = setup(dz, dtype, B, N)
    rng = np.random.default_rng(7 * B + N)
    s["vals"] = rng.normal(size=(B, G, N)) + 1j * rng.normal(size=(B, G, N))
    s["dv"] = rng.normal(size=(B, 3, N)) * 0.1
    s["modes"] = dc_modes(K, G)
    s["W"], s["dW"] = rng.uniform(0.0, 1.0, (B, K)), rng.normal(size=(B, 3, K))
    s["fn"] = dz.dc_grid_batch
    return s


def ours_dc(s):
    return s["fn"](s["vals"], s["v"], s["dv"], s["thetas"], *s["modes"], s["W"], s["dW"])


def numpy_dc(s):
    h = pn4.mode_weights_array(s["v"], *s["rows"])
    P = pn4.mode_partials_forward(s["v"], *s["rows"])
    vals, dv, W, dW = s["vals"], s["dv"], s["W"], s["dW"]
    B, _, N = vals.shape
    dIdx, rIdx, pnIdx, emm = s["modes"]
    out = np.empty((B, 3, len(dIdx), N), np.complex128)
    for k, (d, r, j, m) in enumerate(zip(dIdx, rIdx, pnIdx, emm, strict=True)):
        ph = np.exp(1j * (m * np.pi / 2 - np.pi))
        hk = h[:, j, None]
        Dh = P[:, 4 * j, None] * dv + P[:, 4 * j + 1 : 4 * j + 4]  # (B, 3, N)
        V, dV = vals[:, d, None], vals[:, d + 1 : d + 4]
        if r < 0:
            out[:, :, k] = ph * (V * Dh + hk * dV)
        else:
            U, dU = vals[:, r, None], vals[:, r + 1 : r + 4]
            w = W[:, k, None, None]
            X, dX = ph * hk * U, ph * (U * Dh + hk * dU)
            out[:, :, k] = (1 - w) * dX + w * dV + dW[:, :, k, None] * (V - X)
    return out


def check_dc(ours, ref, dtype=None):
    """Within 1e-12 of each mode's scale in its row: the largest |dc| over the parameters and samples."""
    scale = np.abs(ref).max(axis=(1, 3), keepdims=True)
    err = float((np.abs(ours - ref) / scale).max())
    if ours.shape != ref.shape or not err <= TOL:
        raise harness.Disagreement(f"differs from NumPy by {err:.3g} of the scale")
    return {"max err / scale": err}


def setup_median(dz, dtype, B, N, K):
    s = setup(dz, dtype, B, N)
    s["dv"] = np.random.default_rng(11 * B + N).normal(size=(B, 3, N)) * 0.1
    s["pnIdx"] = (np.arange(K) % 8).astype(np.int32)
    s["fn"] = dz.median_h2_batch
    return s


def ours_median(s):
    return s["fn"](s["v"], s["dv"], s["thetas"], s["pnIdx"])


def numpy_median(s):
    v, dv, pnIdx, rows = s["v"], s["dv"], s["pnIdx"], s["rows"]
    B, N = v.shape
    K = len(pnIdx)
    h = pn4.mode_weights_array(v, *rows)[:, pnIdx]  # (B, K, N)
    mag = np.hypot(h.real, h.imag)
    kth = [N // 2 - 1, N // 2] if N % 2 == 0 else [N // 2]
    mid = np.argpartition(mag, kth, axis=-1)[..., kth]  # (B, K, M)
    M = mid.shape[-1]
    a = np.take_along_axis(mag, mid, axis=-1)
    hm = np.take_along_axis(h, mid, axis=-1)
    flat = mid.reshape(B, K * M)
    P = pn4.mode_partials_forward(np.take_along_axis(v, flat, axis=1), *rows).reshape(B, 32, K, M)
    dvm = np.take_along_axis(dv, flat[:, None, :], axis=2).reshape(B, 3, K, M)
    modes = np.arange(K)
    Pv = P[:, 4 * pnIdx, modes]  # (B, K, M)
    Pth = np.stack([P[:, 4 * pnIdx + 1 + p, modes] for p in range(3)], axis=1)  # (B, 3, K, M)
    Dh = Pv[:, None] * dvm + Pth
    den = np.where(a > 1e-300, a, 1e-300)[:, None]
    D = ((hm.real[:, None] * Dh.real + hm.imag[:, None] * Dh.imag) / den).sum(axis=-1)
    med = a.mean(axis=-1)
    return med * med, D / M * (2 * med[:, None])


def check_median(ours, ref, dtype=None):
    """med2 within 1e-12 of itself, dmed2 within 1e-12 of its largest parameter component per (row, mode)."""
    (med2, dmed2), (ref2, dref2) = ours, ref
    err2 = float((np.abs(med2 - ref2) / np.abs(ref2)).max())
    errd = float((np.abs(dmed2 - dref2) / np.abs(dref2).max(axis=1, keepdims=True)).max())
    if med2.shape != ref2.shape or dmed2.shape != dref2.shape or not max(err2, errd) <= TOL:
        raise harness.Disagreement(f"differs from NumPy by {err2:.3g} (med2), {errd:.3g} (dmed2) of the scale")
    return {"med2 err": err2, "dmed2 err / scale": errd}


BLEND_SIZE = dict(B=64, R=18, E=32, N=4096, K=8, C=32, O2=25)
BLEND_BLOCK = 8  # rows per block of the gathered Clenshaw baseline
BLEND_ARGS = ("breaks", "Craw", "phi", "p_tau", "p_xpc", "dIdx", "rIdx", "wIdx", "emm")
BLEND_ARGS += ("thetas", "vD", "pvR", "calR", "i0", "stw", "p2s")


def blend_setup(dz, dtype, O):
    B, R, E, N, K, C, O2 = (BLEND_SIZE[k] for k in ("B", "R", "E", "N", "K", "C", "O2"))
    rng = np.random.default_rng(O)
    breaks = np.cumsum(np.r_[0.0, rng.uniform(2.0, 4.0, E)])
    phi = np.sort(rng.uniform(breaks[0], breaks[-1], N))
    decay = 0.5 ** np.arange(O)
    Craw = (rng.normal(size=(B, R, E, O)) + 1j * rng.normal(size=(B, R, E, O))) * decay
    # Piece 1 is x(phi): between about 0.01 and 0.2, rising over the grid.
    Craw[:, 1] *= 1e-4
    Craw[:, 1, :, 0] += np.linspace(0.01, 0.2, E)
    Craw[:, 1, :, 1] += 0.002
    nodes = 0.5 * (1 - np.cos(np.pi * (np.arange(C) + 0.5) / C))  # in [0, 1] per element
    at = (breaks[:-1, None] + nodes * np.diff(breaks)[:, None]).ravel()
    i0 = np.clip(np.searchsorted(phi, at, side="right") - 1, 0, N - 2)
    stw = np.clip((at - phi[i0]) / (phi[i0 + 1] - phi[i0]), 0.0, 1.0)
    s = dict(
        breaks=breaks,
        Craw=Craw,
        phi=phi,
        p_tau=0,
        p_xpc=1,
        dIdx=np.arange(2, 2 + K, dtype=np.int32),
        rIdx=np.array([10, 11, 12, -1, 13, 14, -1, 15], np.int32)[:K],
        wIdx=np.array([0, 1, 2, 3, 4, 5, 6, 7], np.int32)[:K],
        emm=np.array([2, 1, 3, 2, 4, 3, 5, 5], np.int32)[:K],
        thetas=np.column_stack([rng.uniform(1.0, 8.0, B), rng.uniform(-0.8, 0.8, (B, 2))]),
        vD=rng.uniform(0.5, 2.0, (B, K)),
        pvR=rng.uniform(0.5, 2.0, (B, K)),
        calR=rng.uniform(0.5, 2.0, K),
        i0=i0.astype(np.int64),
        stw=stw,
        p2s=rng.normal(size=(O2, C)) / C,
    )
    s["args"] = [s[k] for k in BLEND_ARGS]
    s["blend_project"] = dz.blend_project
    return s


def blend_locate(s):
    """Element and local coordinate of every sample."""
    breaks, E = s["breaks"], len(s["breaks"]) - 1
    e = np.clip(np.searchsorted(breaks, s["phi"], side="right") - 1, 0, E - 1)
    return e, (s["phi"] - breaks[e]) * 2 / (breaks[e + 1] - breaks[e]) - 1


def blend_pieces(s):
    """The pieces the stage evaluates: tau, x, every direct and every ratio piece."""
    r = s["rIdx"][s["rIdx"] >= 0]
    return np.unique(np.r_[s["p_tau"], s["p_xpc"], s["dIdx"], r])


def pieces_clenshaw(s):
    """(B, R, N) complex values of the needed pieces (others left zero), by Clenshaw's recurrence
    over the coefficients gathered at each sample, rows in blocks."""
    e, x = blend_locate(s)
    Craw = s["Craw"]
    B, R, _, O = Craw.shape
    out = np.zeros((B, R, len(x)), np.complex128)
    x2 = x + x
    for p in blend_pieces(s):
        for b0 in range(0, B, BLEND_BLOCK):
            c = Craw[b0 : b0 + BLEND_BLOCK, p][:, e, :]  # (rows, N, O)
            b1 = b2 = np.zeros(c.shape[:2], np.complex128)
            for i in range(O - 1, 0, -1):
                b1, b2 = x2 * b1 + c[..., i] - b2, b1
            out[b0 : b0 + BLEND_BLOCK, p] = x * b1 + c[..., 0] - b2
    return out


def pieces_blas(s):
    """(B, R, N) complex values of every piece: per element, one product of the (B R, O) coefficients
    with the Chebyshev basis (O, n_e) of the element's samples."""
    e, x = blend_locate(s)
    Craw = s["Craw"]
    B, R, E, O = Craw.shape
    basis = np.polynomial.chebyshev.chebvander(x, O - 1)  # (N, O)
    out = np.empty((B, R, len(x)), np.complex128)
    for k in range(E):
        idx = np.flatnonzero(e == k)
        out[:, :, idx] = (Craw[:, :, k, :].reshape(B * R, O) @ basis[idx].T.astype(np.complex128)).reshape(B, R, -1)
    return out


def blend_finish(s, vals):
    """From the piece values on the grid: tau, the weights, the medians, the blend and the projection."""
    tau = vals[:, s["p_tau"]].real
    v = np.sqrt(np.maximum(vals[:, s["p_xpc"]].real, 1e-8))
    th = s["thetas"]
    W = pn4.mode_weights_array(v, th[:, 0:1], th[:, 1:2], th[:, 2:3])  # (B, 8, N)
    P = np.exp(1j * (np.pi * s["emm"] / 2 - np.pi))[None, :, None]
    pw = P * W[:, s["wIdx"]]
    has = s["rIdx"] >= 0
    D = vals[:, s["dIdx"]]
    Q = vals[:, np.where(has, s["rIdx"], 0)] * pw
    med2 = np.where(has, np.median(np.abs(pw), axis=-1) ** 2, 0.0)
    vR = np.where(med2 != 0, med2 * s["pvR"] * s["calR"], 1.0)[..., None]
    vD = s["vD"][..., None]
    mixed = (D / vD + Q / vR) / (1 / vD + 1 / vR)
    out = np.where(~has[:, None], D * pw, np.where(med2[..., None] == 0, Q, mixed))
    i0, w = s["i0"], s["stw"]
    y = (1 - w) * out[..., i0] + w * out[..., i0 + 1]
    B, K, E, C = out.shape[0], out.shape[1], len(s["breaks"]) - 1, s["p2s"].shape[1]
    coefs = np.einsum("bkec,oc->bkeo", y.reshape(B, K, E, C), s["p2s"])
    return coefs, tau


def blend_ours(s):
    return s["blend_project"](*s["args"])


BLEND_LABEL = "blend_project " + " ".join(f"{k}={v}" for k, v in BLEND_SIZE.items())


PACK_THETA = (2.0, 0.3, -0.2)
PACK_OPTIONS = dict(n_x=6000, n_per_orbit=256)


def pack_setup(dz, dtype, orbits):
    fit = pn_fit(*PACK_THETA, modes=MODES)
    args = [fit[k] for k in ("breaks", "tau_coefs", "J_coefs", "mode_coefs", "l", "m", "weight_index")]
    return dict(dz=dz, args=args + [*PACK_THETA, f_low_for_orbits(orbits, *PACK_THETA)])


def pack_ours(s):
    pack = s["dz"].build_extension_pack(*s["args"], **PACK_OPTIONS)
    return pack["t_knots"], pack["phi_knots"], pack["phi_c"], pack["mode_c"]


def pack_numpy(s):
    status, pack = build_pack(*s["args"], **PACK_OPTIONS)
    assert status == 0
    return pack["t_knots"], pack["phi_knots"], pack["phi_c"], pack["mode_c"]


def block_error(got, want, widths):
    weights = np.stack([widths**3, widths**2, widths, np.ones_like(widths)])
    return float(np.max(np.abs(got - want) * weights) / np.max(np.abs(want[..., 3, :])))


def pack_check(mine, ref, dtype=None):
    (t, phi, phi_c, mode_c), (t_ref, phi_ref, phi_c_ref, mode_c_ref) = mine, ref
    knots = 0.0
    for name, a, b in (("t_knots", t, t_ref), ("phi_knots", phi, phi_ref)):
        ok, err = harness.rel_error(a, b)
        harness.require(ok, name, err)
        knots = max(knots, err)
    blocks = max(block_error(phi_c, phi_c_ref, np.diff(t_ref)), block_error(mode_c, mode_c_ref, np.diff(phi_ref)))
    harness.require(blocks <= 1e-9, "spline blocks", blocks)
    return {"knots rel err": knots, "blocks rel err": blocks}


PACK_BATCH_B = 64
PACK_BATCH_LABEL = f"build_extension_pack_batch B={PACK_BATCH_B} K=8 n_x=6000 n_per_orbit=256, 20-60 orbits"
PACK_BATCH_GOAL = 50  # over the NumPy builder looped over the rows, at 8 threads
PACK_BATCH_SCALAR_GOAL = 1.5  # over build_extension_pack called once per row, at 8 threads


def pack_batch_setup(dz):
    """B fits of the 4PN arm with spread q, spins and f_low, 20 to 60 orbits added each."""
    rng = np.random.default_rng(PACK_BATCH_B)
    thetas = np.column_stack(
        [
            rng.uniform(1.0, 6.0, PACK_BATCH_B),
            rng.uniform(-0.7, 0.7, PACK_BATCH_B),
            rng.uniform(-0.7, 0.7, PACK_BATCH_B),
        ]
    )
    orbits = rng.uniform(20.0, 60.0, PACK_BATCH_B)
    fits = [pn_fit(*theta, modes=MODES) for theta in thetas]
    f_low = np.array([f_low_for_orbits(o, *theta) for o, theta in zip(orbits, thetas, strict=True)])
    shared = [fits[0][k] for k in ("breaks",)]
    stacked = [np.stack([f[k] for f in fits]) for k in ("tau_coefs", "J_coefs", "mode_coefs")]
    modes = [fits[0][k] for k in ("l", "m", "weight_index")]
    rows = [
        [f[k] for k in ("breaks", "tau_coefs", "J_coefs", "mode_coefs", "l", "m", "weight_index")]
        + [*map(float, theta), float(fl)]
        for f, theta, fl in zip(fits, thetas, f_low, strict=True)
    ]
    return dict(dz=dz, args=shared + stacked + modes + [thetas, f_low], rows=rows)


def pack_batch_ours(s):
    pack = s["dz"].build_extension_pack_batch(*s["args"], **PACK_OPTIONS)
    return [pack["offsets"], pack["coffsets"]] + [pack[k] for k in PACK_ARRAYS]


def pack_batch_scalar(s):
    """build_extension_pack once per row."""
    packs = [s["dz"].build_extension_pack(*row, **PACK_OPTIONS) for row in s["rows"]]
    return ragged([[p[k] for k in PACK_ARRAYS] for p in packs])


def pack_batch_numpy(s):
    """The NumPy builder once per row."""
    packs = []
    for row in s["rows"]:
        status, pack = build_pack(*row, **PACK_OPTIONS)
        assert status == 0
        packs.append([pack[k] for k in PACK_ARRAYS])
    return ragged(packs)


def pack_batch_rows(result):
    offsets, coffsets, t, phi, phi_c, mode_c = result
    for b in range(len(offsets) - 1):
        o, o1, c, c1 = offsets[b], offsets[b + 1], coffsets[b], coffsets[b + 1]
        yield t[o:o1], phi[o:o1], phi_c[:, c:c1], mode_c[..., c:c1]


def pack_batch_check(mine, ref):
    for name, a, b in (("offsets", mine[0], ref[0]), ("coffsets", mine[1], ref[1])):
        harness.require(np.array_equal(a, b), name, np.inf)
    worst = {"knots rel err": 0.0, "blocks rel err": 0.0}
    for row, row_ref in zip(pack_batch_rows(mine), pack_batch_rows(ref), strict=True):
        for key, err in pack_check(row, row_ref).items():
            worst[key] = max(worst[key], err)
    return worst


def pack_batch(w):
    """The batch against the NumPy builder looped over its rows (agreement, then timing), and
    against a loop of scalar calls, which must give the same bits."""
    s = pack_batch_setup(w.dz)
    ours = functools.partial(pack_batch_ours, s)
    numpy = functools.partial(pack_batch_numpy, s)
    scalar = functools.partial(pack_batch_scalar, s)
    mine, ref, first_ours, first_numpy = w.first_calls(ours, numpy)
    errors = pack_batch_check(mine, ref)
    loop = scalar()
    try:
        harness.bitwise(mine, loop)
    except harness.Disagreement as e:
        raise harness.Disagreement(f"{PACK_BATCH_LABEL}, against the scalar calls: {e}") from None
    row = {"case": PACK_BATCH_LABEL, "dtype": "64", "size": {}, "goal": PACK_BATCH_GOAL, "errors": errors}
    row.update(harness.result_info(mine))
    del mine, ref, loop
    row.update(w.measure(ours, numpy, first_ours, first_numpy))
    row["scalar_ms"] = harness.median_ms(scalar, w.repeats, w.min_seconds)
    return [row]


def report_pack_batch(runs):
    ref = harness.reference_scaling(runs[1], runs[8])
    speed_up = lambda a, b: b["numpy_ms"] / b["ours_ms"]  # noqa: E731
    over_scalar = lambda a, b: b["scalar_ms"] / b["ours_ms"]  # noqa: E731
    scaling = lambda a, b: a["ours_ms"] / b["ours_ms"] / ref  # noqa: E731
    Column = harness.Column
    columns = [
        Column("case", lambda a, b: a["case"], right=False),
        Column("ours 1 thr (ms)", lambda a, b: f"{a['ours_ms']:.1f}"),
        Column("ours 8 thr (ms)", lambda a, b: f"{b['ours_ms']:.1f}"),
        Column("numpy loop (ms)", lambda a, b: f"{b['numpy_ms']:.0f}"),
        Column("vs numpy at 8 thr", lambda a, b: f"{speed_up(a, b):.0f}x"),
        Column(f"goal >= {PACK_BATCH_GOAL}x", lambda a, b: "met" if speed_up(a, b) >= PACK_BATCH_GOAL else "NOT met"),
        Column("scalar loop 1 / 8 thr (ms)", lambda a, b: f"{a['scalar_ms']:.1f} / {b['scalar_ms']:.1f}"),
        Column("vs scalar loop at 8 thr", lambda a, b: f"{over_scalar(a, b):.2f}x"),
        Column(
            f"goal >= {PACK_BATCH_SCALAR_GOAL}x",
            lambda a, b: "met" if over_scalar(a, b) >= PACK_BATCH_SCALAR_GOAL else "NOT met",
        ),
        Column("1->8 scaling", lambda a, b: f"{a['ours_ms'] / b['ours_ms']:.2f}x"),
        Column("scaling/reference-scaling", lambda a, b: f"{scaling(a, b):.0%}"),
        Column(f"goal >= {SCALING_GOAL:.0%}", lambda a, b: "met" if scaling(a, b) >= SCALING_GOAL else "NOT met"),
    ]
    rows = harness.pairs(runs, "pack_batch")
    print()
    print("pack_batch:")
    print()
    print(harness.table(columns, rows))
    print()
    print(harness.table(harness.detail_columns([r for pair in rows for r in pair]), rows))


PARTS = {
    "weights": harness.Case(
        setup=setup,
        ours=ours,
        numpy=numpy,
        check=scaled_error,
        sizes=[dict(B=64, N=4096), dict(B=1, N=65536)],
        dtypes=("64",),
        goal=30,
        label="pn4_weights_batch",
    ),
    "dmode": harness.Case(
        setup=lambda dz, dtype, B, N: setup(dz, dtype, B, N, kernel="pn4_dmode_batch"),
        ours=ours,
        numpy=numpy,
        check=scaled_error,
        sizes=[dict(B=64, N=4096)],
        dtypes=("64",),
        goal=40,
        label="pn4_dmode_batch",
    ),
    "dc": harness.Case(
        setup=setup_dc,
        ours=ours_dc,
        numpy=numpy_dc,
        check=check_dc,
        sizes=[dict(B=64, N=4096, K=8, G=48)],
        dtypes=("64",),
        goal=40,
        label="dc_grid_batch",
    ),
    "median": harness.Case(
        setup=setup_median,
        ours=ours_median,
        numpy=numpy_median,
        check=check_median,
        sizes=[dict(B=64, N=4096, K=8)],
        dtypes=("64",),
        goal=25,
        label="median_h2_batch",
    ),
    "latency": harness.Case(
        setup=setup,
        ours=ours,
        numpy=numpy,
        check=scaled_error,
        sizes=[dict(B=1, N=16)],
        dtypes=("64",),
        label="pn4_weights_batch",
    ),
    "blend": harness.Case(
        setup=blend_setup,
        ours=blend_ours,
        numpy=lambda s: blend_finish(s, pieces_clenshaw(s)),
        sizes=[dict(O=25), dict(O=24)],
        dtypes=("64",),
        goal=15,
        label=BLEND_LABEL,
    ),
    "blend_blas": harness.Case(
        setup=blend_setup,
        ours=blend_ours,
        numpy=lambda s: blend_finish(s, pieces_blas(s)),
        sizes=[dict(O=25), dict(O=24)],
        dtypes=("64",),
        label=BLEND_LABEL,
    ),
    "pack": harness.Case(
        setup=pack_setup,
        ours=pack_ours,
        numpy=pack_numpy,
        check=pack_check,
        sizes=[dict(orbits=30), dict(orbits=100)],
        dtypes=("64",),
        goal=30,
        label="build_extension_pack K=8 n_x=6000 n_per_orbit=256",
    ),
    "pack_batch": pack_batch,
}


# The launch estimates of src/pn (bench/harness/launch.py): each constant with the label of its launch,
# a call that runs it and the counts of every term of that launch's estimate.


def _weights_grid(dz, N):
    v = np.sort(np.random.default_rng(N).uniform(0.05, 0.45, N))
    return functools.partial(dz.pn4_weights_grid, v, *PACK_THETA), {"pn4_weights_grid_sample_ns": N}


def _weight_rows(kernel):
    def make(dz, B, N=4096):
        s = setup(dz, "64", B, N, kernel)
        return functools.partial(s["fn"], s["v"], s["thetas"]), {f"{kernel}_sample_ns": B * N}

    return make


def _dc(dz, B, N=4096, K=1, G=48):
    s = setup_dc(dz, "64", B, N, K, G)
    return functools.partial(ours_dc, s), {"dc_grid_batch_sample_ns": B * N, "dc_grid_batch_mode_ns": B * N * (K - 1)}


def _dc_modes(dz, K, B=8, N=4096):
    return _dc(dz, B, N, K)


def _median(dz, B, N=4096, K=0):
    """median_h2_batch; its two launches count B * N samples, the selection's each of K modes."""
    s = setup_median(dz, "64", B, N, K)
    call = functools.partial(ours_median, s)
    return call, {
        "median_h2_mag": {"median_h2_mag_sample_ns": B * N},
        "median_h2_select": {"median_h2_select_sample_ns": B * N * K},
    }


def _blend(dz, B=8, K=8, ratio=True, O2=25):
    """blend_project on BLEND_SIZE's grid with B rows, the first K modes (each with a ratio piece or
    none) and O2 outputs; the counts of each of its four launches."""
    s = blend_setup(dz, "64", 25)
    rng = np.random.default_rng(B)
    K0, E, C, N = BLEND_SIZE["K"], BLEND_SIZE["E"], BLEND_SIZE["C"], BLEND_SIZE["N"]
    s["Craw"] = s["Craw"][:1].repeat(B, axis=0)
    s["thetas"] = s["thetas"][:1].repeat(B, axis=0)
    modes = np.arange(K) % K0
    s["dIdx"], s["wIdx"], s["emm"] = s["dIdx"][modes], s["wIdx"][modes], s["emm"][modes]
    s["rIdx"] = np.full(K, 10, np.int32) + (modes % 6).astype(np.int32) if ratio else np.full(K, -1, np.int32)
    s["vD"], s["pvR"], s["calR"] = (
        rng.uniform(0.5, 2.0, (B, K)),
        rng.uniform(0.5, 2.0, (B, K)),
        rng.uniform(0.5, 2.0, K),
    )
    s["p2s"] = rng.normal(size=(O2, C)) / C
    args = [s[k] for k in BLEND_ARGS]
    lanes = 8  # blend_project_lanes: the outputs are padded to whole groups of them
    items = {
        "fused_pieces_weights": {"fused_pieces_weights_sample_ns": B * N},
        "fused_median": {"fused_median_sample_ns": B * K * N},
        "fused_blend": {"fused_blend_sample_ns": B * K * N},
        "fused_project": {"fused_project_term_ns": B * K * E * C * (-(-O2 // lanes) * lanes)},
    }
    return functools.partial(dz.blend_project, *args), items


PACK_MODES = MODES


def _pack_fit(K):
    fit = pn_fit(*PACK_THETA, modes=(PACK_MODES * 2)[:K] if K else PACK_MODES[:1])
    if K == 0:
        fit = dict(
            fit, mode_coefs=fit["mode_coefs"][:0], l=fit["l"][:0], m=fit["m"][:0], weight_index=fit["weight_index"][:0]
        )
    return [fit[k] for k in ("breaks", "tau_coefs", "J_coefs", "mode_coefs", "l", "m", "weight_index")]


def _pack(dz, K=8, n_x=6000, n_per_orbit=256, orbits=30):
    """build_extension_pack on the pack part's fit with K modes, its knot count n from a first call, and
    the counts of its three labelled loops: a knot of the time map; a knot of the content and each of its
    K modes; a knot of each of the 2 K + 1 spline sweeps (phi(t), each mode's real and imaginary part)."""
    args = _pack_fit(K) + [*PACK_THETA, f_low_for_orbits(orbits, *PACK_THETA)]
    options = dict(n_x=n_x, n_per_orbit=n_per_orbit)
    n = len(dz.build_extension_pack(*args, **options)["t_knots"])
    items = {
        "pack_time_map": {"pack_time_map_knot_ns": n},
        "pack_mode_content": {"pack_mode_content_knot_ns": n, "pack_mode_content_mode_ns": n * K},
        "pack_mode_splines": {"pack_mode_splines_knot_ns": n * (2 * K + 1)},
    }
    return functools.partial(dz.build_extension_pack, *args, **options), items


def _pack_batch(dz, K=8, n_x=6000, n_per_orbit=256, orbits=30):
    """build_extension_pack_batch of one such row; its knot count n from a first call; the counts of its
    two launches: the rows' (the grid's points, the knots forecast before the launch and each of their K
    modes: the launcher's own forecast, a CodeCount) and the compaction's values (each knot twice, 4 (K +
    1) spline columns of n - 1 knots)."""
    fit = _pack_fit(K)
    args = [fit[0], *(a[None] for a in fit[1:4]), *fit[4:], np.array([PACK_THETA])]
    args.append(np.array([f_low_for_orbits(orbits, *PACK_THETA)]))
    options = dict(n_x=n_x, n_per_orbit=n_per_orbit)
    n = int(dz.build_extension_pack_batch(*args, **options)["offsets"][-1])
    items = {
        "pack_batch_rows": {
            "pack_batch_rows_point_ns": n_x,
            "pack_batch_rows_knot_ns": harness.CodeCount(),
            "pack_batch_rows_mode_ns": harness.CodeCount(K),
        },
        "pack_batch_compact": {"pack_batch_compact_value_ns": 4 * (K + 1) * (n - 1) + 2 * n},
    }
    return functools.partial(dz.build_extension_pack_batch, *args, **options), items


def _estimate(constant, sizes, build, launch, size_name, **fixed):
    """The Estimate of `constant`, a term of the launch labelled `launch`: build(dz, size_name=size,
    **fixed) -> (call, {launch: counts}) at each of the two sizes."""

    def make(dz, size):
        call, items = build(dz, **fixed, **{size_name: size})
        return call, items[launch]

    return harness.Estimate(constant, make, sizes, launch)


LAUNCH_ESTIMATES = [
    harness.Estimate("pn4_weights_grid_sample_ns", _weights_grid, (65536, 262144), "pn4_weights_grid"),
    harness.Estimate("pn4_weights_batch_sample_ns", _weight_rows("pn4_weights_batch"), (16, 64), "pn4_weights_batch"),
    harness.Estimate("pn4_dmode_batch_sample_ns", _weight_rows("pn4_dmode_batch"), (8, 32), "pn4_dmode_batch"),
    harness.Estimate("dc_grid_batch_sample_ns", _dc, (8, 32), "dc_grid_batch"),
    harness.Estimate("dc_grid_batch_mode_ns", _dc_modes, (2, 8), "dc_grid_batch"),
    _estimate("median_h2_mag_sample_ns", (16, 64), _median, "median_h2_mag", "B"),
    _estimate("median_h2_select_sample_ns", (1, 8), _median, "median_h2_select", "K", B=64),
    _estimate("fused_pieces_weights_sample_ns", (16, 64), _blend, "fused_pieces_weights", "B", K=0),
    _estimate("fused_median_sample_ns", (2, 8), _blend, "fused_median", "K", B=16),
    _estimate("fused_blend_sample_ns", (2, 8), _blend, "fused_blend", "K", B=16, ratio=False),
    _estimate("fused_project_term_ns", (8, 64), _blend, "fused_project", "O2", B=32, K=8, ratio=False),
    _estimate("pack_time_map_knot_ns", (256, 2048), _pack, "pack_time_map", "n_per_orbit", K=0, n_x=64, orbits=100),
    _estimate(
        "pack_mode_content_knot_ns", (256, 2048), _pack, "pack_mode_content", "n_per_orbit", K=0, n_x=64, orbits=100
    ),
    _estimate("pack_mode_content_mode_ns", (1, 8), _pack, "pack_mode_content", "K", n_x=64, orbits=100),
    _estimate("pack_mode_splines_knot_ns", (1, 8), _pack, "pack_mode_splines", "K", n_x=64, orbits=100),
    _estimate("pack_batch_rows_point_ns", (1000, 16000), _pack_batch, "pack_batch_rows", "n_x", K=0),
    _estimate(
        "pack_batch_rows_knot_ns", (256, 2048), _pack_batch, "pack_batch_rows", "n_per_orbit", K=0, n_x=64, orbits=100
    ),
    _estimate("pack_batch_rows_mode_ns", (1, 8), _pack_batch, "pack_batch_rows", "K", n_x=64, orbits=100),
    _estimate(
        "pack_batch_compact_value_ns",
        (1, 8),
        _pack_batch,
        "pack_batch_compact",
        "K",
        n_x=64,
        orbits=100,
        n_per_orbit=512,
    ),
]


def report(runs, only):
    harness.report_cases(PARTS)(runs, [p for p in only if p != "pack_batch"])
    if "pack_batch" in only:
        report_pack_batch(runs)
    ref = harness.reference_scaling(runs[1], runs[8])
    print(
        f"Scaling goal: at least {SCALING_GOAL:.0%} of the reference loop's 1->8 speed-up, {SCALING_GOAL * ref:.2f}x."
    )


if __name__ == "__main__":
    harness.main(__doc__, PARTS, report)
