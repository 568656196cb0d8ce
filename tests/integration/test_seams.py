"""The seams between subsystems: the arrays one stage returns, fed through Python to the next.

One test per seam: the layout a stage returns is accepted by its consumer as it comes (or after
the one reshape or translation the seam needs) and gives, bit for bit where the stages promise
bits, what the consumer gives on the same data reached another way.  Beside each, the shapes a
caller could hand over by mistake: the consumer refuses them with a clear error and never reads
them as something else.
"""

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.evaluator.fits import width
from tests.gpr import theta_cases
from tests.gpr.oracle_gpr_contraction import Block, Group, Model, build
from tests.helpers import assert_same_bits, cnormal, exact
from tests.pn import oracle_build_extension_pack as pn_oracle
from tests.swsph.oracle_imr_join_grad import imr_join_grad_oracle


def linear_time_map(breaks):
    """Chebyshev coefficients (E, 2) of tau(phi) = phi on each element: its midpoint and half width."""
    return np.stack([(breaks[1:] + breaks[:-1]) / 2, (breaks[1:] - breaks[:-1]) / 2], axis=1)


# ---------------------------------------------------------------- GPR coefficients -> set_coefficients


def gpr_model(P=4, E=3, O=4):
    """Two default-coordinate groups covering every piece, with blocks; thetas take q itself."""
    rng = np.random.default_rng(11)
    model = Model(P=P, E=E, O=O, degree=3, bounds=np.array([[-0.5, 2.5], [-0.9, 0.9], [-0.9, 0.9]]))

    def group(gidx, blocks, n_terms=3, n_train=4):
        g = Group(
            0,
            0,
            list(gidx),
            rng.uniform(-1, 1, (n_train, 3)),
            cnormal(rng, (n_terms, len(gidx) * E * O)),
            rng.integers(0, 4, (n_terms, 3)),
        )
        for loc in blocks:
            g.blocks.append(
                Block(tuple(rng.uniform(0.5, 1.5, 3)), list(loc), cnormal(rng, (n_train, len(loc) * E * O)))
            )
        return g

    model.groups = [group([0, 2], [[1, 0]]), group([1, 3], [[0]])]
    return build(model, dz.GPRContraction)


THETAS = np.array([[2.0, 0.3, -0.2], [1.2, -0.5, 0.4], [5.0, 0.1, 0.8]])


def test_gpr_coefficients_feed_the_evaluator():
    g = gpr_model()
    P, E, O = 4, 3, 4
    coefs, var = g.evaluate_batch(THETAS)
    assert coefs.dtype == np.complex128 and coefs.shape == (3, P, E, O) and coefs.flags.c_contiguous
    assert var.dtype == np.float64 and var.shape == (3, P)
    # Column 0 holds q itself: each row is the point evaluation at (q, chi1z, chi2z).
    for b, point in enumerate(THETAS):
        assert_same_bits(coefs[b], g.evaluate(*point)[0])

    breaks = np.array([-1.0, 0.5, 1.25, 3.0])
    phi = np.linspace(-1.5, 3.5, 41)
    ev = dz.BatchEvaluator64(breaks, np.zeros(P, np.int32), 0.0)
    ev.set_coefficients(coefs)
    assert_same_bits(ev.evaluate(phi), dz.evaluate_batch(breaks, coefs, phi))

    # Straight into a wider evaluator tensor: plan piece p lands in slot dst[p], the other slots keep theirs.
    dst = np.array([4, 0, 5, 2], np.int32)
    dest = np.zeros((3, 6, E, O), np.complex128)
    g.evaluate_batch_into(THETAS, dest, dst)
    wide = dz.BatchEvaluator64(breaks, np.zeros(6, np.int32), 0.0)
    wide.set_coefficients(dest)
    got = wide.evaluate(phi)
    assert_same_bits(got[:, dst], ev.evaluate(phi))
    assert not got[:, [1, 3]].any()


