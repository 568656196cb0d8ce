"""A small synthetic waveform model: every input the chain of examples/chain.py needs, made in seconds.

Not part of the module: it stands in for the model data that the Python package outside the module
holds.  Everything is deterministic (fixed seeds).

Source points theta = (q, chi1z, chi2z) inside DOMAIN, the model's domain: (name, low, high) of each
coordinate, the one place its bounds are written (the chain checks every row against it).

Inspiral.  For one source point the module's own 4PN series (`pn4_probe`: energy, flux, angular momentum)
gives the arm t(x) = integral of -(dE/dx)/F and the orbital phase phi(x) = integral of x^1.5 dt, both
aligned at the end of the arm: x = X_END at phi = PHI_END and t = T_END.  On the shared breaks (E elements
over the orbital phase [0, PHI_END]) the arm is interpolated at O Chebyshev points per element into an
element fit of P = 3 + K pieces:
  piece 0  tau(phi), the time map (real);
  piece 1  x(phi), the PN parameter (real), whose x^1.5 / pi is the start-frequency stencil's f22;
  piece 2  J(phi) = L(x), the angular momentum, which anchors the extension pack;
  pieces 3 .. 3 + K - 1  the K modes of MODES: the 4PN mode weight (`pn4_weights_grid`) rotated by
  exp(i (m pi / 2 - pi)), so that times exp(i m PHASE_SIGN phi) it is the mode's strain.

GPR models.  The fits of 64 training points (a 4 x 4 x 4 grid in log q, chi1z, chi2z) are regressed on a
Chebyshev trend in the symmetric coordinates u = (log q / L0, 2 chi_s / (CHI_HI - CHI_LO) ..., chi_a / A0)
plus a squared-exponential Gaussian process (no exchange symmetrisation: the model covers q >= 1 only).
The same model is handed to the module twice: as a `GPRContraction` (one group of scheme 2, one block, one
variance key) whose `evaluate_batch` gives the coefficient tensor, and as `theta_contract_grad`'s block
planes (the kernel weights doubled, since its unsymmetrised rows carry a factor 1/2 with sign 0), which
gives the same tensor to rounding together with its theta-gradient.

Merger-ringdown.  Per training point: a plunge fit in time, continuing the arm past T_END with a
frequency that ramps linearly to the ringdown's at t = 0 and a growing amplitude, and a ring fit holding
the slowly varying envelope V(t) = P(0) exp(-t / tau_qnm); the ringdown's oscillation is the rewind
rotation exp(i rate t) of `mr_segment_grad` with rate = m PHASE_SIGN omega_22(chi_f) / (2 M_f).  Ring and
plunge (2K pieces, non-uniform breaks) form a second GPR model, evaluated by `theta_contract_grad`.

Spheroidal tables.  On a grid of remnant spins: per mode the rate table m omega_22(chi) / 2 (`s_rot` =
PHASE_SIGN), and 2 x 2 mixing blocks {(2,2), (3,2)}, {(2,1)}, {(3,3), (4,3)}, {(4,4)} near the identity.
The remnant (chi_f, M_f) of a source point is a smooth closed form with exact gradients (complex step).

`sources(model, B, seed)` draws a batch: source points, the lowest frequency of each row (every fourth
row below the fits' reach, so the chain extends it with a PN pack), viewing angles."""

from dataclasses import dataclass, field

import numpy as np

from redivazidaduv import dizevezaze as dz

# (l, m, slot of pn4_weights_grid's rows) of each mode piece.
MODES = ((2, 2, 0), (2, 1, 1), (3, 3, 2), (3, 2, 3), (4, 4, 4), (4, 3, 5))
MIXING_BLOCKS = np.array([[0, 3], [1, -1], [2, 5], [4, -1]], np.int32)  # mode indices, -1 empty
PHASE_SIGN = -1.0
N_FIXED = 3  # tau, x, J before the modes
TAU, XPC, JPC = 0, 1, 2

X_END, T_END, ORBITS = 0.1, -40.0, 6.0
PHI_END = 2 * np.pi * ORBITS
B0, BLEND1 = -300.0, -60.0  # inspiral -> merger-ringdown join
MR_LO, MR_HI = B0, 80.0
T_SPLIT, T_BLEND_END = -5.0, 5.0  # plunge -> ring inside the merger-ringdown
PLUNGE_BREAKS = np.array([-300, -230, -170, -125, -90, -65, -47, -33, -22, -13, -6, -1.5, 5.0])
RING_BREAKS = np.linspace(T_SPLIT, MR_HI, len(PLUNGE_BREAKS))

