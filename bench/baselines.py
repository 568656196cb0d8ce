"""NumPy baselines shared by several benchmarks: the subsystem benchmark that times a kernel against one
of them, and bench/bench_chain.py, whose NumPy chain runs every stage through them.

Each baseline computes what its kernel computes, vectorised in NumPy (and Python loops where NumPy has
no vector form), to agreement within the tolerance its benchmark checks before timing.  Baselines that
only one benchmark uses stay in that benchmark; those the tests use too live in reference/.
"""

import math

import numpy as np

from reference.mr_segment_grad import mr_segment_grad as reference_mr_segment_grad
from reference.theta_contract_grad import theta_contract_grad as reference_theta_contract_grad

# ---------------------------------------------------------------------------------------------
# Glue


def span_pack_numpy(t, tau0, mr_lo, mr_hi, b0, tol):
    B, N = t.shape
    start, end = tau0 - tol, mr_hi + tol
    n0 = np.array([np.searchsorted(t[b], start[b], "left") for b in range(B)], np.int64)
    u = np.array([np.searchsorted(t[b], end, "right") for b in range(B)], np.int64)
    n1 = np.where(n0 < u, u, n0 + 1)
    J = int((n1 - n0).max())
    last = np.where(n1 < N, n1 - 1, N - 1)
    tg_pack = np.take_along_axis(t, np.minimum(n0[:, None] + np.arange(J), last[:, None]), axis=1)
    v = np.where(tg_pack > tau0[:, None], tg_pack, tau0[:, None])
    t_eval = np.where(v < mr_hi, v, mr_hi)
    i0 = min(int(np.searchsorted(t_eval[b], b0, "left")) for b in range(B))
    v = np.where(t_eval[:, i0:] > mr_lo, t_eval[:, i0:], mr_lo)
    tail = np.where(v < mr_hi, v, mr_hi)
    return tg_pack, t_eval, tail, n0.astype(np.int32), n1.astype(np.int32), np.array(i0)


def scatter_numpy(rows, n0, n1, N):
    out = np.zeros(rows.shape[:2] + (N,), rows.dtype)
    for b in range(len(rows)):
        out[b, :, n0[b] : n1[b]] = rows[b, :, : n1[b] - n0[b]]
    return out


def fmin_stencil_numpy(C_tau, C_x, kidx, V):
    """taug and f22 (B, S): products added in increasing o from +0.0, rounded apart (an odd last term
    is not fused here, hence not bitwise)."""
    ct, cx = C_tau[:, kidx, :], C_x[:, kidx, :]
    taug = np.zeros(ct.shape[:2])
    x = np.zeros(ct.shape[:2])
    for o in range(V.shape[1]):
        taug = taug + V[None, :, o] * ct[:, :, o]
        x = x + V[None, :, o] * cx[:, :, o]
    return taug, np.power(np.where(x > 1e-8, x, 1e-8), 1.5) / np.pi


def fmin_numpy(C_tau, C_x, kidx, V, f_min):
    taug, f22 = fmin_stencil_numpy(C_tau, C_x, kidx, V)
    S = f22.shape[1]
    # Interval of every row at once (ascending f22 rows): the last node not above f_min.
    j = np.clip((f22 <= f_min[:, None]).sum(axis=1) - 1, 0, S - 2)
    rows = np.arange(len(f_min))
    x0, x1, y0, y1 = f22[rows, j], f22[rows, j + 1], taug[rows, j], taug[rows, j + 1]
    starts = (f_min - x0) * ((y1 - y0) / (x1 - x0)) + y0
    starts = np.where(f_min < f22[:, 0], taug[:, 0], np.where(f_min > f22[:, -1], taug[:, -1], starts))
    flag = (f22[:, 0] > f_min * 1.000000000001).astype(np.uint8)
    return starts, f22[:, 0].copy(), flag


def grid_numpy(tau, msec, tc, mr_hi, t_first, t_last, check):
    t_lo, t_hi = msec * tau + tc, msec * mr_hi + tc
    lo_bad = np.flatnonzero((t_first - 1e-12) > t_lo)
    hi_bad = np.flatnonzero(t_hi > (1e-12 + t_last))
    return (
        np.array(t_lo.min(initial=np.inf)),
        np.array(t_hi.max(initial=-np.inf)),
        np.array(int(lo_bad[0]) if check and lo_bad.size else -1),
        np.array(int(hi_bad[0]) if check and hi_bad.size else -1),
    )