def test_gpr_coefficients_the_evaluator_refuses():
    coefs, var = gpr_model().evaluate_batch(THETAS)
    ev = dz.BatchEvaluator64(np.linspace(0.0, 1.0, 3), np.zeros(4, np.int32), 0.0)  # E = 2, the model has 3
    with pytest.raises(ValueError, match=exact("coefs must be (B, P, E, O)")):
        ev.set_coefficients(coefs)
    with pytest.raises(ValueError, match=exact("coefs must be (B, P, E, O)")):
        ev.set_coefficients(var)  # the variances, not the coefficients
    with pytest.raises(ValueError, match=exact("coefs must be (B, P, E, O)")):
        ev.set_coefficients(coefs[0])  # one row without its batch axis
    # The 32-bit evaluator takes the tensor by value, rounded to complex64 as astype rounds it.
    breaks = np.array([-1.0, 0.5, 1.25, 3.0])
    ev32 = dz.BatchEvaluator32(breaks, np.zeros(4, np.int32), 0.0)
    ev32.set_coefficients(coefs)
    want = dz.BatchEvaluator32(breaks, np.zeros(4, np.int32), 0.0)
    want.set_coefficients(coefs.astype(np.complex64))
    phi = np.linspace(-1.0, 3.0, 9, dtype=np.float32)
    assert_same_bits(ev32.evaluate(phi), want.evaluate(phi))


# ---------------------------------------------------------------- theta_contract_grad -> set_gradient_coefficients

GROUPS = [(2, (0, 2), 1.0), (1, (1,), -1.0)]  # every piece listed once


def test_gradient_tensor_feeds_the_evaluator_reshaped():
    rng = np.random.default_rng(3)
    P, E, O, B = 3, 2, 4, 2
    C, dC = dz.theta_contract_grad(**theta_cases.make_case(rng, GROUPS, B=B, n_train=5, P=P, E=E, O=O, nan=False))
    assert C.dtype == dC.dtype == np.complex128 and dC.shape == (B, 3, P, E, O) and dC.flags.c_contiguous
    breaks = np.array([-2.0, 0.5, 2.0])
    m = np.array([1, -2, 3], np.int32)
    phi = np.linspace(-2.5, 2.5, 37)
    ev = dz.BatchEvaluator64(breaks, m, 1.0)
    ev.set_coefficients(C)
    gcoefs = dC.reshape(B, 3 * P, E, O)
    assert np.shares_memory(gcoefs, dC)  # the reshape is a view: no reordering
    ev.set_gradient_coefficients(gcoefs)
    values, grads = ev.evaluate_grad(phi)
    assert grads.shape == (B, 3, P, len(phi))
    assert_same_bits(values, ev.evaluate(phi))
    for d in range(3):
        direction = dz.BatchEvaluator64(breaks, m, 1.0)
        direction.set_coefficients(dC[:, d])
        assert_same_bits(grads[:, d], direction.evaluate(phi))

    with pytest.raises(ValueError, match=exact("gradient coefs must be (B, D*P, E, O)")):
        ev.set_gradient_coefficients(dC)  # not reshaped
    with pytest.raises(ValueError, match=exact("gradient coefs must be (B, D*P, E, O)")):
        ev.set_gradient_coefficients(dC.reshape(B, 3 * P * E, O))
    with pytest.raises(ValueError, match=exact("gradient coefs must be (B, D*P, E, O)")):
        ev.set_gradient_coefficients(gcoefs[:1])  # rows of another batch
    with pytest.raises(ValueError, match=exact("coefs must be (B, P, E, O)")):
        ev.set_coefficients(gcoefs)  # the gradients as coefficients: 3 P pieces for an evaluator of P
    ev.set_coefficients(C)
    with pytest.raises(RuntimeError, match=exact("set_gradient_coefficients first")):
        ev.evaluate_grad(phi)  # new coefficients dropped the gradients