# The model's domain, (name, low, high) per coordinate of theta; the GPR's symmetric coordinates read it.
DOMAIN = (("q", 1.0, 4.0), ("chi1z", -0.5, 0.5), ("chi2z", -0.5, 0.5))
Q_MAX = DOMAIN[0][2]
CHI_LO, CHI_HI = DOMAIN[1][1:]
L0, A0 = np.log(Q_MAX), 0.5
TERMS = np.array([(a, b, c) for a in range(3) for b in range(2) for c in range(2)], np.int32)
DEGREE = 2
LENGTH_SCALE = np.array([0.7, 0.9, 0.9])
NUGGET = 1e-6


def omega22(chi):
    """Fundamental (2, 2) ringdown frequency of a unit-mass remnant of spin chi (a standard fit)."""
    return 1.5251 - 1.1568 * (1.0 - chi) ** 0.1292


def damping_time(chi):
    quality = 0.7 + 1.4187 * (1.0 - chi) ** -0.499
    return 2.0 * quality / omega22(chi)


def _remnant(q, chi1, chi2):
    m1, m2 = q / (1 + q), 1 / (1 + q)
    eta = m1 * m2
    chi_f = 2 * np.sqrt(3.0) * eta - 3.871 * eta**2 + 0.5 * (m1**2 * chi1 + m2**2 * chi2)
    M_f = 1.0 - 0.2 * eta * (1.0 + 0.5 * chi_f)
    return chi_f, M_f


def remnant(thetas, gradients=True):
    """(chi_f, M_f, dchi_f/dtheta (B, 3), dM_f/dtheta (B, 3)) of each source point; (chi_f, M_f) alone
    without gradients."""
    thetas = np.asarray(thetas, float)
    chi_f, M_f = _remnant(*thetas.T)
    if not gradients:
        return chi_f, M_f
    h = 1e-30
    # The three complex steps in one pass: step j on copy j of the rows (elementwise, so each row's bits
    # are those of a pass of its own).
    z = np.broadcast_to(thetas, (3, *thetas.shape)).astype(complex)
    for j in range(3):
        z[j, :, j] += 1j * h
    c, m = _remnant(*z.reshape(-1, 3).T)
    dchi, dM = (np.ascontiguousarray((a.imag / h).reshape(3, -1).T) for a in (c, m))
    return chi_f, M_f, dchi, dM


def chebyshev_nodes(O):
    return np.cos(np.pi * (np.arange(O) + 0.5) / O)


def chebyshev_fit(values, O):
    """Coefficients of the interpolant at O Chebyshev nodes per element (values (..., O) at the nodes)."""
    nodes = chebyshev_nodes(O)
    T = np.cos(np.outer(np.arccos(nodes), np.arange(O)))
    scale = np.where(np.arange(O) == 0, 1.0 / O, 2.0 / O)
    return (values @ T) * scale


def element_nodes(breaks, O):
    """(E, O) sample points of each element at the Chebyshev nodes."""
    mid, half = (breaks[:-1] + breaks[1:]) / 2, np.diff(breaks) / 2
    return mid[:, None] + half[:, None] * chebyshev_nodes(O)


def mode_tables():
    ell = np.array([md[0] for md in MODES], np.int32)
    emm = np.array([md[1] for md in MODES], np.int32)
    slot = np.array([md[2] for md in MODES], np.int32)
    return ell, emm, slot


@dataclass
class Arm:
    """The 4PN arm of one source point on an x grid, aligned at (X_END, PHI_END, T_END)."""

    theta: tuple
    x: np.ndarray
    t: np.ndarray
    phase: np.ndarray
    L: np.ndarray

    def modes(self, x):
        """(K, ...) rotated PN mode weights at x."""
        q, chi1, chi2 = self.theta
        _, emm, slot = mode_tables()
        w = dz.pn4_weights_grid(np.sqrt(np.ravel(x)), q, chi1, chi2)[slot]
        rot = np.exp(1j * (emm * np.pi / 2 - np.pi))
        return (w * rot[:, None]).reshape((len(MODES),) + np.shape(x))


def pn_arm(theta, x_lo=0.035, n=4001):
    q, chi1, chi2 = (float(v) for v in theta)
    x = np.linspace(x_lo, X_END, n)
    probe = np.array([dz.pn4_probe(float(np.sqrt(xi)), q, chi1, chi2)[:5] for xi in x])
    L, dE_dx, F = probe[:, 0], probe[:, 3], probe[:, 4]
    dt_dx = -dE_dx / F
    dphi_dx = dt_dx * x**1.5
    step = np.diff(x)
    t = np.concatenate([[0.0], np.cumsum(0.5 * (dt_dx[1:] + dt_dx[:-1]) * step)])
    phase = np.concatenate([[0.0], np.cumsum(0.5 * (dphi_dx[1:] + dphi_dx[:-1]) * step)])
    return Arm((q, chi1, chi2), x, t - t[-1] + T_END, phase - phase[-1] + PHI_END, L)


def inspiral_breaks(E):
    return np.linspace(0.0, PHI_END, E + 1)