# ---------------------------------------------------------------------------------------------
# Element fits

# Samples per row block of the NumPy baselines: a few (block, P, N) complex temporaries of this
# size stay far below the memory budget while the full (B, P, N) result is written block by block.
BASELINE_BLOCK_SAMPLES = 1 << 21
# The inversion: ten halvings of [b_0, b_E], then at most this many Newton steps per sample.
LEVELS = 10
MAX_NEWTON = 30


def clenshaw(coef, O, x, x2, h=None):
    """Chebyshev series sum_k c_k T_k(x) of the gathered coefficients coef(k) and, given the half
    widths h, its phase derivative, in the evaluator's grouping of operations: b_k = ((2x b_{k+1}) +
    c_k) - b_{k+2} and d_k = ((2x d_{k+1}) + 2 b_{k+1}) - d_{k+2} from k = O - 1 down to 1, then
    y = (x b_1 + c_0) - b_2 and y' = ((x d_1 + b_1) - d_2) / h."""
    if O == 1:
        y = coef(0)
        return y, (None if h is None else np.zeros_like(y))
    b1 = coef(O - 1)
    b2 = np.zeros_like(b1)
    if h is not None:
        d1 = np.zeros_like(b1)
        d2 = np.zeros_like(b1)
    for k in range(O - 2, 0, -1):
        if h is not None:
            d = x2 * d1
            d += b1 + b1
            d -= d2
            d2, d1 = d1, d
        t = x2 * b1
        t += coef(k)
        t -= b2
        b2, b1 = b1, t
    y = x * b1
    y += coef(0)
    y -= b2
    if h is None:
        return y, None
    dy = x * d1
    dy += b1
    dy -= d2
    dy /= h
    return y, dy


def cheb_planes(coefs):
    """(O, B, P, E) copy of a (B, P, E, O) tensor: the order-k plane of a block of rows is one
    contiguous (rows, P, E) array, gathered with flat indices."""
    return np.ascontiguousarray(np.moveaxis(coefs, 3, 0))


def gather_index(rows, pieces, E, e):
    """Flat index into a contiguous (rows, pieces, E) plane of element e[r, n] of every
    (row, piece, sample): shape (rows, pieces, N)."""
    base = (np.arange(rows)[:, None] * pieces + np.arange(pieces)[None, :]) * E  # (rows, pieces)
    return base[:, :, None] + e[:, None, :]


def plane_series(planes, r0, r1, idx, x, h=None):
    """Series (and with h its phase derivative) of rows [r0, r1) of (O, B, pieces, E) planes at the
    flat indices idx, x broadcast over the piece axis."""
    return clenshaw(lambda k: np.take(planes[k, r0:r1].reshape(-1), idx), planes.shape[0], x, x + x, h)