def tcg_at(theta, P, E, O, breaks):
    """theta_contract_grad's (C, dC) of a smooth model along theta whose piece 0 is an increasing time map."""
    U = np.random.default_rng(1).normal(size=(4, 3))
    ls = np.full((len(GROUPS), 3), 1.3)
    case = theta_cases.analytic_case(theta, GROUPS, U, np.random.default_rng(5), ls, P, E, O, nt_max=3)
    # Group 0 lists piece 0 first: its columns are e O + o.  Every block row of them shrinks, and the
    # constant trend term (row 0, value 1, no derivative) adds tau(phi) = phi.
    n_cols = int(case["group_padded_column_count"][0])
    rows = int(case["group_block_offset"][1]) // n_cols
    re = case["coefficient_blocks_real"][: rows * n_cols].reshape(rows, n_cols)
    im = case["coefficient_blocks_imag"].reshape(-1)[: rows * n_cols].reshape(rows, n_cols)
    cols = [e * O + o for e in range(E) for o in range(O)]
    re[:, cols] *= 1e-3
    im[:, cols] *= 1e-3
    line = linear_time_map(breaks)
    for e in range(E):
        re[0, e * O : e * O + 2] += line[e]
    return dz.theta_contract_grad(**case)


def test_time_gradients_from_the_gradient_tensor_agree_with_differences():
    P, E, O = 3, 2, 4
    breaks = np.array([0.0, 3.0, 6.0])
    theta = np.array([[0.3, -0.2, 0.5], [-0.4, 0.6, 0.1]])
    m = np.array([0, 2, -1], np.int32)
    t = np.r_[np.linspace(0.4, 2.8, 11), np.linspace(3.2, 5.6, 11)]  # clear of the map's step at the break
    C, dC = tcg_at(theta, P, E, O, breaks)
    ev = dz.BatchEvaluator64(breaks, m, 1.0)
    ev.set_coefficients(C)
    ev.set_gradient_coefficients(dC.reshape(2, 3 * P, E, O))
    values, grads, phi = ev.evaluate_time_grad(t, 0)
    assert ev.tau_nonconverged_count() == 0
    want_values, want_phi = ev.evaluate_time(t, 0)
    assert_same_bits(phi, want_phi)
    assert_same_bits(values, ev.evaluate_grad(phi)[0])
    np.testing.assert_allclose(values[:, 0].real, np.broadcast_to(t, (2, len(t))), rtol=0, atol=1e-12)

    eps = 1e-6
    for d in range(3):
        step = eps * np.eye(3)[d]
        sides = []
        for sign in (1, -1):
            ev.set_coefficients(tcg_at(theta + sign * step, P, E, O, breaks)[0])
            sides.append(ev.evaluate_time(t, 0, want_phi=False)[0])
        fd = (sides[0] - sides[1]) / (2 * eps)
        np.testing.assert_allclose(grads[:, d], fd, rtol=0, atol=1e-6 * np.abs(grads).max())
    assert np.abs(grads[:, :, 1:]).max() > 0.1


# ---------------------------------------------------------------- swsph_extras -> set_rewind_rates / set_mixing

BLOCKS = np.array([[0, 3], [1, -1]], np.int32)  # piece 2 is in no block


def extras_tables(rng, P=4, G=6):
    nblk, nl = BLOCKS.shape
    return dict(
        chi_grid=np.linspace(-0.5, 0.95, G),
        wtab=rng.uniform(0.2, 0.6, (P, G)),
        is_mode=np.array([1, 1, 0, 1], np.int32),
        ctab_re=rng.normal(size=(nblk, nl, nl, G)),
        ctab_im=rng.normal(size=(nblk, nl, nl, G)),
        kvalid=np.array([width(r) for r in BLOCKS], np.int32),
        chi_f=np.array([0.61, 0.12, 0.87]),
        M_f=np.array([0.95, 0.97, 0.9]),
        s_rot=-1.0,
    )


