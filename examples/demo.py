"""Main job: a synthetic batch of element fits evaluated for a batch of source points."""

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
    return breaks, coefs


def synthetic_gradient_model(thetas, P, E, O, rng, groups=3, n_train=60):
    """theta_contract_grad's arguments for a synthetic GPR model of pieces 1 .. P-1 (piece 0, the time
    map, is left out: its gradient coefficients read zero).  Kernel coordinates u = (log q / 2,
    chi_s, chi_a) with their Jacobian; the trend is the ten monomials of u up to degree 2."""
    q, chi1, chi2 = thetas.T
    B = len(thetas)
    u = np.column_stack([0.5 * np.log(q), 0.5 * (chi1 + chi2), 0.5 * (chi1 - chi2)])
    jac = np.zeros((B, 3, 3))
    jac[:, 0, 0] = 0.5 / q
    jac[:, 1, 1:] = 0.5
    jac[:, 2, 1], jac[:, 2, 2] = 0.5, -0.5
    pairs = [(), (0,), (1,), (2,), (0, 0), (1, 1), (2, 2), (0, 1), (1, 2), (0, 2)]
    value = np.stack([np.prod(u[:, list(k)], axis=1) for k in pairs], axis=1)  # (B, nt)
    du = np.zeros((B, len(pairs), 3))  # d monomial / du_a
    for t, k in enumerate(pairs):
        for i, a in enumerate(k):
            du[:, t, a] += np.prod(u[:, [b for j, b in enumerate(k) if j != i]], axis=1)
    dtheta = np.einsum("bta,bac->bct", du, jac)
    nt = len(pairs)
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


def main() -> None:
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

    q, chi1z, chi2z = (float(a) for a in thetas[0])
    v = 0.3
    L, dL_dx, E, dE_dx, F, h = dz.pn4_probe(v, q, chi1z, chi2z)
    print(f"\n4PN series at source point 0 (q={q:.3f}, chi1z={chi1z:.3f}, chi2z={chi2z:.3f}), v={v}:")
    print(f"  L {L:.6g}   dL/dx {dL_dx:.6g}   E {E:.6g}   dE/dx {dE_dx:.6g}   F {F:.6g}")
    modes = ("(2,2)", "(2,1)", "(3,3)", "(3,2)", "(4,4)", "(4,3)", "(5,5)")
    print("  |h_lm| " + "  ".join(f"{mode} {abs(w):.4g}" for mode, w in zip(modes, h)))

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


if __name__ == "__main__":
    main()