class NumpyTimeMap:
    """Vectorised inversion of the time map (the real part of piece tau_piece): clamping at the map's
    end values, ten bisection levels over [b_0, b_E], then a masked safeguarded Newton iteration from
    each bracket's midpoint, every sample stopping once |step| <= (|phi_start| + 1) 4 eps."""

    def __init__(self, breaks, coefs, tau_piece):
        self.real = breaks.dtype.type
        self.breaks = breaks
        self.E = len(breaks) - 1
        tau = np.ascontiguousarray(coefs[:, tau_piece].real)  # (B, E, O)
        self.O = tau.shape[2]
        self.flat = tau.reshape(-1)
        self.eps = self.real(np.finfo(self.real).eps)

    def value(self, rows, phi, slope=False):
        """tau_b(phi), and with slope also tau_b'(phi), for the flat sample arrays rows and phi."""
        br = self.breaks
        e = np.clip(np.searchsorted(br, phi, side="right") - 1, 0, self.E - 1)
        a = br[e]
        h = (br[e + 1] - a) * self.real(0.5)
        x = (phi - a) / h - 1
        base = (rows * self.E + e) * self.O
        f, fp = clenshaw(lambda k: np.take(self.flat, base + k), self.O, x, x + x, h if slope else None)
        return (f, fp) if slope else f

    def invert(self, t, stats=None):
        """Phases (B, N) of the times t (B, N).  stats, when given, receives the number of clamped
        samples, of Newton evaluations (active lanes summed over the steps), of samples that did
        not converge, and every sample's bracket path (-1 when clamped)."""
        B, N = t.shape
        real = self.real
        b_lo, b_hi = self.breaks[0], self.breaks[-1]
        ends = self.value(np.repeat(np.arange(B), 2), np.tile(np.array([b_lo, b_hi], real), B)).reshape(B, 2)
        low = t <= ends[:, :1]
        high = ~low & (t >= ends[:, 1:])
        phi = np.where(low, b_lo, b_hi).astype(real)
        free = np.flatnonzero(~(low | high))
        rows = free // N
        tf = t.reshape(-1)[free]

        lo = np.full(free.size, b_lo, real)
        hi = np.full(free.size, b_hi, real)
        path = np.zeros(free.size, np.int32) if stats is not None else None
        for _ in range(LEVELS):
            mid = (hi + lo) * real(0.5)
            up = tf >= self.value(rows, mid)
            lo = np.where(up, mid, lo)
            hi = np.where(up, hi, mid)
            if path is not None:
                path = path + path + up
        p = (hi + lo) * real(0.5)
        tol = (np.abs(p) + 1) * (self.eps * 4)

        active = np.arange(free.size)
        evaluations = 0
        for _ in range(MAX_NEWTON):
            if active.size == 0:
                break
            pa, ta = p[active], tf[active]
            f, fp = self.value(rows[active], pa, slope=True)
            evaluations += active.size
            step = (f - ta) / fp
            going = ~(np.abs(step) <= tol[active])
            active, pa, ta, f, step = active[going], pa[going], ta[going], f[going], step[going]
            up = ta >= f
            la = np.where(up, pa, lo[active])
            ha = np.where(up, hi[active], pa)
            pa = pa - step
            pa = np.where((la < pa) & (pa < ha), pa, (ha + la) * real(0.5))
            lo[active], hi[active], p[active] = la, ha, pa
        phi.reshape(-1)[free] = p
        if stats is not None:
            full_path = np.full(B * N, -1, np.int32)
            full_path[free] = path
            stats.update(
                clamped=int(B * N - free.size),
                evaluations=int(evaluations),
                nonconverged=int(active.size),
                path=full_path.reshape(B, N),
            )
        return phi