def mix_oracle(values, mix, blocks):
    """The mixing pass in the evaluator's order: per sample, block after block, one rounding per operation."""
    F = values.real.dtype.type
    out = values.copy()
    for b in range(out.shape[0]):
        for s in range(out.shape[2]):
            for k, row in enumerate(blocks):
                v = width(row)
                x = [out[b, row[c], s] for c in range(v)]
                for r in range(v):
                    re, im = F(0), F(0)
                    for c in range(v):
                        mm = mix[b, k, r, c]
                        re = re + (mm.real * x[c].real - mm.imag * x[c].imag)
                        im = im + (mm.real * x[c].imag + mm.imag * x[c].real)
                    out[b, row[r], s] = F(re) + 1j * F(im)
    return out


@pytest.mark.parametrize("bits", [64, 32])
def test_spheroidal_extras_feed_the_evaluator(bits):
    rng = np.random.default_rng(8)
    real, cplx = (np.float64, np.complex128) if bits == 64 else (np.float32, np.complex64)
    extras = getattr(dz, f"swsph_extras{bits}")
    Evaluator = getattr(dz, f"BatchEvaluator{bits}")
    rates, mix = extras(**extras_tables(rng))
    assert rates.dtype == real and rates.shape == (3, 4) and rates.flags.c_contiguous
    assert mix.dtype == cplx and mix.shape == (3, 2, 2, 2) and mix.flags.c_contiguous
    assert rates[:, 2].tolist() == [0.0, 0.0, 0.0] and mix[:, 1, 1, :].tolist() == [[0j, 0j]] * 3

    breaks = np.array([-1.0, 2.0, 5.0], real)
    m = np.array([2, 1, 0, -3], np.int32)
    coefs = cnormal(rng, (3, 4, 2, 3), cplx)
    phi = np.linspace(-1.5, 5.5, 29, dtype=real)
    plain = Evaluator(breaks, m, -1.0)
    plain.set_coefficients(coefs)
    rewound = Evaluator(breaks, m, -1.0)
    rewound.set_coefficients(coefs)
    rewound.set_rewind_rates(rates)
    mixed = Evaluator(breaks, m, -1.0)
    mixed.set_coefficients(coefs)
    mixed.set_rewind_rates(rates)
    mixed.set_mixing(mix, BLOCKS)

    base, turned = plain.evaluate(phi), rewound.evaluate(phi)
    rtol = 1e-12 if bits == 64 else 2e-5
    np.testing.assert_allclose(turned, base * np.exp(1j * rates[:, :, None].astype(float) * phi), rtol=rtol, atol=rtol)
    assert_same_bits(mixed.evaluate(phi), mix_oracle(turned, mix, BLOCKS))


