"""Main job: a synthetic batch of element fits evaluated for a batch of source points, its time grid laid
out, the harmonic factors, spheroidal mixing and merger-ringdown blend applied, and mode strains
synthesised below the model's reach."""

import time

import numpy as np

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
    gcoefs = (rng.normal(size=(B, 3 * P, E, O)) + 1j * rng.normal(size=(B, 3 * P, E, O))) * decay * 1e-2
    return breaks, coefs, gcoefs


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
    K = np.exp(-0.5 * (((U[:, None, :] - U[None, :, :]) / ls) ** 2).sum(axis=2)) + 1e-3 * np.eye(n_train)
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


def main() -> None:
    print(f"dizevezaze: {dz.__doc__}")
    print(f"  source commit   {dz.build_source_commit} (dirty: {dz.build_cpp_dirty})")
    print(f"  Kokkos          {dz.kokkos_version}: {dz.kokkos_provenance}")
    print(f"  execution space {dz.execution_space()} (host: {dz.host_execution_space()})")
    names = sorted(n for n in vars(dz) if not n.startswith("__"))
    print(f"  {len(names)} names")

    rng = np.random.default_rng(7)
    B, P, E, O, N = 64, 16, 32, 12, 16384
    breaks, coefs, gcoefs = synthetic_fits(B, P, E, O, rng)
    m = np.resize(np.array([0, 2, -2, 1, -1, 3, -3, 4], np.int32), P)
    thetas = np.column_stack([rng.uniform(1, 8, B), rng.uniform(-0.8, 0.8, B), rng.uniform(-0.8, 0.8, B)])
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
        print(
            f"  tau non-converged: {ev.tau_nonconverged_count()}, workspace {ev.workspace_bytes() / 2**20:.1f} MiB, "
            f"grows {ev.workspace_grows()}"
        )

    grid_layout(breaks, coefs, m, rng, N)
    harmonics(breaks, coefs, m, rng, N)
    hybrid_demo(rng)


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


if __name__ == "__main__":
    main()