def arm_fit(arm, E, O):
    """(P, E, O) complex element fit of the arm: tau, x, J, then the modes."""
    phi = element_nodes(inspiral_breaks(E), O)
    x = np.interp(phi, arm.phase, arm.x)
    vals = np.concatenate(
        [
            np.interp(phi, arm.phase, arm.t)[None],
            x[None],
            np.interp(phi, arm.phase, arm.L)[None],
        ]
    ).astype(complex)
    return np.concatenate([chebyshev_fit(vals, O), chebyshev_fit(arm.modes(x), O)])


def plunge_values(arm, t, chi_f, M_f):
    """(K, ...) plunge strain at times t: the arm up to T_END, then a frequency ramp to the ringdown's."""
    _, emm, _ = mode_tables()
    omega_end = X_END**1.5
    omega_pk = np.interp(chi_f, *rate_grid()) / M_f / 2  # the ringdown's orbital-equivalent frequency
    span = -T_END
    after = np.clip(t - T_END, 0.0, span)
    s = after / span
    phase_cont = (
        PHI_END + omega_end * after + (omega_pk - omega_end) * after**2 / (2 * span) + omega_pk * np.maximum(t, 0)
    )
    in_arm = t <= T_END
    phase = np.where(in_arm, np.interp(t, arm.t, arm.phase), phase_cont)
    x = np.where(in_arm, np.interp(t, arm.t, arm.x), X_END)
    amp = np.where(in_arm, 1.0, 1.0 + 1.5 * s**2)
    return arm.modes(x) * amp * np.exp(1j * emm.reshape((-1,) + (1,) * np.ndim(t)) * PHASE_SIGN * phase)


def rate_grid():
    """The remnant-spin grid and omega_22 on it: the rate tables interpolate it linearly."""
    chi = np.linspace(-0.2, 0.98, 60)
    return chi, omega22(chi)


def mr_fit(arm, O):
    """(2K, E_mr, O) complex fits in time: ring envelopes, then plunges."""
    chi_f, M_f, _, _ = remnant(np.array([arm.theta]))
    chi_f, M_f = float(chi_f[0]), float(M_f[0])
    plunge = plunge_values(arm, element_nodes(PLUNGE_BREAKS, O), chi_f, M_f)
    peak = plunge_values(arm, np.array([0.0]), chi_f, M_f)[:, 0]
    t_ring = element_nodes(RING_BREAKS, O)
    ring = peak[:, None, None] * np.exp(-t_ring / (damping_time(chi_f) * M_f))[None]
    return np.concatenate([chebyshev_fit(ring, O), chebyshev_fit(plunge, O)])


def symmetric_coordinates(thetas):
    """u = (log q / L0, scaled chi_s, chi_a / A0) as GPRContraction forms them, and du/dtheta (B, 3, 3)."""
    q, chi1, chi2 = np.asarray(thetas, float).T
    lq = np.log(q)
    chi_s, chi_a = (chi1 + chi2) * 0.5, (chi1 - chi2) * 0.5
    span = CHI_HI - CHI_LO
    d = chi_s - CHI_LO
    u = np.column_stack([lq / L0, (d + d) / span - 1.0, chi_a / A0])
    jac = np.zeros((len(q), 3, 3))
    jac[:, 0, 0] = 1.0 / (q * L0)
    jac[:, 1, 1] = jac[:, 1, 2] = 1.0 / span
    jac[:, 2, 1], jac[:, 2, 2] = 0.5 / A0, -0.5 / A0
    return u, jac


def chebyshev_basis(u, derivative=False):
    """Trend basis (B, nt) at u (B, 3), and with derivative=True also d basis / du (B, nt, 3)."""
    B = len(u)
    T = np.ones((B, 3, DEGREE + 1))
    dT = np.zeros((B, 3, DEGREE + 1))
    if DEGREE >= 1:
        T[:, :, 1], dT[:, :, 1] = u, 1.0
    for k in range(2, DEGREE + 1):
        T[:, :, k] = 2 * u * T[:, :, k - 1] - T[:, :, k - 2]
        dT[:, :, k] = 2 * T[:, :, k - 1] + 2 * u * dT[:, :, k - 1] - dT[:, :, k - 2]
    a, b, c = TERMS.T
    basis = T[:, 0, a] * T[:, 1, b] * T[:, 2, c]
    if not derivative:
        return basis
    d = np.stack(
        [
            dT[:, 0, a] * T[:, 1, b] * T[:, 2, c],
            T[:, 0, a] * dT[:, 1, b] * T[:, 2, c],
            T[:, 0, a] * T[:, 1, b] * dT[:, 2, c],
        ],
        axis=-1,
    )
    return basis, d