def test_spheroidal_extras_the_evaluator_refuses_or_widens():
    rng = np.random.default_rng(9)
    tables = extras_tables(rng)
    breaks = np.array([-1.0, 2.0, 5.0])
    m = np.array([2, 1, 0, -3], np.int32)
    coefs = cnormal(rng, (3, 4, 2, 3))
    phi = np.linspace(-1.0, 5.0, 13)

    def evaluator(rates=None, mix=None):
        ev = dz.BatchEvaluator64(breaks, m, 1.0)
        ev.set_coefficients(coefs)
        if rates is not None:
            ev.set_rewind_rates(rates)
        if mix is not None:
            ev.set_mixing(mix, BLOCKS)
        return ev

    # The float32 twin's arrays reach the 64-bit evaluator by value: exactly their widened copies.
    rates32, mix32 = dz.swsph_extras32(**tables)
    got = evaluator(rates32, mix32).evaluate(phi)
    assert_same_bits(got, evaluator(rates32.astype(np.float64), mix32.astype(np.complex128)).evaluate(phi))

    rates, mix = dz.swsph_extras64(**tables)
    ev = evaluator()
    with pytest.raises(ValueError, match=exact("rewind rates must be (B, P)")):
        ev.set_rewind_rates(rates.T.copy())
    with pytest.raises(ValueError, match=exact("rewind rates must be (B, P)")):
        ev.set_rewind_rates(rates[:2])
    with pytest.raises(ValueError, match=exact("mix must be (B, swsph_nblk, nl, nl)")):
        ev.set_mixing(mix[:2], BLOCKS)
    with pytest.raises(ValueError, match=exact("blocks must be (swsph_nblk, nl) matching mix")):
        ev.set_mixing(mix, BLOCKS[:1])
    with pytest.raises(ValueError, match=exact("block piece index >= P")):
        ev.set_mixing(mix, np.array([[0, 4], [1, -1]], np.int32))
    # Tables of five places per block: the mixing tensor is made, the evaluator refuses it.
    wide = dict(tables, ctab_re=rng.normal(size=(2, 5, 5, 6)), ctab_im=rng.normal(size=(2, 5, 5, 6)))
    _, mix5 = dz.swsph_extras64(**wide)
    with pytest.raises(ValueError, match=exact("nl > 4 unsupported")):
        ev.set_mixing(mix5, np.array([[0, 3, -1, -1, -1], [1, -1, -1, -1, -1]], np.int32))
    assert_same_bits(ev.evaluate(phi), evaluator().evaluate(phi))  # every refusal left it as it was


# ---------------------------------------------------------------- build_extension_pack_batch -> evaluate_hybrid_batch

PACK_ARRAYS = ("breaks", "tau_coefs", "J_coefs", "mode_coefs", "l", "m", "weight_index")
PACK_OPTIONS = dict(n_per_orbit=64, n_x=800)
MODES = pn_oracle.MODES[:3]


def pack_batch_inputs():
    """Three rows on shared breaks; row 1 starts inside the fits' reach and is declined."""
    thetas = np.array([[2.0, 0.3, -0.2], [1.5, 0.0, 0.1], [3.0, -0.4, 0.2]])
    fits = [pn_oracle.pn_fit(*th, E=4, O=8, orbits=4.0, modes=MODES) for th in thetas]
    f_low = np.array([pn_oracle.f_low_for_orbits(2, *th) for th in thetas])
    f_low[1] = 2.0 * 0.05**1.5 / pn_oracle.PI
    stacked = {k: np.stack([f[k] for f in fits]) for k in ("tau_coefs", "J_coefs", "mode_coefs")}
    shared = {k: fits[0][k] for k in ("breaks", "l", "m", "weight_index")}
    return {**shared, **stacked}, thetas, f_low


def drop_declined(pack):
    keep = np.r_[0, 1 + np.flatnonzero(pack["engaged"])]
    return pack["offsets"][keep], pack["coffsets"][keep]


