"""A tour of the individual kernels: each subsystem's functions on synthetic inputs, with a short
summary of what they return and their times (the median of five calls after a warm-up).

    tools/sid run tools/demo --kernels

The whole chain, from theta to (hp, hc), is the main job: examples/demo.py."""

import time
from collections import Counter

import numpy as np

from examples import model
from redivazidaduv import dizevezaze as dz


def best_of(fn, repeats=5):
    fn()  # warm the workspace
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return 1e3 * float(np.median(times))


def synthetic_fits(B, P, E, O, rng):
    """Smooth amplitude pieces plus a time map in piece 0: tau(phi) = phi + small wiggle."""
    breaks = np.linspace(0.0, 200.0, E + 1)
    decay = 0.5 ** np.arange(O)
    coefs = (rng.normal(size=(B, P, E, O)) + 1j * rng.normal(size=(B, P, E, O))) * decay
    half = 0.5 * np.diff(breaks)
    mid = breaks[:-1] + half
    coefs[:, 0] = 0.0
    rate = 1.0 + 0.01 * rng.normal(size=(B, 1))  # a continuous, increasing time map per row
    coefs[:, 0, :, 0] = mid * rate
    coefs[:, 0, :, 1] = half * rate
    return breaks, coefs


def synthetic_gradient_model(thetas, P, E, O, rng, groups=3, n_train=60):
    """theta_contract_grad's arguments for a synthetic GPR model of pieces 1 .. P-1 (piece 0, the time
    map, is left out: its gradient coefficients read zero).  Kernel coordinates and trend are the
    synthetic model's (examples/model.py); the blocks are random, one group per third of the pieces."""
    u, jac = model.symmetric_coordinates(thetas)
    value, du = model.chebyshev_basis(u, derivative=True)
    dtheta = np.einsum("bta,bac->bct", du, jac)
    nt = value.shape[1]
    trend = np.concatenate([value[:, None], dtheta], axis=1)[:, None].repeat(groups, axis=1)
    pieces = np.array_split(np.arange(1, P, dtype=np.int32), groups)
    EO = E * O
    decay = 0.5 ** (np.arange(8 * EO) % O) * 1e-2  # the columns' order o, padding included
    npad = [-(-len(p) * EO // 8) * 8 for p in pieces]
    sizes = [(nt + n_train) * n for n in npad]
    planes = [
        np.concatenate([(rng.normal(size=(nt + n_train, n)) * decay[:n]).ravel() for n in npad]) for _ in range(2)
    ]
    return dict(
        kernel_coordinates=u,
        coordinate_jacobian=jac,
        trend_rows=trend,
        training_coordinates=np.column_stack(
            [rng.uniform(0.0, 1.1, n_train), rng.uniform(-0.8, 0.8, n_train), rng.uniform(-0.8, 0.8, n_train)]
        ),
        group_parity_sign=np.resize([1.0, -1.0], groups),
        group_length_scale=rng.uniform(0.4, 0.9, size=(groups, 3)),
        group_term_count=np.full(groups, nt, np.int32),
        group_column_count=np.array([len(p) * EO for p in pieces], np.int32),
        group_padded_column_count=np.array(npad, np.int32),
        group_piece_offset=np.concatenate([[0], np.cumsum([len(p) for p in pieces])]).astype(np.int32),
        group_piece_index=np.concatenate(pieces),
        group_block_offset=np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64),
        coefficient_blocks_real=planes[0],
        coefficient_blocks_imag=planes[1],
        n_pieces=P,
        n_elements=E,
        n_order=O,
    )


def synthetic_gpr(P, E, O, rng, n_train=64, degree=3):
    """A GPR model over pieces 1..P-1: odd pieces in default coordinates, even ones in symmetric
    coordinates, one block of weights per group and one variance key shared by every piece."""
    ls = np.full(3, 0.6)
    g = dz.GPRContraction(P, E, O, degree)
    g.set_default_coords(np.array([[0.0, np.log(8.0)], [-0.8, 0.8], [-0.8, 0.8]]))
    g.set_sym_coords(np.log(8.0), -0.8, 0.8, 0.8, True)
    decay = np.tile(0.5 ** np.arange(O), E)
    terms = np.array([(a, b, c) for a in range(degree + 1) for b in range(2) for c in range(2)], np.int32)
    for scheme, first in ((0, 1), (1, 2)):
        gidx = np.arange(first, P, 2, dtype=np.int32)
        width = len(gidx) * E * O
        T = (rng.normal(size=(len(terms), width)) + 1j * rng.normal(size=(len(terms), width))) * np.tile(
            decay, len(gidx)
        )
        gid = g.add_group(scheme, 0, gidx, rng.uniform(-1, 1, (n_train, 3)), T, terms)
        A = (rng.normal(size=(n_train, width)) + 1j * rng.normal(size=(n_train, width))) * 1e-2
        g.add_block(gid, ls, np.arange(len(gidx), dtype=np.int32), A)
    U = rng.uniform(-1, 1, (n_train, 3))
    K = model.kernel(U, U, ls) + 1e-3 * np.eye(n_train)
    g.add_var_key(0, ls, 1e-6, 0, np.linalg.inv(K), U)
    g.set_var(np.zeros(P, np.int32), np.full(P, 1e-2))
    return g


def grid_layout(breaks, coefs, m, rng, N):
    """A batch's time grid laid out by the glue kernels: start times from f_min, the shared grid's
    bounds, the in-span packing plan, the fits evaluated at the packed times and scattered back."""
    B, P, E, _ = coefs.shape
    half = 0.5 * np.diff(breaks)
    mid = breaks[:-1] + half
    # Stencil: four nodes per element, with the weights of T_0 and T_1 at each node.
    S = 4 * E
    nodes = breaks[0] + (np.arange(S) + 0.5) * (breaks[-1] - breaks[0]) / S
    kidx = np.minimum(np.searchsorted(breaks, nodes, side="right") - 1, E - 1).astype(np.int32)
    V = np.column_stack([np.ones(S), (nodes - mid[kidx]) / half[kidx]])
    C_tau = np.ascontiguousarray(coefs[:, 0, :, :2].real)  # the time map tau(phi) of piece 0
    x0 = rng.uniform(0.02, 0.03, B)  # x(phi) = x0 + 4e-4 phi
    C_x = np.stack([x0[:, None] + 4e-4 * mid, np.broadcast_to(4e-4 * half, (B, E))], axis=-1)
    f_min = (x0 + 4e-4 * rng.uniform(5.0, 40.0, B)) ** 1.5 / np.pi
    f_min[::16] = 0.9 * x0[::16] ** 1.5 / np.pi  # below the stencil's reach: flagged, not raised
    msec, tc = rng.uniform(0.9, 1.1, B), rng.normal(0.0, 5.0, B)
    mr_lo, mr_hi, b0 = 170.0, 180.0, 175.0
    ev = dz.BatchEvaluator64(breaks, m, 1.0)
    ev.set_coefficients(coefs)

    starts, _, low_flag = dz.fmin_starts64(C_tau, C_x, kidx, V, f_min)
    t_lo, t_hi, bad_lo, bad_hi = dz.grid_bounds64(starts, msec, tc, mr_hi, -20.0, 220.0, True)
    t_geo = (np.linspace(t_lo, t_hi, N)[None, :] - tc[:, None]) / msec[:, None]  # each row on its tau scale
    tg_pack, t_eval, tail, n0, n1, i0 = dz.span_pack64(t_geo, starts, mr_lo, mr_hi, b0, 1e-9)
    values, _ = ev.evaluate_time(t_eval, 0)
    h = dz.scatterc64(values, n0, n1, N)
    J = tg_pack.shape[1]
    print(
        f"\ntime grid of the batch: t in [{t_lo:.3f}, {t_hi:.3f}], N={N}; packed J={J} ({J / N:.0%}), "
        f"blend start i0={i0}, tail {tail.shape}; scattered back {h.shape} {h.dtype}"
    )
    print(
        f"  rows below the stencil's reach (flagged): {np.flatnonzero(low_flag).tolist()}; "
        f"first rows outside [t_first, t_last]: {bad_lo}, {bad_hi}"
    )
    rows = [
        ("fmin_starts64", lambda: dz.fmin_starts64(C_tau, C_x, kidx, V, f_min)),
        ("grid_bounds64", lambda: dz.grid_bounds64(starts, msec, tc, mr_hi, -20.0, 220.0, True)),
        ("span_pack64", lambda: dz.span_pack64(t_geo, starts, mr_lo, mr_hi, b0, 1e-9)),
        ("evaluate_time at t_eval", lambda: ev.evaluate_time(t_eval, 0)),
        ("scatterc64", lambda: dz.scatterc64(values, n0, n1, N)),
    ]
    for label, fn in rows:
        print(f"  {label:26s} {best_of(fn):8.3f} ms")


def harmonics(breaks, coefs, m, rng, N):
    """The angular factors of a batch of directions, spheroidal rewind rates and mixing from synthetic
    remnant tables fed to an evaluator, and a merger-ringdown blend of its output."""
    B, P = coefs.shape[:2]
    modes = [(2, 2), (2, -2), (2, 1), (2, -1), (3, 3), (3, -3), (3, 2), (3, -2), (4, 4), (4, -4)]
    ells, emms = (np.array(col, np.int32) for col in zip(*modes))
    inclination, azimuth = rng.uniform(0.0, np.pi, B), rng.uniform(0.0, 2 * np.pi, B)
    Y = dz.swsh_weights64(ells, emms, inclination, azimuth)
    print(
        f"\nharmonic weights -2Y_lm for {B} directions x {len(modes)} modes: {Y.shape} {Y.dtype}; "
        f"|-2Y_22| in [{np.abs(Y[:, 0]).min():.3f}, {np.abs(Y[:, 0]).max():.3f}]"
    )

    # Remnant tables on a spin grid: a rate per piece, and blocks mixing up to four pieces.
    G = 40
    chi_grid = np.linspace(-0.99, 0.99, G)
    wtab = 0.02 * (1.0 + np.arange(P)[:, None]) * (1.0 + 0.3 * chi_grid)
    is_mode = np.ones(P, np.int32)
    blocks = np.array([[0, 1, 2, 3], [4, 5, -1, -1], [6, 7, -1, -1], [8, -1, -1, -1]], np.int32)
    kvalid = (blocks >= 0).sum(axis=1).astype(np.int32)
    nblk, nl = blocks.shape
    ctab_re = np.broadcast_to(np.eye(nl)[None, :, :, None], (nblk, nl, nl, G)) * (1.0 - 0.01 * chi_grid**2)
    ctab_re = ctab_re + 0.02 * rng.normal(size=(nblk, nl, nl, G)) * (1 - np.eye(nl))[None, :, :, None]
    ctab_im = 0.01 * rng.normal(size=(nblk, nl, nl, G))
    chi_f, M_f = rng.uniform(0.3, 0.9, B), rng.uniform(0.93, 0.97, B)
    extras = (chi_grid, wtab, is_mode, ctab_re, ctab_im, kvalid, chi_f, M_f, 1.0)
    rates, mixing = dz.swsph_extras64(*extras)
    ev = dz.BatchEvaluator64(breaks, m, 1.0)
    ev.set_coefficients(coefs)
    ev.set_rewind_rates(rates)
    ev.set_mixing(mixing, blocks)
    phi = np.linspace(breaks[0], breaks[-1], N)
    values = ev.evaluate(phi)
    print(
        f"spheroidal extras: rates {rates.shape} in [{rates.min():.4f}, {rates.max():.4f}], mixing {mixing.shape} "
        f"(widths {kvalid.tolist()}); evaluated with rewind and mixing -> {values.shape}"
    )

    # A decaying ringdown joined over the last quarter of every row by a cosine ramp.
    ringdown = values[:, :, -1:] * np.exp(-np.linspace(0.0, 8.0, N))
    x = np.clip((np.arange(N) - 0.75 * N) / (0.25 * N), 0.0, 1.0)
    w = (0.5 - 0.5 * np.cos(np.pi * x))[None, :]
    blended = dz.mr_blend64(values, ringdown, w)
    h32, r32 = values.astype(np.complex64), ringdown.astype(np.complex64)
    print(f"merger-ringdown blend: {blended.shape} {blended.dtype}; mr_blend32 also returns complex128")
    rows = [
        ("swsh_weights64", lambda: dz.swsh_weights64(ells, emms, inclination, azimuth)),
        ("swsph_extras64", lambda: dz.swsph_extras64(*extras)),
        ("swsph_extras32", lambda: dz.swsph_extras32(*extras)),
        ("evaluate (rewind, mixing)", lambda: ev.evaluate(phi)),
        ("mr_blend64", lambda: dz.mr_blend64(values, ringdown, w)),
        ("mr_blend32", lambda: dz.mr_blend32(h32, r32, w)),
    ]
    for label, fn in rows:
        print(f"  {label:26s} {best_of(fn):8.3f} ms")


def f_low_below(arm, orbits):
    """The f_low of the arm `orbits` orbits below the fits' first phase."""
    return float(np.interp(-2 * np.pi * orbits, arm.phase, arm.x)) ** 1.5 / np.pi


def extension_packs(thetas):
    """Extension packs for a few rows: their fits are the 4PN arm itself, so the join is seamless."""
    E, O = 8, 12
    print(f"\nextension packs of fits of the 4PN arm (E={E}, O={O}, K={len(model.MODES)}, n_x=6000, n_per_orbit=256):")
    ell, emm, slot = model.mode_tables()
    for q, chi1z, chi2z in thetas[:4]:
        q, chi1z, chi2z = float(q), float(chi1z), float(chi2z)
        arm = model.pn_arm((q, chi1z, chi2z), x_lo=0.012, n=20001)
        fit = model.arm_fit(arm, E, O)
        args = (model.inspiral_breaks(E), fit[model.TAU], fit[model.JPC], fit[model.N_FIXED :], ell, emm, slot)
        for orbits in (30, 100):
            f_low = f_low_below(arm, orbits)
            pack = dz.build_extension_pack(*args, q, chi1z, chi2z, f_low)
            rep = pack["report"]
            ms = best_of(lambda: dz.build_extension_pack(*args, q, chi1z, chi2z, f_low), repeats=3)
            R = rep["modes"]["22"]["R_edge"]
            print(
                f"  q={q:.2f} chi=({chi1z:+.2f}, {chi2z:+.2f}) f_low={f_low:.5f}: {pack['t_knots'].size:6d} knots, "
                f"{rep['orbits_added']:6.2f} orbits added, R_edge(2,2) = {R[0]:.9f}{R[1]:+.1e}i, {ms:6.2f} ms"
            )
    print(f"  f_low above the fit's start: {dz.build_extension_pack(*args, q, chi1z, chi2z, 0.01)}")


def extension_pack_batch(thetas, B=16, J=4096):
    """The packs of a batch in one call (every fifth row starting inside the model's reach, so
    declined), then the engaged rows' mode strains from the ragged pack."""
    E, O = 8, 12
    fits, f_low = [], []
    for b, theta in enumerate(thetas[:B]):
        arm = model.pn_arm(theta, x_lo=0.012, n=20001)
        orbits = 20.0 + 40.0 * b / B
        fits.append(model.arm_fit(arm, E, O))
        f_low.append(0.01 if b % 5 == 3 else f_low_below(arm, orbits))
    tau, J_fit = (np.stack([f[i] for f in fits]) for i in (model.TAU, model.JPC))
    modes = np.stack([f[model.N_FIXED :] for f in fits])
    ell, emm, slots = model.mode_tables()
    breaks = model.inspiral_breaks(E)
    args = (breaks, tau, J_fit, modes, ell, emm, slots, np.ascontiguousarray(thetas[:B]), np.array(f_low))
    pack = dz.build_extension_pack_batch(*args)
    ms = best_of(lambda: dz.build_extension_pack_batch(*args), repeats=3)
    engaged = pack["engaged"]
    print(
        f"\nextension packs of {B} rows in one call (20-60 orbits added): {int(engaged.sum())} engaged, "
        f"{pack['t_knots'].size} knots in all, {ms:.2f} ms"
    )
    # The synthesis takes the engaged rows only: the declined rows' offset entries are dropped.
    keep = np.r_[0, 1 + np.flatnonzero(engaged)]
    offsets, coffsets = pack["offsets"][keep], pack["coffsets"][keep]
    t = np.stack([np.linspace(pack["t_knots"][o], pack["t_knots"][o1 - 1], J) for o, o1 in zip(offsets, offsets[1:])])
    hybrid = (pack["t_knots"], offsets, pack["phi_c"], coffsets, pack["phi_knots"], pack["mode_c"], emm, 1.0, t)
    strain = dz.evaluate_hybrid_batch(*hybrid)
    print(
        f"  evaluate_hybrid_batch of the engaged rows -> {strain.shape} {strain.dtype}, "
        f"{best_of(lambda: dz.evaluate_hybrid_batch(*hybrid)):.2f} ms"
    )


def ringdown_tail(t, K, rng):
    """(B, K, len(t)) damped sinusoids peaking at t = 0.75, one frequency and damping per mode."""
    omega = rng.uniform(60.0, 120.0, K)[None, :, None]
    damping = rng.uniform(0.02, 0.05, K)[None, :, None]
    s = np.maximum(t[:, None, :] - 0.75, 0.0)
    return 3.0 * np.exp(-s / damping) * np.exp(-1j * omega * s)


def imr_and_projection(values, breaks, coefs, phi, rng):
    """Joins four modes of `values` to a ringdown tail, then projects one mode back onto its coefficients."""
    B, P, N = values.shape
    K = 4
    t = np.broadcast_to(np.linspace(0.0, 1.0, N), (B, N)).copy()  # each row's sample times
    i0 = 3 * N // 4
    h_mr = ringdown_tail(t[:, i0:], K, rng)
    wp = rng.normal(size=(B, K)) + 1j * rng.normal(size=(B, K))
    hp, hc = dz.assemble_imr64(
        values, np.array([1, 2, 3, 4], np.int32), h_mr, np.arange(K, dtype=np.int32), i0, t,
        np.zeros(B), np.full(B, 0.02), np.full(B, 0.9), 1.0, 0.72, 0.85, wp, np.conj(wp[:, ::-1]),
    )  # fmt: skip
    live = slice(int(0.02 * N) + 1, N)
    print(
        f"\nassemble_imr64: {K} modes joined to a ringdown tail from sample {i0} (blend 0.72..0.85) -> hp, hc "
        f"{hp.shape}; rms hp {np.sqrt(np.mean(hp[:, live] ** 2)):.3g}, hc {np.sqrt(np.mean(hc[:, live] ** 2)):.3g}, "
        f"zero before t_start: {not hp[:, : int(0.02 * N)].any()}"
    )

    # Piece 8 has m = 0: its samples are the plain series, so projecting them gives its coefficients back.
    E, O = coefs.shape[2], coefs.shape[3]
    C = O
    grid = np.interp(model.element_nodes(breaks, C).ravel(), phi, np.arange(N))
    i0s = np.minimum(np.floor(grid), N - 2).astype(np.int64)
    p2s = model.chebyshev_fit(np.eye(C), C).T  # node values -> Chebyshev coefficients: (O, C)
    back = dz.project_phi(values[:, 8:9], i0s, grid - i0s, p2s)
    err = np.max(np.abs(back[:, 0] - coefs[:, 8])) / np.max(np.abs(coefs[:, 8]))
    print(
        f"project_phi: piece 8 sampled at N={N} -> (B, 1, E, O) = {back.shape}; round trip through linear "
        f"interpolation at {E}x{C} Chebyshev nodes: max error {err:.2e} of the largest coefficient"
    )


def print_launches(log):
    launches = Counter(name for kind, name, *_ in log["events"] if kind == "launch")
    print(
        f"\nresidency tracker: {log['launches']} launches, {log['fences']} fences, "
        f"{log['h2h']} host-to-host copies ({log['bytes_h2h']} bytes), {log['dropped_events']} events dropped"
    )
    for name, count in launches.most_common():
        print(f"  {count:4d} x {name}")


def pn_gradients(thetas, v_grid, rng, K=8, pieces=10):
    """The gradient side of the PN stage on the batch's v grids: dc/dtheta of K PN-weighted mode
    coefficients from synthetic pieces (odd modes blend in a second piece), and the squared median of
    each mode's PN weight with its theta-gradient."""
    B, N = v_grid.shape
    G = 4 * pieces
    vals = rng.normal(size=(B, G, N)) + 1j * rng.normal(size=(B, G, N))
    dv = v_grid[:, None, :] * rng.uniform(-0.05, 0.05, (B, 3, 1))  # v scaled by a per-row factor of theta
    k = np.arange(K)
    dIdx = (4 * k).astype(np.int32)
    rIdx = np.where(k % 2 == 1, 4 * K + 4 * (k // 2 % 2), -1).astype(np.int32)
    pnIdx = (k % 8).astype(np.int32)
    emm = np.resize(np.array([2, 1, 3, 2, 4, 3, 5, 5], np.int32), K)
    W, dW = rng.uniform(0.0, 1.0, (B, K)), rng.normal(size=(B, 3, K))
    dc = dz.dc_grid_batch(vals, v_grid, dv, thetas, dIdx, rIdx, pnIdx, emm, W, dW)
    med2, dmed2 = dz.median_h2_batch(v_grid, dv, thetas, pnIdx)
    print(
        f"\nPN gradient side ({K} modes, {G} piece slots, half the modes blended): dc_grid_batch -> {dc.shape} "
        f"{dc.dtype}; median_h2_batch -> {med2.shape}, {dmed2.shape}"
    )
    print("  median |h_22|^2 over the rows in " + f"[{med2[:, 0].min():.4g}, {med2[:, 0].max():.4g}]")
    for label, fn in (
        ("dc_grid_batch", lambda: dz.dc_grid_batch(vals, v_grid, dv, thetas, dIdx, rIdx, pnIdx, emm, W, dW)),
        ("median_h2_batch", lambda: dz.median_h2_batch(v_grid, dv, thetas, pnIdx)),
    ):
        ms = best_of(fn)
        print(f"  {label:26s} {ms:8.2f} ms   {B * N / ms / 1e3:8.2f} Msamples/s")


def kernel_tour() -> None:
    print(f"dizevezaze: {dz.__doc__}")
    print(f"  source commit   {dz.build_source_commit} (dirty: {dz.build_cpp_dirty})")
    print(f"  Kokkos          {dz.kokkos_version}: {dz.kokkos_provenance}")
    print(f"  execution space {dz.execution_space()} (host: {dz.host_execution_space()})")
    names = sorted(n for n in vars(dz) if not n.startswith("__"))
    print(f"  {len(names)} names")

    rng = np.random.default_rng(7)
    B, P, E, O, N = 64, 16, 32, 12, 16384
    breaks, coefs = synthetic_fits(B, P, E, O, rng)
    m = np.resize(np.array([0, 2, -2, 1, -1, 3, -3, 4], np.int32), P)
    thetas = np.column_stack([rng.uniform(1, 8, B), rng.uniform(-0.8, 0.8, B), rng.uniform(-0.8, 0.8, B)])
    # Gradient coefficients from a synthetic GPR model: dC (B, 3, P, E, O) read as (B, 3 P, E, O).
    model = synthetic_gradient_model(thetas, P, E, O, rng)
    _, dC = dz.theta_contract_grad(**model)
    gcoefs = dC.reshape(B, 3 * P, E, O)
    contract_ms = best_of(lambda: dz.theta_contract_grad(**model))
    print(
        f"\nbatch of {B} source points, q in [{thetas[:, 0].min():.2f}, {thetas[:, 0].max():.2f}]; "
        f"fits P={P}, E={E}, O={O}; N={N} samples per row"
    )

    # Pieces 1..P-1 predicted by the GPR model straight into the tensor; piece 0 keeps the time map.
    gpr = synthetic_gpr(P, E, O, rng)
    dst = np.arange(P, dtype=np.int32)
    dst[0] = -1
    var = gpr.evaluate_batch_into(thetas, coefs, dst)
    ms = best_of(lambda: gpr.evaluate_batch_into(thetas, coefs, dst))
    print(
        f"GPR prediction of pieces 1..{P - 1}: {ms:.2f} ms for {B} points; "
        f"variance in [{var[:, 1:].min():.3g}, {var[:, 1:].max():.3g}]"
    )

    q, chi1z, chi2z = (float(a) for a in thetas[0])
    v = 0.3
    L, dL_dx, E, dE_dx, F, h = dz.pn4_probe(v, q, chi1z, chi2z)
    print(f"\n4PN series at source point 0 (q={q:.3f}, chi1z={chi1z:.3f}, chi2z={chi2z:.3f}), v={v}:")
    print(f"  L {L:.6g}   dL/dx {dL_dx:.6g}   E {E:.6g}   dE/dx {dE_dx:.6g}   F {F:.6g}")
    modes = ("(2,2)", "(2,1)", "(3,3)", "(3,2)", "(4,4)", "(4,3)", "(5,5)")
    print("  |h_lm| " + "  ".join(f"{mode} {abs(w):.4g}" for mode, w in zip(modes, h)))

    # The PN weights and their partials for the whole batch, each row on its own v grid.
    n_pn = 4096
    v_lo = rng.uniform(0.05, 0.1, (B, 1))
    v_grid = v_lo + (0.45 - v_lo) * np.linspace(0.0, 1.0, n_pn)
    weights = dz.pn4_weights_batch(v_grid, thetas)
    partials = dz.pn4_dmode_batch(v_grid, thetas)
    print(
        f"\nPN weights of the batch on per-row v grids ({n_pn} samples, v up to 0.45): pn4_weights_batch -> "
        f"{weights.shape} {weights.dtype}, pn4_dmode_batch -> {partials.shape}"
    )
    for label, fn in (
        ("pn4_weights_batch", lambda: dz.pn4_weights_batch(v_grid, thetas)),
        ("pn4_dmode_batch", lambda: dz.pn4_dmode_batch(v_grid, thetas)),
    ):
        ms = best_of(fn)
        print(f"  {label:26s} {ms:8.2f} ms   {B * n_pn / ms / 1e3:8.2f} Msamples/s")
    pn_gradients(thetas, v_grid, rng)

    extension_packs(thetas)
    extension_pack_batch(thetas)

    for name, cls, real, cplx in (
        ("float64", dz.BatchEvaluator64, np.float64, np.complex128),
        ("float32", dz.BatchEvaluator32, np.float32, np.complex64),
    ):
        ev = cls(breaks.astype(real), m, 1.0)
        ev.set_coefficients(coefs.astype(cplx))
        ev.set_gradient_coefficients(gcoefs.astype(cplx))
        phi = np.linspace(breaks[0], breaks[-1], N).astype(real)
        t = np.linspace(-10.0, 210.0, N).astype(real)
        values = ev.evaluate(phi)
        tv, tphi = ev.evaluate_time(t, 0)
        gv, grads = ev.evaluate_grad(phi)
        print(
            f"\n{name}: evaluate -> {values.shape} {values.dtype}; evaluate_time -> {tv.shape}, phases "
            f"{tphi.shape}; evaluate_grad -> {grads.shape}"
        )
        rows = [
            ("evaluate", lambda: ev.evaluate(phi)),
            ("evaluate_time", lambda: ev.evaluate_time(t, 0)),
            ("evaluate_grad (D=3)", lambda: ev.evaluate_grad(phi)),
            ("evaluate_time_grad (D=3)", lambda: ev.evaluate_time_grad(t, 0)),
        ]
        for label, fn in rows:
            ms = best_of(fn)
            print(f"  {label:26s} {ms:8.2f} ms   {B * N / ms / 1e3:8.2f} Msamples/s")
        print(f"  {'theta_contract_grad':26s} {contract_ms:8.2f} ms   (the gradient coefficients above, C and dC)")
        print(
            f"  tau non-converged: {ev.tau_nonconverged_count()}, workspace {ev.workspace_bytes() / 2**20:.1f} MiB, "
            f"grows {ev.workspace_grows()}"
        )
        if name == "float64":
            dz.residency_begin()
            imr_and_projection(ev.evaluate(phi), breaks, coefs, phi, rng)
            ev.evaluate_time(t, 0)
            print(f"  tau non-converged after one more evaluate_time: {ev.tau_nonconverged_count()}")
            print_launches(dz.residency_end())

    grid_layout(breaks, coefs, m, rng, N)
    harmonics(breaks, coefs, m, rng, N)
    hybrid_demo(rng)
    gpr_maps_and_anchor(thetas, rng)
    blend_stage(thetas, rng)
    merger_ringdown(rng)


def gpr_maps_and_anchor(thetas, rng) -> None:
    """A synthetic spheroidal scalar map with its gradient for the batch, and one anchor contraction."""
    B, nt, n_train, degree = len(thetas), 30, 500, 7
    rows = np.column_stack([np.log(thetas[:, 0]), thetas[:, 1], thetas[:, 2]])  # log q in column 0
    model = (
        rng.integers(0, degree + 1, (nt, 3)).astype(np.int32),
        rng.normal(size=nt),
        rng.normal(size=n_train),
        rng.uniform(-1, 1, (n_train, 3)),
        np.array([0.5, 0.6, 0.7]),
        1.5,
        -0.8,
        0.8,
        0.8,
        degree,
    )
    y = dz.swsph_scalar_map(rows, *model)
    grad = dz.swsph_scalar_map_grad(rows, *model)
    print(
        f"\nscalar map: {B} rows, {nt} trend terms, {n_train} training points; value range "
        f"[{y.min():.3f}, {y.max():.3f}], gradient column 0 equals the map: {np.array_equal(grad[:, 0], y)}"
    )
    for label, fn in (
        ("swsph_scalar_map", lambda: dz.swsph_scalar_map(rows, *model)),
        ("swsph_scalar_map_grad", lambda: dz.swsph_scalar_map_grad(rows, *model)),
    ):
        print(f"  {label:26s} {best_of(fn):8.3f} ms")

    n_rows, n_trend, n_kern, n_cols = 64, 20, 280, 2048
    a_rows, krows = rng.normal(size=(n_rows, n_trend)), rng.normal(size=(n_rows, n_kern))
    trend = rng.normal(size=(n_trend, n_cols)) + 1j * rng.normal(size=(n_trend, n_cols))
    alpha = rng.normal(size=(n_kern, n_cols)) + 1j * rng.normal(size=(n_kern, n_cols))
    out = dz.anchor_contract64(a_rows, trend, krows, alpha)
    ref = a_rows @ trend + krows @ alpha
    err = float(np.abs(out - ref).max() / np.abs(ref).max())
    print(
        f"anchor contraction ({n_rows}, {n_cols}) from {n_trend} trend and {n_kern} kernel terms: relative "
        f"difference to matmul {err:.1e} ({'ok' if err < 1e-12 else 'TOO LARGE'}), "
        f"{best_of(lambda: dz.anchor_contract64(a_rows, trend, krows, alpha)):.2f} ms"
    )


def synthetic_ragged_pack(counts, K, rng):
    """Extension packs of a batch laid end to end as the pack builder lays them; a count of 0 is a
    declined row.  Each row's time map is the cubic Hermite interpolant through its knots."""
    t_knots, phi_knots, phi_c, mode_c = [], [], [], []
    for n in (n for n in counts if n):
        tk = rng.uniform(-3000.0, -2000.0) + np.cumsum(np.r_[0.0, rng.uniform(5.0, 15.0, n - 1)])
        pk = np.linspace(0.0, 0.05 * (tk[-1] - tk[0]), n)
        h = np.diff(tk)
        delta = np.diff(pk) / h
        slope = np.r_[delta[0], (delta[:-1] + delta[1:]) / 2, delta[-1]]
        d0, d1 = slope[:-1], slope[1:]
        phi_c.append(np.stack([(d0 + d1 - 2 * delta) / h**2, (3 * delta - 2 * d0 - d1) / h, d0, pk[:-1]]))
        amp = rng.normal(size=(K, 4, n - 1)) + 1j * rng.normal(size=(K, 4, n - 1))
        amp[:, :3] *= np.array([1e-3, 1e-2, 1e-1])[:, None]
        t_knots.append(tk)
        phi_knots.append(pk)
        mode_c.append(amp)
    n_b = np.array(counts, np.int64)
    return {
        "offsets": np.r_[0, np.cumsum(n_b)].astype(np.int64),
        "coffsets": np.r_[0, np.cumsum(np.maximum(n_b, 1) - 1)].astype(np.int64),
        "t_knots": np.concatenate(t_knots),
        "phi_knots": np.concatenate(phi_knots),
        "phi_c": np.concatenate(phi_c, axis=1),
        "mode_c": np.concatenate(mode_c, axis=2),
        "engaged": n_b > 0,
    }


def hybrid_demo(rng):
    """Mode strains below the model's reach: a ragged pack for the batch, a declined row dropped."""
    B, K, J = 64, 8, 16384
    m = np.array([2, -2, 1, -1, 3, -3, 4, -4], np.int32)
    counts = rng.integers(150, 251, B)
    counts[5] = 0  # this row's f_low lies inside the model's reach: no pack
    pack = synthetic_ragged_pack(counts, K, rng)
    keep = pack["engaged"]
    # The caller drops the declined row: its entries of offsets and coffsets, and its time row.
    entries = np.r_[0, 1 + np.flatnonzero(keep)]
    offsets, coffsets = pack["offsets"][entries], pack["coffsets"][entries]
    starts = pack["t_knots"][offsets[:-1]]
    t = starts[:, None] - 200.0 + np.linspace(0.0, 2000.0, J)
    args = (pack["t_knots"], offsets, pack["phi_c"], coffsets, pack["phi_knots"], pack["mode_c"], m, 1.0, t)
    strain = dz.evaluate_hybrid_batch(*args)
    print(
        f"\nhybrid synthesis: {B} rows, {int(keep.sum())} engaged; ragged pack of {len(pack['t_knots'])} knots, "
        f"{pack['phi_c'].shape[1]} columns; evaluate_hybrid_batch -> {strain.shape} {strain.dtype}"
    )
    row_args = {}
    for b in (0, len(t) - 1):
        o, o1, c, c1 = offsets[b], offsets[b + 1], coffsets[b], coffsets[b + 1]
        row_args[b] = (
            np.ascontiguousarray(pack["t_knots"][o:o1]),
            np.ascontiguousarray(pack["phi_c"][:, c:c1]),
            np.ascontiguousarray(pack["phi_knots"][o:o1]),
            np.ascontiguousarray(pack["mode_c"][:, :, c:c1]),
            m,
            1.0,
            t[b],
        )
        row, phi = dz.evaluate_hybrid(*row_args[b])
        same = row.tobytes() == strain[b].tobytes()
        print(f"  row {b}: evaluate_hybrid -> {row.shape}, Phi {phi.shape}; bitwise the batch row: {same}")
        if not same:
            raise SystemExit("a batch row differs from the per-row call")
    for label, fn, samples in (
        ("evaluate_hybrid_batch", lambda: dz.evaluate_hybrid_batch(*args), len(t) * J),
        ("evaluate_hybrid (one row)", lambda: dz.evaluate_hybrid(*row_args[0]), J),
    ):
        ms = best_of(fn)
        print(f"  {label:26s} {ms:8.2f} ms   {samples / ms / 1e3:8.2f} Msamples/s ({K} modes)")


def blend_stage(thetas, rng, R=18, E=32, O=25, N=4096, C=32, O2=25):
    """The fused coefficient stage on raw pieces: piece 0 is tau(phi), piece 1 the PN parameter x,
    eight modes with their direct pieces 2..9, six of them with a ratio piece 10..15."""
    B = len(thetas)
    breaks = np.linspace(0.0, 200.0, E + 1)
    phi = np.linspace(breaks[0], breaks[-1], N)
    Craw = (rng.normal(size=(B, R, E, O)) + 1j * rng.normal(size=(B, R, E, O))) * 0.5 ** np.arange(O)
    half = 0.5 * np.diff(breaks)
    Craw[:, :2] = 0.0
    Craw[:, 0, :, 0], Craw[:, 0, :, 1] = breaks[:-1] + half, half
    Craw[:, 1, :, 0] = np.linspace(0.01, 0.2, E)
    nodes = 0.5 * (1 - np.cos(np.pi * (np.arange(C) + 0.5) / C))
    at = (breaks[:-1, None] + nodes * np.diff(breaks)[:, None]).ravel()
    i0 = np.clip(np.searchsorted(phi, at, side="right") - 1, 0, N - 2)
    stw = (at - phi[i0]) / (phi[i0 + 1] - phi[i0])
    dIdx = np.arange(2, 10, dtype=np.int32)
    rIdx = np.array([10, 11, 12, -1, 13, 14, -1, 15], np.int32)
    wIdx = np.arange(8, dtype=np.int32)
    emm = np.array([2, 1, 3, 2, 4, 3, 5, 5], np.int32)
    K = len(dIdx)
    vD, pvR, calR = rng.uniform(0.5, 2.0, (B, K)), rng.uniform(0.5, 2.0, (B, K)), rng.uniform(0.5, 2.0, K)
    p2s = rng.normal(size=(O2, C)) / C
    args = (breaks, Craw, phi, 0, 1, dIdx, rIdx, wIdx, emm, thetas, vD, pvR, calR, i0.astype(np.int64), stw, p2s)
    coefs, tau, timings = dz.blend_project(*args, timing=True)
    print(
        f"\nblend_project: {B} rows of {R} raw pieces (E={E}, O={O}) on N={N} phi samples -> coefs {coefs.shape}, "
        f"tau {tau.shape}, tau increasing in every row: {bool(np.all(np.diff(tau, axis=1) > 0))}"
    )
    print(
        "  timing: "
        + ", ".join(f"{k} {v * 1e3:.3f} ms" if "bytes" not in k else f"{k} {v:g}" for k, v in timings.items())
    )
    print(f"  {'blend_project (whole call)':26s} {best_of(lambda: dz.blend_project(*args)):8.2f} ms")


def merger_ringdown(rng, B=16, P=6, E=16, O=8, N=8192, Nw=2048):
    """Synthetic ring and plunge fits through swsph_extras64, mr_segment_grad (with dh/dt) and imr_join_grad:
    the last Nw samples of an evaluated inspiral and its theta-gradient join the merger-ringdown segment."""
    breaks, coefs = synthetic_fits(B, P, E, O, rng)
    ev = dz.BatchEvaluator64(breaks, np.zeros(P, np.int32), 1.0)
    ev.set_coefficients(coefs)
    ev.set_gradient_coefficients(0.01 * (rng.normal(size=(B, 3 * P, E, O)) + 0j))
    t = np.linspace(0.0, 200.0, N)
    h, dh, _ = ev.evaluate_time_grad(t, 0)

    blocks = np.array([[0, 1, 2], [3, 4, -1], [5, -1, -1]], np.int32)
    nblk, nl, G = *blocks.shape, 24
    extras = dict(
        chi_grid=np.linspace(-0.95, 0.95, G),
        wtab=0.5 + 0.1 * rng.normal(size=(P, G)),
        is_mode=np.ones(P, np.int32),
        ctab_re=np.eye(nl)[None, :, :, None] + 0.05 * rng.normal(size=(nblk, nl, nl, G)),
        ctab_im=0.05 * rng.normal(size=(nblk, nl, nl, G)),
        kvalid=np.array([3, 2, 1], np.int32),
        chi_f=rng.uniform(0.5, 0.8, B),
        M_f=rng.uniform(0.9, 0.97, B),
        s_rot=-1.0,
    )
    rates, mixing = dz.swsph_extras64(**extras)

    def fit(E_fit, scale):
        c = (rng.normal(size=(B, P, E_fit, O)) + 1j * rng.normal(size=(B, P, E_fit, O))) * 0.5 ** np.arange(O)
        return c, scale * (rng.normal(size=(B, 3, P, E_fit, O)) + 1j * rng.normal(size=(B, 3, P, E_fit, O)))

    start = N - Nw
    t_mr = np.broadcast_to(t[start:] - 180.0, (B, Nw)).copy()  # time from the peak
    ring, dring = fit(8, 0.01)
    plunge, dplunge = fit(8, 0.01)
    segment = (
        np.linspace(0.0, 20.0, 9),
        ring,
        dring,
        np.linspace(-30.0, 5.0, 9),
        plunge,
        dplunge,
        rates,
        0.01 * rng.normal(size=(B, 3, P)),
        blocks,
        mixing,
        0.05 * (rng.normal(size=mixing.shape) + 1j * rng.normal(size=mixing.shape)),
        0.1 * rng.normal(size=(B, 3)),
        t_mr,
        0.0,
        5.0,
    )
    h_mr, dh_mr, dh_mr_dt = dz.mr_segment_grad(*segment, want_time_derivative=True)
    ramp = np.broadcast_to(0.5 * (1 - np.cos(np.pi * np.clip((t_mr[0] + 20.0) / 10.0, 0.0, 1.0))), (B, Nw)).copy()
    join = (h_mr, dh_mr, dh_mr_dt, ramp, 0.01 * rng.normal(size=(B, 3, Nw)), 0.01 * rng.normal(size=(B, 3)), start)
    dz.imr_join_grad(h, dh, *join)
    print(
        f"\nmerger-ringdown: swsph_extras64 -> rates {rates.shape}, mixing {mixing.shape}; mr_segment_grad -> "
        f"h {h_mr.shape}, dh {dh_mr.shape}, dh/dt {dh_mr_dt.shape}; imr_join_grad over samples [{start}, {N}) "
        f"of the inspiral h {h.shape}, dh {dh.shape}; joined h finite: {bool(np.isfinite(h).all())}"
    )
    for label, fn in (
        ("evaluate_time_grad", lambda: ev.evaluate_time_grad(t, 0)),
        ("swsph_extras64", lambda: dz.swsph_extras64(**extras)),
        ("mr_segment_grad", lambda: dz.mr_segment_grad(*segment)),
        ("mr_segment_grad (dh/dt)", lambda: dz.mr_segment_grad(*segment, want_time_derivative=True)),
        ("imr_join_grad", lambda: dz.imr_join_grad(h, dh, *join)),
    ):
        print(f"  {label:26s} {best_of(fn):8.3f} ms")


if __name__ == "__main__":
    kernel_tour()