def theta_contract_args(thetas):
    """The arguments of theta_contract_grad that depend on the batch, the same for every Regression (one
    trend basis): coordinates, their jacobian and the trend rows with their gradients."""
    u, jac = symmetric_coordinates(thetas)
    basis, dbasis = chebyshev_basis(u, derivative=True)
    trend = np.empty((len(u), 1, 4, len(TERMS)))
    trend[:, 0, 0] = basis
    trend[:, 0, 1:] = np.einsum("bta,bac->bct", dbasis, jac)
    return dict(kernel_coordinates=u, coordinate_jacobian=jac, trend_rows=trend)


def kernel(x, U, ls):
    h = (x[:, None, :] - U[None, :, :]) / ls
    return np.exp(-0.5 * (h**2).sum(axis=2))


def training_grid():
    lq = np.linspace(np.log(DOMAIN[0][1]), np.log(Q_MAX), 4)
    chi = np.linspace(CHI_LO, CHI_HI, 4)
    g = np.array([(np.exp(a), b, c) for a in lq for b in chi for c in chi])
    return g


@dataclass
class Regression:
    """Trend coefficients T (nt, M) and kernel weights A (n_train, M) of one GPR model."""

    U: np.ndarray
    T: np.ndarray
    A: np.ndarray
    Minv: np.ndarray = field(repr=False)
    fixed: dict = field(default_factory=dict, repr=False, compare=False)  # kept: fixed_contract_args, combined

    @classmethod
    def fit(cls, thetas, Y):
        U, _ = symmetric_coordinates(thetas)
        H = chebyshev_basis(U)
        T, *_ = np.linalg.lstsq(H, Y, rcond=None)
        K = kernel(U, U, LENGTH_SCALE) + NUGGET * np.eye(len(U))
        A = np.linalg.solve(K, Y - H @ T)
        return cls(U, T, A, np.linalg.inv(K))

    def predict(self, thetas, coordinates=None):
        """The fitted values at each source point (B, M); `coordinates`, theta_contract_args(thetas) where the
        caller has it already, gives the coordinates and the trend basis."""
        if coordinates is None:
            u, _ = symmetric_coordinates(thetas)
            basis = chebyshev_basis(u)
        else:
            u, basis = coordinates["kernel_coordinates"], coordinates["trend_rows"][:, 0, 0]
        return basis @ self.T + kernel(u, self.U, LENGTH_SCALE) @ self.A

    def combined(self, key, weights):
        """The regression of the real column combinations weights() (M, k), made once per key and kept: its
        predictions are predict(...).real @ weights(), to rounding."""
        if key not in self.fixed:
            W = weights()
            self.fixed[key] = Regression(self.U, self.T.real @ W, self.A.real @ W, self.Minv)
        return self.fixed[key]

    def contract_args(self, thetas, n_pieces, E, O, first=0):
        """theta_contract_grad's arguments for a batch: one group listing the n_pieces pieces from `first`
        on (of E x O coefficients each) as pieces 0 .. n_pieces - 1 of the result."""
        return {**self.fixed_contract_args(n_pieces, E, O, first), **theta_contract_args(thetas)}

    def fixed_contract_args(self, n_pieces, E, O, first=0):
        """The arguments of theta_contract_grad that every batch shares, made once per piece range and shape
        and handed out read-only: the pieces first .. first + n_pieces - 1 (see pieces_contract_args)."""
        return self.pieces_contract_args(tuple(range(first, first + n_pieces)), E, O)

    def pieces_contract_args(self, pieces, E, O):
        """The shared arguments of theta_contract_grad for the pieces `pieces` (a tuple, each of E x O
        coefficients) as pieces 0 .. len(pieces) - 1 of its result, made once and handed out read-only.
        The coefficient block holds the pieces' columns (trend rows, then kernel rows; columns padded to 8)."""
        key = (pieces, E, O)
        if key not in self.fixed:
            n_pieces, nt = len(pieces), self.T.shape[0]
            cols = np.concatenate([np.arange(p * E * O, (p + 1) * E * O) for p in pieces])
            M = cols.size
            npad = -(-M // 8) * 8
            block = np.zeros((nt + len(self.U), npad), complex)
            block[:nt, :M] = self.T[:, cols]
            block[nt:, :M] = 2.0 * self.A[:, cols]  # the unsymmetrised rows carry 1/2
            args = dict(
                training_coordinates=self.U.view(),  # a view: the model's own array stays writeable
                group_parity_sign=np.zeros(1),
                group_length_scale=LENGTH_SCALE[None, :],
                group_term_count=np.array([nt], np.int32),
                group_column_count=np.array([M], np.int32),
                group_padded_column_count=np.array([npad], np.int32),
                group_piece_offset=np.array([0, n_pieces], np.int32),
                group_piece_index=np.arange(n_pieces, dtype=np.int32),
                group_block_offset=np.array([0, block.size], np.int64),
                coefficient_blocks_real=np.ascontiguousarray(block.real).ravel(),
                coefficient_blocks_imag=np.ascontiguousarray(block.imag).ravel(),
            )
            for a in args.values():
                a.flags.writeable = False
            self.fixed[key] = {**args, "n_pieces": n_pieces, "n_elements": E, "n_order": O}
        return self.fixed[key]


@dataclass
class Model:
    E: int
    O: int
    E_mr: int
    O_mr: int
    breaks: np.ndarray
    inspiral: Regression
    merger: Regression
    gpr: object  # dz.GPRContraction of the inspiral
    swsph_tables: dict
    train_thetas: np.ndarray
    train_fits: np.ndarray = field(repr=False)

    @property
    def K(self):
        return len(MODES)

    @property
    def P(self):
        return N_FIXED + self.K

    def inspiral_contract_args(self, thetas):
        return self.inspiral.contract_args(thetas, self.P, self.E, self.O)

    def merger_contract_args(self, thetas):
        return self.merger.contract_args(thetas, 2 * self.K, self.E_mr, self.O_mr)

    def swsph_args(self, chi_f, M_f):
        """swsph_extras64's arguments for remnants (chi_f, M_f)."""
        s = self.swsph_tables
        return (s["chi_grid"], s["wtab"], s["is_mode"], s["ctab_re"], s["ctab_im"], s["kvalid"], chi_f, M_f, PHASE_SIGN)

    def swsph_gradients(self, thetas, remnants=None):
        """(dchi_f/dtheta (B, 3), rate gradient (B, 3, K), mixing chi-slopes (B, nblk, nl, nl)) of the
        rates and mixing that swsph_extras64 interpolates linearly on the remnant-spin grid; `remnants`
        is remnant(thetas) where the caller has it already."""
        s = self.swsph_tables
        chi_f, M_f, dchi, dM = remnant(thetas) if remnants is None else remnants
        grid = s["chi_grid"]
        i = np.clip(np.searchsorted(grid, chi_f, side="right") - 1, 0, len(grid) - 2)
        width = grid[i + 1] - grid[i]
        slope_w = (s["wtab"][:, i + 1] - s["wtab"][:, i]).T / width[:, None]  # (B, K)
        rate_v = np.stack([np.interp(chi_f, grid, row) for row in s["wtab"]], axis=1)
        rate = rate_v * PHASE_SIGN / M_f[:, None]
        drate = (slope_w * PHASE_SIGN / M_f[:, None])[:, None, :] * dchi[:, :, None] - (rate / M_f[:, None])[
            :, None, :
        ] * dM[:, :, None]
        ctab = s["ctab"]
        slopes = np.moveaxis((ctab[..., i + 1] - ctab[..., i]) / width, -1, 0)
        return dchi, drate, np.ascontiguousarray(slopes * s["live"])


def _swsph_tables(K, emm):
    chi, w22 = rate_grid()
    wtab = emm[:, None] * w22[None, :] / 2.0
    nblk, nl = MIXING_BLOCKS.shape
    kvalid = (MIXING_BLOCKS >= 0).sum(axis=1).astype(np.int32)
    eye = np.broadcast_to(np.eye(nl)[None, :, :, None], (nblk, nl, nl, len(chi)))
    off = (1 - np.eye(nl))[None, :, :, None]
    ctab_re = eye * (1.0 - 0.01 * chi**2) + off * 0.04 * chi
    ctab_im = off * 0.01 * np.sin(2 * chi) * np.array([1.0, -1.0, 1.0, -1.0])[:, None, None, None]
    lanes = np.arange(nl)
    return dict(
        chi_grid=chi,
        wtab=np.ascontiguousarray(wtab),
        is_mode=np.ones(K, np.int32),
        ctab_re=np.ascontiguousarray(ctab_re),
        ctab_im=np.ascontiguousarray(ctab_im),
        kvalid=kvalid,
        ctab=ctab_re + 1j * ctab_im,  # (nblk, nl, nl, G), for the gradients' slopes
        live=(lanes[None, :, None] < kvalid[:, None, None]) & (lanes[None, None, :] < kvalid[:, None, None]),
    )


def build_model(E=12, O=12, E_mr=len(PLUNGE_BREAKS) - 1, O_mr=12):
    """Fits of the training grid, their two GPR models and the spheroidal tables."""
    thetas = training_grid()
    arms = [pn_arm(th) for th in thetas]
    fits = np.array([arm_fit(a, E, O) for a in arms])  # (n_train, P, E, O)
    mr = np.array([mr_fit(a, O_mr) for a in arms])  # (n_train, 2K, E_mr, O_mr)
    n = len(thetas)
    inspiral = Regression.fit(thetas, fits.reshape(n, -1))
    merger = Regression.fit(thetas, mr.reshape(n, -1))
    P = fits.shape[1]
    gpr = dz.GPRContraction(P, E, O, DEGREE)
    gpr.set_sym_coords(L0, CHI_LO, CHI_HI, A0, False)
    gid = gpr.add_group(2, 0, np.arange(P, dtype=np.int32), inspiral.U, inspiral.T, TERMS)
    gpr.add_block(gid, LENGTH_SCALE, np.arange(P, dtype=np.int32), inspiral.A)
    gpr.add_var_key(2, LENGTH_SCALE, 1e-10, 0, inspiral.Minv, inspiral.U)
    gpr.set_var(np.zeros(P, np.int32), np.full(P, 1e-4))
    _, emm, _ = mode_tables()
    return Model(
        E, O, E_mr, O_mr, inspiral_breaks(E), inspiral, merger, gpr, _swsph_tables(len(MODES), emm), thetas, fits
    )


@dataclass
class Sources:
    thetas: np.ndarray  # (B, 3) q, chi1z, chi2z
    f_min: np.ndarray  # (B,) lowest frequency of f22 = x^1.5 / pi
    inclination: np.ndarray
    azimuth: np.ndarray


def fit_ends(model, thetas, coordinates=None):
    """(reach, end): f22 = x^1.5 / pi at the fits' first and last phase for each source point, from the
    GPR's x piece (its first element at u = -1, its last at u = +1).  Below the reach a row starts on an
    extension pack; at or above the end the fits hold no inspiral to start from.  `coordinates` as for
    Regression.predict."""
    E, O = model.E, model.O
    first, last = XPC * E * O, (XPC * E + E - 1) * O  # the x piece's first and last element

    def ends():
        W = np.zeros((model.P * E * O, 2))
        W[first : first + O, 0] = (-1.0) ** np.arange(O)  # T_o(-1)
        W[last : last + O, 1] = 1.0  # T_o(+1)
        return W

    x = model.inspiral.combined("x ends", ends).predict(thetas, coordinates)
    return x[:, 0] ** 1.5 / np.pi, x[:, 1] ** 1.5 / np.pi


def reach(model, thetas):
    """f22 at the fits' first phase for each source point: f_min below it engages an extension pack."""
    return fit_ends(model, thetas)[0]


# sources() computes the reach DRAW_ROWS rows at a time: the GPR's kernel rows take 1.5 kB per row while they
# are made, so a batch too large to run (which the demo refuses once drawn) holds little more than its source
# points.  The same bits as one call on the whole batch where the BLAS rounds a row of a product the same way
# whatever the number of rows (the reference BLAS of the toolchain root); other BLAS libraries may round the
# rows of a larger call differently, and keep the bits of a batch of up to DRAW_ROWS rows (every batch the
# tests, the benchmarks and the demo's default draw).
DRAW_ROWS = 4096


def sources(model, B, seed=1, below_every=4):
    """A batch of B source points; every `below_every`-th row (none for 0) asks for a lowest frequency
    below the fits' reach."""
    rng = np.random.default_rng(seed)
    thetas = np.column_stack([rng.uniform(1.05, 3.9, B), rng.uniform(-0.45, 0.45, B), rng.uniform(-0.45, 0.45, B)])
    f_reach = np.empty(B)
    for r in range(0, B, DRAW_ROWS):
        f_reach[r : r + DRAW_ROWS] = reach(model, thetas[r : r + DRAW_ROWS])
    f_min = f_reach * rng.uniform(1.02, 1.15, B)
    if below_every:
        low = slice(None, None, below_every)
        f_min[low] = f_reach[low] * rng.uniform(0.9, 0.95, len(f_min[low]))
    return Sources(thetas, f_min, rng.uniform(0.2, np.pi - 0.2, B), rng.uniform(0.0, 2 * np.pi, B))


PAST_THE_END = "f_min at or above the fits' end (f22 at their last phase)"  # the chain's words


def scalar_f_min(f_min):
    """f_min as a float: a real number as the chain takes one (real_values: TypeError naming f_min for any
    other), a scalar, finite and at least the chain's F_SPAN, else ValueError in the chain's words (below
    F_SPAN the packs of a grid of starts would take gigabytes before the span refused them)."""
    from examples.chain import BELOW_THE_SPAN, F_SPAN, real_values  # the chain imports this module

    a = real_values(f_min, "f_min")
    if a.ndim != 0:
        raise ValueError(f"f_min: expected a scalar, got {a.dtype} {a.shape}")
    f = float(a)
    if not np.isfinite(f):
        raise ValueError(f"f_min not finite: {f:g}")
    if not f > 0:
        raise ValueError(f"f_min not positive: {f:g}")
    if f < F_SPAN:
        raise ValueError(f"{BELOW_THE_SPAN}: {f:g}")
    return f


def starts(model, thetas, f_min):
    """Each source point's start at the lowest frequency f_min (a scalar), in M on the chain's time axis, as
    the chain computes it: where the fits' start-frequency stencil reaches f_min (fmin_starts64), and below
    the fits' reach the first knot of the extension pack (built with its time map only, no modes, which
    gives the same knots).  No waveform is made.  An f_min the chain refuses (not finite, not positive or
    below its floor F_SPAN) raises ValueError in its words, with the value; then each row is checked as the
    chain checks it (theta finite, q > 0, theta inside DOMAIN, f_min below the fits' end), the others'
    starts are computed, and a start that leaves the chain's allowed span is refused as the chain refuses
    it: the rows refused raise one ValueError as the chain's, "rows [..]: reason; ...; rows [..] leave the
    allowed span [..]", with `rows`."""
    from examples.chain import Failures, batch_thetas, check_rows, grid_bounds, off_span  # the chain imports this

    f_min = scalar_f_min(f_min)
    thetas = batch_thetas(thetas)
    B = len(thetas)
    failed = Failures()
    _, failed.refused = check_rows(model, thetas, np.full(B, f_min), np.zeros(B), np.zeros(B), False)
    kept = np.setdiff1d(np.arange(B), failed.refused_rows())
    if kept.size:
        tau0 = _starts(model, np.ascontiguousarray(thetas[kept]), f_min)
        if max(grid_bounds(tau0, np.ones(kept.size), np.zeros(kept.size))[2:]) >= 0:
            failed.off_span = kept[off_span(tau0, range(kept.size))].tolist()
    if failed:
        raise failed.error()
    return tau0


def _starts(model, thetas, f_min):
    """starts() of a checked f_min (a float) and thetas (float64, C-contiguous), in the chain's blocks (those
    of a Chain of the default step, 1 M): the extension packs of rows far below the fits' reach hold millions
    of knots, so the memory follows the chain's budget of a block, not the number of rows."""
    from examples.chain import BLOCK_ROWS, blocks, caller_rows, stencil  # the chain imports this module

    B = len(thetas)
    kidx, V = stencil(model.breaks, model.O)
    f = np.full(B, f_min)
    tau0 = np.empty(B)
    none = np.empty(0, np.int32)
    for rows in blocks(np.arange(B), BLOCK_ROWS, thetas, f, 1.0):
        rows = slice(rows[0], rows[-1] + 1)
        C, _ = model.gpr.evaluate_batch(thetas[rows])
        start, _, low = dz.fmin_starts64(
            np.ascontiguousarray(C[:, TAU].real), np.ascontiguousarray(C[:, XPC].real), kidx, V, f[rows]
        )
        flagged = np.flatnonzero(low)
        if flagged.size:
            with caller_rows(rows.start + flagged):
                pack = dz.build_extension_pack_batch(
                    model.breaks, np.ascontiguousarray(C[flagged, TAU]), np.ascontiguousarray(C[flagged, JPC]),
                    np.empty((flagged.size, 0, model.E, model.O), complex), none, none, none,
                    thetas[rows][flagged], f[rows][flagged],
                )  # fmt: skip
            took = np.flatnonzero(pack["engaged"])  # declined rows add no knots to the offsets
            start[flagged[took]] = pack["t_knots"][pack["offsets"][took]]
        tau0[rows] = start
    return tau0


# latest_start's search: a grid of LATEST_GRID points per axis of (log q, chi1z, chi2z), then boxes split
# in two along every axis while their bound exceeds the latest start seen by more than LATEST_TOL (M), at
# most LATEST_ROUNDS times; CURVATURE_SAFETY scales the curvature the second differences measure.
LATEST_GRID, LATEST_TOL, LATEST_ROUNDS, CURVATURE_SAFETY = 5, 0.5, 6, 2.0


def _box_max(a):
    """The largest of each box's eight corners on a grid of values (n0, n1, n2): (n0 - 1, n1 - 1, n2 - 1)."""
    n0, n1, n2 = a.shape
    return np.max(
        [a[i : n0 - 1 + i, j : n1 - 1 + j, k : n2 - 1 + k] for i in (0, 1) for j in (0, 1) for k in (0, 1)], 0
    )


def _box_bounds(values):
    """Upper bounds of a smooth function over each box of a grid, from its values (n0, n1, n2) at the grid's
    points: the largest corner plus the multilinear interpolant's error bound, sum over axes of h^2 / 8 times
    the largest |second derivative| along the axis, here |second difference| / 8 at the box's corners (a
    boundary point takes its neighbour's), scaled by CURVATURE_SAFETY."""
    bound = _box_max(values)
    for axis in range(3):
        v = np.moveaxis(values, axis, 0)
        d2 = np.abs(v[:-2] - 2 * v[1:-1] + v[2:])
        d2 = np.moveaxis(np.concatenate([d2[:1], d2, d2[-1:]]), 0, axis)
        bound = bound + CURVATURE_SAFETY * _box_max(d2) / 8
    return bound


def _box_grids(boxes, n):
    """The source points of an n-point grid over each box of (log q, chi1z, chi2z) ((m, 2, 3) corners low,
    high), box by box: (m n^3, 3)."""
    s = np.linspace(0.0, 1.0, n)
    u = boxes[:, :1, :] + (boxes[:, 1:, :] - boxes[:, :1, :]) * s[None, :, None]  # (m, n, 3)
    a, b, c = (u[:, :, i] for i in range(3))
    pts = np.stack(np.broadcast_arrays(a[:, :, None, None], b[:, None, :, None], c[:, None, None, :]), -1)
    pts = pts.reshape(-1, 3)
    thetas = np.column_stack([np.exp(pts[:, 0]), pts[:, 1], pts[:, 2]])
    thetas[:, 0] = np.clip(thetas[:, 0], DOMAIN[0][1], DOMAIN[0][2])  # exp(log q) may round outside
    return thetas


def latest_start(model, f_min):
    """The latest start at the lowest frequency f_min (a scalar) of any source point in DOMAIN, in M on the
    chain's time axis, rows below the fits' reach included: no source point of the domain starts later, and
    the bound is within a few M of the latest start (LATEST_TOL after the search's last round).  Every row of
    any chain call at this f_min is running at every sample t >= latest_start(model, f_min): a likelihood
    over those samples has no step where theta moves a row's start.  Not snapped to a grid: on the chain's
    grid (samples mr_hi - k dt) it is the samples with t >= the returned time.

    From starts only (`starts`, no waveform): a grid over DOMAIN in (log q, chi1z, chi2z), each box of which
    is bounded by its largest corner plus the interpolation error its second differences give (_box_bounds);
    a box whose bound exceeds the latest start seen by more than LATEST_TOL is split into eight, evaluated
    on its own 3 x 3 x 3 grid, and bounded again.  The result is the largest bound left.

    An f_min the chain refuses for some source point of DOMAIN raises ValueError in its words, with the
    value (TypeError for one that is not a real number, as the chain): not a scalar, not finite, not
    positive or below the chain's floor F_SPAN; at or above the fits' end, which varies by a few 1e-10 over
    DOMAIN (its lowest is bounded from below as the starts are from above, on the first grid); or low enough
    that a start leaves the chain's allowed span.  That last is looked for first at the domain's corners at
    frequencies halving from the fits' end down to f_min (a start moves at most 2^(8/3) times as far from
    the merger per halving): far below it a pack holds millions of knots, and a grid of them would take
    seconds."""
    from examples.chain import T_FIRST

    f_min = scalar_f_min(f_min)
    lo = np.array([np.log(DOMAIN[0][1]), DOMAIN[1][1], DOMAIN[2][1]])
    hi = np.array([np.log(DOMAIN[0][2]), DOMAIN[1][2], DOMAIN[2][2]])
    boxes = np.array([[lo, hi]])
    ends = fit_ends(model, _box_grids(boxes, LATEST_GRID))[1].reshape((LATEST_GRID,) * 3)
    end = -_box_bounds(-ends).max()
    if f_min >= end:
        raise ValueError(f"{PAST_THE_END}: {f_min:g} (its lowest in DOMAIN: {end:.6g})")
    off_span = ValueError(f"f_min {f_min:g}: rows of DOMAIN leave the allowed span [{T_FIRST}, {MR_HI}]")
    corners, f = _box_grids(boxes, 2), end / 2
    while f > f_min:
        if _starts(model, corners, f).min() < T_FIRST:
            raise off_span
        f /= 2

    def start_grids(boxes, n):
        """Starts on an n-point grid of each box ((m, 2, 3) corners low, high): (m, n, n, n)."""
        values = _starts(model, _box_grids(boxes, n), f_min)
        if values.min() < T_FIRST:
            raise off_span
        return values.reshape(len(boxes), n, n, n)

    def split(boxes, n):
        """The (n - 1)^3 sub-boxes of each box's n-point grid, box by box: (m (n - 1)^3, 2, 3)."""
        s = np.linspace(0.0, 1.0, n)
        w = boxes[:, 1, :] - boxes[:, 0, :]
        idx = np.array([(i, j, k) for i in range(n - 1) for j in range(n - 1) for k in range(n - 1)])
        low = boxes[:, None, 0, :] + w[:, None, :] * s[idx]
        high = boxes[:, None, 0, :] + w[:, None, :] * s[idx + 1]
        return np.stack([low, high], axis=2).reshape(-1, 2, 3)

    values = start_grids(boxes, LATEST_GRID)
    best = values.max()
    bounds = _box_bounds(values[0]).ravel()
    boxes = split(boxes, LATEST_GRID)
    settled = -np.inf  # the largest bound of the boxes no longer split
    for _ in range(LATEST_ROUNDS):
        open_ = bounds > best + LATEST_TOL
        settled = max(settled, bounds[~open_].max(initial=-np.inf))
        if not open_.any():
            break
        boxes = boxes[open_]
        values = start_grids(boxes, 3)
        best = max(best, values.max())
        bounds = np.concatenate([_box_bounds(v).ravel() for v in values])
        boxes = split(boxes, 3)
    return float(max(settled, bounds.max()))