def test_ragged_pack_feeds_the_batched_synthesis_without_its_declined_rows():
    arrays, thetas, f_low = pack_batch_inputs()
    pack = dz.build_extension_pack_batch(*[arrays[k] for k in PACK_ARRAYS], thetas, f_low, **PACK_OPTIONS)
    assert pack["engaged"].tolist() == [True, False, True]
    assert pack["offsets"].dtype == pack["coffsets"].dtype == np.int64 and pack["offsets"].shape == (4,)
    assert pack["phi_c"].dtype == np.float64 and pack["mode_c"].dtype == np.complex128
    assert pack["mode_c"].shape == (len(MODES), 4, pack["phi_c"].shape[1])
    m = arrays["m"]
    phase_sign = -1.0
    offsets, coffsets = drop_declined(pack)
    rows = np.flatnonzero(pack["engaged"])
    spans = [(pack["t_knots"][offsets[i]], pack["t_knots"][offsets[i + 1] - 1]) for i in range(len(rows))]
    t = np.stack([np.linspace(lo - 5.0, hi + 5.0, 57) for lo, hi in spans])
    flat = [pack["t_knots"], offsets, pack["phi_c"], coffsets, pack["phi_knots"], pack["mode_c"]]
    strain = dz.evaluate_hybrid_batch(*flat, m, phase_sign, t)
    assert strain.shape == (2, len(MODES), 57)
    for i, b in enumerate(rows):
        row = {k: arrays[k][b] if k in ("tau_coefs", "J_coefs", "mode_coefs") else arrays[k] for k in PACK_ARRAYS}
        one = dz.build_extension_pack(*[row[k] for k in PACK_ARRAYS], *thetas[b], f_low[b], **PACK_OPTIONS)
        want, _ = dz.evaluate_hybrid(one["t_knots"], one["phi_c"], one["phi_knots"], one["mode_c"], m, phase_sign, t[i])
        assert_same_bits(strain[i], want)

    # The declined row left in: refused by its row rule, never read as a row of no segments.
    all_rows = np.stack([t[0], t[0], t[1]])
    with pytest.raises(ValueError, match="^every row needs n_b >= 2 knots"):
        dz.evaluate_hybrid_batch(
            pack["t_knots"],
            pack["offsets"],
            pack["phi_c"],
            pack["coffsets"],
            pack["phi_knots"],
            pack["mode_c"],
            m,
            phase_sign,
            all_rows,
        )
    with pytest.raises(ValueError, match=exact("t must be (B, J)")):
        dz.evaluate_hybrid_batch(*flat, m, phase_sign, all_rows)  # times of the undropped batch

    # Every row declined: nothing is left to synthesise, and the empty pack is refused, not run.
    none = dz.build_extension_pack_batch(
        *[arrays[k] for k in PACK_ARRAYS], thetas, np.full(3, f_low[1]), **PACK_OPTIONS
    )
    assert not none["engaged"].any() and none["phi_c"].shape == (4, 0)
    offsets, coffsets = drop_declined(none)
    with pytest.raises(ValueError, match=exact("offsets/coffsets must be (B+1,)")):
        dz.evaluate_hybrid_batch(
            none["t_knots"], offsets, none["phi_c"], coffsets, none["phi_knots"], none["mode_c"], m, phase_sign, t[:0]
        )


# ---------------------------------------------------------------- span_pack -> evaluate -> scatter -> assemble_imr