class NumpyRowEvaluator:
    """Vectorised evaluation at per-row phases (B, N): element search, Clenshaw over the gathered
    coefficients, and the factor exp(i m phase_sign phi) formed once per distinct m.  With gradient
    coefficients and a time map it also forms the gradients at fixed time:
    dV/dtheta_d = (G_d + sigma_d (C' + i mu C)) F with sigma_d = -Re(G_tau,d) / tau'."""

    def __init__(self, breaks, m, phase_sign, coefs, gcoefs=None, tau_piece=None):
        self.real = breaks.dtype.type
        self.breaks = breaks
        self.E = len(breaks) - 1
        self.P = coefs.shape[1]
        self.ctype = coefs.dtype
        mu = (np.asarray(m) * phase_sign).astype(self.real)
        self.mu_unique, self.mu_of_piece = np.unique(mu, return_inverse=True)
        self.mu = mu
        self.planes = cheb_planes(coefs)
        if tau_piece is not None:
            self.time_map = NumpyTimeMap(breaks, coefs, tau_piece)
        if gcoefs is not None:
            self.D = gcoefs.shape[1] // self.P
            self.gplanes = cheb_planes(gcoefs)
            if tau_piece is not None:
                # Re of the time map's gradient series, one pseudo-piece per direction: (O, B, D, E)
                self.gtau = np.ascontiguousarray(self.gplanes[:, :, tau_piece :: self.P].real)

    def _block(self, phi, r0, r1):
        br = self.breaks
        ph = phi[r0:r1]
        e = np.clip(np.searchsorted(br, ph, side="right") - 1, 0, self.E - 1)
        a = br[e]
        h = (br[e + 1] - a) * self.real(0.5)
        x = (ph - a) / h - 1
        rot = np.exp(1j * (self.mu_unique[None, :, None] * ph[:, None, :]))[:, self.mu_of_piece]
        return e, h, x, rot

    def evaluate(self, phi):
        B, N = phi.shape
        P = self.P
        out = np.empty((B, P, N), self.ctype)
        rows = max(1, BASELINE_BLOCK_SAMPLES // max(1, P * N))
        for r0 in range(0, B, rows):
            r1 = min(B, r0 + rows)
            e, _, x, rot = self._block(phi, r0, r1)
            y, _ = plane_series(self.planes, r0, r1, gather_index(r1 - r0, P, self.E, e), x[:, None, :])
            np.multiply(y, rot, out=out[r0:r1])
        return out

    def evaluate_time(self, t):
        phi = self.time_map.invert(t)
        return self.evaluate(phi), phi

    def evaluate_time_grad(self, t):
        phi = self.time_map.invert(t)
        B, N = phi.shape
        P, D = self.P, self.D
        values = np.empty((B, P, N), self.ctype)
        grads = np.empty((B, D, P, N), self.ctype)
        rows = max(1, BASELINE_BLOCK_SAMPLES // max(1, (1 + D) * P * N))
        for r0 in range(0, B, rows):
            r1 = min(B, r0 + rows)
            nr = r1 - r0
            e, h, x, rot = self._block(phi, r0, r1)
            # Slope of the time map and the phase sensitivities sigma_d = -Re(G_tau,d) / tau'.
            rr = np.repeat(np.arange(r0, r1), N)
            _, slope = self.time_map.value(rr, phi[r0:r1].reshape(-1), slope=True)
            xd = x[:, None, :]
            g_tau, _ = plane_series(self.gtau, r0, r1, gather_index(nr, D, self.E, e), xd)
            sigma = -g_tau / slope.reshape(nr, 1, N)  # (rows, D, N)
            # Pieces: C and C' together, then V = C F and K = C' + i mu C.
            c, dc = plane_series(self.planes, r0, r1, gather_index(nr, P, self.E, e), xd, h[:, None, :])
            np.multiply(c, rot, out=values[r0:r1])
            k = dc
            k += (1j * self.mu[None, :, None]) * c
            del c, dc
            # Directions: G_d, then (G_d + sigma_d K) F.
            g, _ = plane_series(self.gplanes, r0, r1, gather_index(nr, D * P, self.E, e), xd)
            g = g.reshape(nr, D, P, N)
            g += sigma[:, :, None, :] * k[:, None]
            np.multiply(g, rot[:, None], out=grads[r0:r1])
        return values, grads, phi


def assemble_numpy(*, h_insp, idx, h_mr, jdx, i0, t_geo, tau0, t_start, tau_end, mr_hi, b0, blend1, wp, wm):
    """Boolean masks, the gathered modes, the np.cos blend over the tail and the sum over K."""
    t = t_geo
    real = t.dtype.type
    tol, mr_hi, b0, blend1 = real(1e-9), real(mr_hi), real(b0), real(blend1)
    tau0, tau_end = tau0[:, None], tau_end[:, None]
    live = (t >= tau0 - tol) & (t <= mr_hi + tol) & ~(t < t_start[:, None] - tol)
    h = h_insp[:, idx]  # (B, K, N)
    tt = np.minimum(mr_hi, np.maximum(tau0, t[:, i0:]))
    x = np.clip((tt - b0) / (np.minimum(blend1, tau_end) - b0), real(0), real(1))
    w = ((1 - np.cos(real(np.pi) * x)) * real(0.5))[:, None]
    tail = h[:, :, i0:]
    tail *= (tau_end >= tt)[:, None] * (1 - w)
    tail += w * h_mr[:, jdx]
    s = np.einsum("bkn,bk->bn", np.conj(h), wm) + np.einsum("bkn,bk->bn", h, wp)
    s[~live] = 0
    return s.real.copy(), -s.imag


def cubic(c, d):
    """c[3] + c[2] d + c[1] d^2 + c[0] d^3 over gathered coefficient rows."""
    return c[3] + c[2] * d + c[1] * d**2 + c[0] * d**3


def numpy_hybrid_batch(t_knots, offsets, phi_coefs, coffsets, phi_knots, mode_coefs, m, s, t):
    B, J = t.shape
    n_b = np.diff(offsets)
    row = np.repeat(np.arange(B), n_b)
    first, last = offsets[:-1, None], n_b[:, None] - 2

    def segments(knots, x):
        # Rows shifted apart by more than any row's span keep one sorted array for all of them.
        gap = 2.0 * (max(np.ptp(knots), np.ptp(x[np.isfinite(x)])) + 1.0)
        shift = gap * np.arange(B)
        g = np.searchsorted(knots + shift[row], x + shift[:, None], side="right") - 1
        return np.clip(g - first, 0, last)

    k = segments(t_knots, t)
    phi = cubic(phi_coefs[:, coffsets[:-1, None] + k], t - t_knots[first + k])
    p = segments(phi_knots, phi)
    cols = coffsets[:-1, None] + p
    dy = phi - phi_knots[first + p]
    strain = np.empty((B, len(m), J), np.complex128)
    for q in range(len(m)):
        strain[:, q] = cubic(mode_coefs[q][:, cols], dy) * np.exp(1j * m[q] * s * phi)
    return strain


# ---------------------------------------------------------------------------------------------
# GPR models

# theta_contract_grad's NumPy form, which the tests share, is written once in reference/.
tcg_baseline = reference_theta_contract_grad


# ---------------------------------------------------------------------------------------------
# Harmonics and merger-ringdown

FOUR_PI = 12.566370614359172


def goldberg_terms(l, m):
    """[(coef, cos power, sin power)] of -2Y_lm."""
    norm = math.sqrt(
        (2 * l + 1)
        / FOUR_PI
        * math.factorial(l + m)
        * math.factorial(l - m)
        / (math.factorial(l - 2) * math.factorial(l + 2))
    )
    return [
        (
            (-1) ** (l - r + m) * norm * math.comb(l + 2, r) * math.comb(l - 2, r - 2 - m),
            2 * r - 2 - m,
            2 * l - 2 * r + 2 + m,
        )
        for r in range(l + 3)
        if 0 <= r - 2 - m <= l - 2
    ]


def swsh_numpy(modes, terms, inclination, azimuth):
    c, s_ = np.cos(0.5 * inclination), np.sin(0.5 * inclination)
    out = np.empty((len(c), len(modes)), np.complex128)
    for k, ((_, m), terms) in enumerate(zip(modes, terms)):
        acc = np.zeros_like(c)
        for coef, p, q in terms:
            acc += coef * np.power(c, p) * np.power(s_, q)
        out[:, k] = acc * np.exp(1j * m * azimuth)
    return out


def extras_numpy(*, chi_grid, wtab, is_mode, ctab_re, ctab_im, kvalid, chi_f, M_f, s_rot, real=np.float64):
    """One np.interp over all rows per piece and per valid entry and part; results in the precision `real`."""
    x, grid = chi_f, chi_grid
    B, P = len(x), len(wtab)
    nblk, nl = ctab_re.shape[:2]
    rates = np.zeros((B, P))
    for p in np.flatnonzero(is_mode):
        rates[:, p] = (np.interp(x, grid, wtab[p]) * s_rot) / M_f
    mixing = np.zeros((B, nblk, nl, nl), np.complex128)
    for k, w in enumerate(kvalid):
        for r in range(min(w, nl)):
            for c in range(min(w, nl)):
                mixing[:, k, r, c].real = np.interp(x, grid, ctab_re[k, r, c])
                mixing[:, k, r, c].imag = np.interp(x, grid, ctab_im[k, r, c])
    return rates.astype(real), mixing.astype(np.complex64 if real == np.float32 else np.complex128)


# mr_segment_grad's NumPy form, which the tests share, is written once in reference/.
segment_numpy = reference_mr_segment_grad


def blend_numpy(h_p, h_r, w):
    w = w[:, None, :]
    return (1 - w) * h_p + w * h_r


def ragged(packs):
    """Per-row packs laid end to end as the batch lays them: offsets, coffsets, then the arrays."""
    n = np.array([p[0].size for p in packs])
    offsets = np.r_[0, np.cumsum(n)].astype(np.int64)
    coffsets = np.r_[0, np.cumsum(n - 1)].astype(np.int64)
    return [offsets, coffsets] + [np.concatenate([p[i] for p in packs], axis=-1) for i in range(4)]