def test_span_plan_evaluation_scatter_and_assembly():
    """The packed path against the same fits evaluated straight on the full grid: the same (hp, hc)."""
    rng = np.random.default_rng(21)
    B, N = 3, 48
    t_geo = np.stack([np.linspace(-10.5 + 0.2 * b, 2.5 - 0.1 * b, N) for b in range(B)])
    tau0 = np.array([-9.0, -7.3, -8.1])
    mr_lo, mr_hi, b0, blend1 = -1.0, 1.5, -2.0, 0.5
    tg_pack, t_eval, tail, n0, n1, i0 = dz.span_pack64(t_geo, tau0, mr_lo, mr_hi, b0, 0.0)
    J = t_eval.shape[1]
    assert n0.dtype == n1.dtype == np.int32 and type(i0) is int
    assert len(set(n0.tolist())) == B and J < N and tail.shape == (B, J - i0)

    # Inspiral: piece 0 the time map tau(phi) = phi, pieces 1 and 2 two modes.
    breaks = np.linspace(-11.0, 3.0, 5)
    coefs = cnormal(rng, (B, 3, 4, 5))
    coefs[:, 0] = 0.0
    coefs[:, 0, :, :2] = linear_time_map(breaks)
    inspiral = dz.BatchEvaluator64(breaks, np.array([0, 2, 1], np.int32), -1.0)
    inspiral.set_coefficients(coefs)
    packed, phi = inspiral.evaluate_time(t_eval, 0)
    assert packed.shape == (B, 3, J) and phi.shape == (B, J)
    h_insp = dz.scatterc64(packed, n0, n1, N)
    direct = inspiral.evaluate_time(t_geo, 0, want_phi=False)[0]
    window = (np.arange(N) >= n0[:, None]) & (np.arange(N) < n1[:, None])
    assert_same_bits(h_insp, np.where(window[:, None, :], direct, 0))

    # Merger-ringdown modes at the tail times, put back on the grid.  The plan's i0 is a packed
    # column; on the grid the tail starts no later than column n0[b] + i0 of any row.
    ring = dz.BatchEvaluator64(np.linspace(mr_lo, mr_hi, 3), np.zeros(2, np.int32), 0.0)
    ring.set_coefficients(cnormal(rng, (B, 2, 2, 4)))
    mr_packed = np.zeros((B, 2, J), np.complex128)
    mr_packed[:, :, i0:] = ring.evaluate(tail)
    i0_grid = int(n0.min()) + i0
    h_mr = dz.scatterc64(mr_packed, n0, n1, N)[:, :, i0_grid:]
    mr_direct = ring.evaluate(np.clip(t_geo[:, i0_grid:], mr_lo, mr_hi))

    ells, emms = np.array([2, 2], np.int32), np.array([2, 1], np.int32)
    incl, azim = np.array([0.3, 1.1, 2.0]), np.array([0.0, 0.7, -1.2])
    wp, wm = dz.swsh_weights64(ells, emms, incl, azim), dz.swsh_weights64(ells, -emms, incl, azim)
    assert wp.dtype == np.complex128 and wp.shape == (B, 2)
    idx, jdx = np.array([1, 2], np.int32), np.array([0, 1], np.int32)
    t_start, tau_end = np.array([-9.5, -6.0, -8.1]), np.array([2.0, 0.5, 2.0])

    def assemble(h_insp, h_mr, i0):
        return dz.assemble_imr64(h_insp, idx, h_mr, jdx, i0, t_geo, tau0, t_start, tau_end, mr_hi, b0, blend1, wp, wm)

    hp, hc = assemble(h_insp, h_mr, i0_grid)
    want = assemble(direct, mr_direct, i0_grid)
    assert_same_bits(hp, want[0])
    assert_same_bits(hc, want[1])
    live = (t_geo >= tau0[:, None]) & (t_geo <= mr_hi) & (t_geo >= t_start[:, None])
    assert np.all(hp[live] != 0) and not hp[~live].any()
    assert np.any(t_geo[1][live[1]] > tau_end[1])  # a row that ends on the merger-ringdown alone

    # What the plan hands over unchanged does not fit the grid: refused, never read as grid columns.
    mr_tail = np.ascontiguousarray(mr_packed[:, :, i0:])
    with pytest.raises(ValueError, match=exact("h_mr tail length must be N - i0")):
        assemble(h_insp, mr_tail, i0)
    with pytest.raises(ValueError, match=exact("t_geo must be (B, N)")):
        assemble(packed, mr_tail, i0)  # the packed modes, not scattered
    with pytest.raises(ValueError, match=exact("rows_pack must be collapsed to (B, L, J)")):
        dz.scatterc64(packed[:, :, None], n0, n1, N)
    with pytest.raises(ValueError, match=exact("wp must be (B, K)")):
        dz.assemble_imr64(
            h_insp, idx, h_mr, jdx, i0_grid, t_geo, tau0, t_start, tau_end, mr_hi, b0, blend1, wp[:, :1], wm
        )


# ---------------------------------------------------------------- mr_segment_grad -> imr_join_grad


def segment_inputs(rng, t):
    """mr_segment_grad's arguments at times t (B, Nw), rates and mixing from the spheroidal extras."""
    B, P, O = t.shape[0], 4, 3
    tables = extras_tables(rng)
    tables["is_mode"] = np.ones(P, np.int32)
    rates, mix = dz.swsph_extras64(**tables)
    blocks = np.array([[0, 3], [1, -1], [2, -1]], np.int32)
    mix = np.concatenate([mix, np.eye(2)[None, None].repeat(B, 0)], axis=1)  # piece 2 alone, untouched
    return dict(
        ring_breaks=np.array([-1.0, 0.5, 2.0]),
        ring_coefficients=cnormal(rng, (B, P, 2, O)),
        ring_coefficient_gradients=cnormal(rng, (B, 3, P, 2, O)),
        plunge_breaks=np.array([-2.0, -0.5, 0.5, 1.5]),
        plunge_coefficients=cnormal(rng, (B, P, 3, O)),
        plunge_coefficient_gradients=cnormal(rng, (B, 3, P, 3, O)),
        rewind_rate=rates,
        rewind_rate_gradient=rng.normal(size=(B, 3, P)),
        mixing_blocks=blocks,
        mixing_matrices=mix,
        mixing_matrix_chi_slopes=cnormal(rng, mix.shape),
        remnant_spin_gradient=rng.normal(size=(B, 3)),
        t=t,
        t_split=-0.6,
        t_blend_end=0.9,
    )


def test_merger_ringdown_segment_feeds_the_join_in_place():
    rng = np.random.default_rng(13)
    B, P, N, start, Nw = 3, 4, 30, 9, 12
    t_win = np.stack([np.linspace(-1.5, 1.8, Nw) + 0.1 * b for b in range(B)])
    args = segment_inputs(rng, t_win)
    h_mr, dh_mr, dh_mr_dt = dz.mr_segment_grad(**args, want_time_derivative=True)
    for got, shape in ((h_mr, (B, P, Nw)), (dh_mr, (B, 3, P, Nw)), (dh_mr_dt, (B, P, Nw))):
        assert got.dtype == np.complex128 and got.shape == shape and got.flags.c_contiguous

    h, dh = cnormal(rng, (B, P, N)), cnormal(rng, (B, 3, P, N))
    join = dict(
        ramp=rng.uniform(0.0, 1.0, (B, Nw)),
        ramp_gradient=rng.normal(size=(B, 3, Nw)),
        peak_time_gradient=rng.normal(size=(B, 3)),
        window_start=start,
    )
    want_h, want_dh = imr_join_grad_oracle(h, dh, h_mr, dh_mr, dh_mr_dt, **join)
    dz.imr_join_grad(h, dh, h_mr, dh_mr, dh_mr_dt, **join)
    assert_same_bits(h, want_h)
    assert_same_bits(dh, want_dh)

    # Without the time derivative the segment returns None there, which the join refuses as that argument.
    h_only, dh_only, none = dz.mr_segment_grad(**args)
    assert none is None
    assert_same_bits(h_only, h_mr)
    with pytest.raises(ValueError, match=exact("dh_mr/dt must be (B, P, Nw)")):
        dz.imr_join_grad(h, dh, h_only, dh_only, none, **join)
    with pytest.raises(ValueError, match=exact("dtau_end/dtheta must be (B, 3)")):
        dz.imr_join_grad(h, dh, h_mr, dh_mr, dh_mr_dt, **dict(join, peak_time_gradient=join["ramp_gradient"]))
    with pytest.raises(ValueError, match=exact("h_mr must be (B, P, Nw)")):
        dz.imr_join_grad(h, dh, dh_mr, dh_mr, dh_mr_dt, **join)  # the gradient handed over as the value
    with pytest.raises(ValueError, match=exact("the join window leaves the sample grid")):
        dz.imr_join_grad(h, dh, h_mr, dh_mr, dh_mr_dt, **dict(join, window_start=N - Nw + 1))
    assert_same_bits(h, want_h)  # refused calls wrote nothing
    # The segment takes the spheroidal rates only as (B, P): a transposed copy is refused.
    with pytest.raises(ValueError, match=exact("rewind rate must be (B, P)")):
        dz.mr_segment_grad(**dict(args, rewind_rate=args["rewind_rate"].T.copy()))
