"""Benchmark of the GPR coefficient models against vectorised NumPy baselines: GPRContraction, the
spheroidal scalar map and its gradient, and the anchor contraction.

    tools/sid run python3 -m bench.bench_gpr [--quick] [--only PART,PART]

GPRContraction (parts evaluate_batch, evaluate_batch_into).  The model: P = 32 pieces of E = 16
elements and O = 25 coefficients, four groups of eight pieces
(coordinate schemes 0 and 1 alternating) with n_terms = 20 trend terms, n_train = 200 training
points and one block of weights each, four variance keys of n = 200 points (45 MB of weights);
evaluate_batch at B = 1, 4, 16, 64 and 256 (a call's fixed cost shows at B = 1, where the
launches too small for the team run on the calling thread).  The baseline forms
the same predictions with NumPy: np.exp kernel rows, matmuls of the real basis and kernel rows
with the real and imaginary planes of the weights, the scatter into pieces, and the variances.
Its matmuls run in whatever BLAS NumPy loaded, which the report names: the fixed-order sums of
our kernel compare fairly with an unblocked single-thread BLAS (Debian's reference BLAS); an
optimised, blocked BLAS is reported without a goal.

Scalar maps and anchor contraction (parts map, grad, anchor, matmul):
- map: swsph_scalar_map for B = 4096 rows (and B = 1), nt = 30 trend terms, n_train = 500 training points,
  degree 7, against the vectorised NumPy body ((B, n_train) distances, np.exp, NumPy sums),
  checked within 1e-13 relative before timing; "rows bitwise" is the share of rows whose bits
  equal NumPy's (np.exp need not round as the C library's exp does).  Goal: 5x at 8 threads.
- grad: swsph_scalar_map_grad on the same model, against the NumPy body that computes the two
  kernel exponentials once and reuses them for the three partials (ours recomputes nothing either:
  its eight sums per row share one pass).  Goal: 2.5x.
- anchor: anchor_contract64 for n_rows = 64 (and 1), n_cols = 2048, n_trend = 20, n_kern = 280, against a
  NumPy Dot2 vectorised over the outputs, with TwoProduct by Veltkamp splitting; on these moderate
  exponents it is bitwise ours, which is checked before timing.  Goal: 10x.
- matmul: the same contraction against np.matmul, for scale only (no goal): Dot2 costs about ten
  times the flops of a plain product and cannot be blocked or vectorised across terms.

Part theta_contract_grad: G = 4 groups of 8 pieces (P = 32, every piece listed), 30 trend terms per
group, n_train = 300, E = 16, O = 25 (nc = np = 3200 columns and 330 block rows per group, 68 MB of
coefficient blocks), at B = 1, 4, 16, 64 and 256; random coordinates, Jacobians, trend rows and
blocks, parity signs +1, -1, +1, -1.  Its baseline: kernel rows by np.exp with their
theta-derivatives (the Jacobian folded in by einsum), per group one matmul of the stacked
(B * 4 channels, 330) trend and kernel rows with each plane of the block, and the scatter into
(B, P, E, O) and (B, 3, P, E, O); checked within 1e-12 before timing.  The report adds the peak
resident memory that one call adds, ours and NumPy's (freed heap memory is returned and the
high-water mark reset before each call).

Floor and bandwidth (parts evaluate_batch and theta_contract_grad): the bytes of weights a call reads
(the trend and kernel weights of the groups, or the two coefficient planes) and, right after each call
is timed, the floor: a compiled read of a buffer of as many bytes, hot, on the worker's threads
(read_words of bench/sincos_reference.c).  Each call is given beside its floor at 1 and 8 threads and
as a multiple of it: only these ratios hold from one run to the next on a shared machine whose memory
speed swings.  Beside them, the GB/s that reading the weights once takes at the call's median time
against the machine's triad (a[i] = b[i] + s c[i] over three arrays of 2^24 doubles, 24 bytes an
element) in the same worker.  A small batch is bounded by the floor, a large one by its arithmetic.

LAUNCH_ESTIMATES: every launch constant of src/gpr with its launch label, a call that runs that launch and
the count of every term of its estimate (bench_launch).
"""

import dataclasses
import functools
import os

import numpy as np

from bench import harness
from bench.baselines import tcg_baseline

P, E, O = 32, 16, 25
EO = E * O
GROUPS, PER_GROUP = 4, 8
N_TERMS, N_TRAIN, N_KEY, DEGREE = 20, 200, 200, 4
LS = np.array([0.6, 0.7, 0.8])
BOUNDS = np.array([[0.0, np.log(8.0)], [-0.8, 0.8], [-0.8, 0.8]])
SYM = (np.log(8.0), -0.8, 0.8, 0.8, True)
GOAL_SPEEDUP, GOAL_SCALING, GOAL_HALF = 10, 0.75, 0.60


def cnormal(rng, shape, scale=1.0):
    return (rng.normal(size=shape) + 1j * rng.normal(size=shape)) * scale


def kernel(x, U, ls):
    """exp(-|(x - U) / ls|^2 / 2) for rows x (B, 3) and training points U (n, 3): (B, n)."""
    h = (x[:, None, :] - U[None, :, :]) / ls
    return np.exp(-0.5 * np.einsum("bnj,bnj->bn", h, h))


def make_model(seed=20_260_611):
    """The model's arrays, the way both the module and the baseline take them."""
    rng = np.random.default_rng(seed)
    decay = np.tile(0.7 ** np.arange(O), E * PER_GROUP)
    groups = []
    for k in range(GROUPS):
        terms = rng.integers(0, DEGREE + 1, (N_TERMS, 3)).astype(np.int32)
        groups.append(
            {
                "scheme": k % 2,
                "gidx": np.arange(k * PER_GROUP, (k + 1) * PER_GROUP, dtype=np.int32),
                "U": rng.uniform(-1, 1, (N_TRAIN, 3)),
                "T": cnormal(rng, (N_TERMS, PER_GROUP * EO)) * decay,
                "terms": terms,
                "A": cnormal(rng, (N_TRAIN, PER_GROUP * EO), 1e-2) * decay,
            }
        )
    keys = []
    for k in range(4):
        U = rng.uniform(-1, 1, (N_KEY, 3))
        K = kernel(U, U, LS) + 0.1 * np.eye(N_KEY)
        keys.append({"scheme": k % 2, "U": U, "Minv": np.linalg.inv(K), "nug": 1e-8})
    return {
        "groups": groups,
        "keys": keys,
        "piece_key": np.repeat(np.arange(4, dtype=np.int32), P // 4),
        "msv": rng.uniform(0.5, 2.0, P),
    }


def build(dz, model):
    g = dz.GPRContraction(P, E, O, DEGREE)
    g.set_default_coords(BOUNDS)
    g.set_sym_coords(*SYM)
    for grp in model["groups"]:
        gid = g.add_group(grp["scheme"], 0, grp["gidx"], grp["U"], grp["T"], grp["terms"])
        g.add_block(gid, LS, np.arange(PER_GROUP, dtype=np.int32), grp["A"])
    for key in model["keys"]:
        g.add_var_key(key["scheme"], LS, key["nug"], 0, key["Minv"], key["U"])
    g.set_var(model["piece_key"], model["msv"])
    return g


# ------------------------------------------------------------------------------------ baseline


def coords(thetas, scheme, clamp):
    v = np.column_stack([np.log(thetas[:, 0]), thetas[:, 1], thetas[:, 2]])
    if scheme == 0:
        lo, hi = BOUNDS[:, 0], BOUNDS[:, 1]
        x = 2 * (v - lo) / (hi - lo) - 1
        return np.clip(x, -1, 1) if clamp else x
    L0, chi_lo, chi_hi, A0, _ = SYM
    q = thetas[:, 0]
    chi_s, chi_a = (v[:, 1] + v[:, 2]) / 2, (v[:, 1] - v[:, 2]) / 2
    eta = q / (1 + q) ** 2
    chi_s = chi_s + (q - 1) / (q + 1) * chi_a / (1 - 76 * eta / 113)
    return np.column_stack([v[:, 0] / L0, 2 * (chi_s - chi_lo) / (chi_hi - chi_lo) - 1, chi_a / A0])


def chebyshev(x, scheme):
    """(B, 3, DEGREE + 1) tables."""
    k = np.arange(DEGREE + 1)
    if scheme == 0:
        return np.cos(k * np.arccos(x)[..., None])
    T = [np.ones_like(x), x]
    for _ in range(2, DEGREE + 1):
        T.append(2 * x * T[-1] - T[-2])
    return np.stack(T, axis=-1)


def sym_kernel(x, U, ls, sg=1.0):
    return 0.5 * (kernel(x, U, ls) + sg * kernel(x * [-1, 1, -1], U, ls))


def baseline(s, dest):
    """NumPy's prediction of the wanted pieces into dest (B, P, E, O) and the (B, P) variances."""
    thetas = s["thetas"]
    out = dest.reshape(len(thetas), P, EO)
    for grp in s["baseline_groups"]:
        x = coords(thetas, grp["scheme"], True)
        tables = chebyshev(x, grp["scheme"])
        terms = grp["terms"]
        basis = tables[:, 0, terms[:, 0]] * tables[:, 1, terms[:, 1]] * tables[:, 2, terms[:, 2]]
        rows = sym_kernel(x, grp["U"], LS) if grp["scheme"] == 1 else kernel(x, grp["U"], LS)
        re = basis @ grp["T_re"] + rows @ grp["A_re"]
        im = basis @ grp["T_im"] + rows @ grp["A_im"]
        pieces = grp["pieces"]
        out[:, pieces] = (re + 1j * im).reshape(len(thetas), len(pieces), EO)
    values = []
    for key in s["model"]["keys"]:
        x = coords(thetas, key["scheme"], False)
        if key["scheme"] == 0:
            rows, prior = kernel(x, key["U"], LS), 1.0
        else:
            rows = sym_kernel(x, key["U"], LS)
            prior = 0.5 * (1 + np.exp(-0.5 * ((2 * x[:, 0] / LS[0]) ** 2 + (2 * x[:, 2] / LS[2]) ** 2)))
        quad = np.einsum("bn,bn->b", rows @ key["Minv"].T, rows)
        values.append(np.maximum(prior - quad, key["nug"]))
    var = np.stack(values, axis=1)[:, s["model"]["piece_key"]] * s["model"]["msv"]
    return dest, var


def baseline_groups(model, wanted):
    """Per group, the real and imaginary planes of the wanted pieces' columns of T and A."""
    out = []
    for grp in model["groups"]:
        keep = np.flatnonzero(wanted[grp["gidx"]])
        cols = (keep[:, None] * EO + np.arange(EO)).ravel()
        T, A = grp["T"][:, cols], grp["A"][:, cols]
        out.append(
            {
                "scheme": grp["scheme"],
                "terms": grp["terms"],
                "U": grp["U"],
                "pieces": grp["gidx"][keep],
                "T_re": np.ascontiguousarray(T.real),
                "T_im": np.ascontiguousarray(T.imag),
                "A_re": np.ascontiguousarray(A.real),
                "A_im": np.ascontiguousarray(A.imag),
            }
        )
    return out


# ------------------------------------------------------------------------------------ cases

MODEL = None


def setup(dz, dtype, B, half=False):
    global MODEL
    if MODEL is None:
        MODEL = make_model()
    rng = np.random.default_rng(B)
    thetas = np.column_stack([rng.uniform(1, 8, B), rng.uniform(-0.8, 0.8, B), rng.uniform(-0.8, 0.8, B)])
    wanted = np.ones(P, bool)
    if half:
        wanted[1::2] = False
    dst = np.where(wanted, np.arange(P), -1).astype(np.int32)
    return {
        "g": build(dz, MODEL),
        "model": MODEL,
        "thetas": thetas,
        "dst": dst,
        "wanted": wanted,
        "dest": np.zeros((B, P, E, O), np.complex128),
        "numpy_dest": np.zeros((B, P, E, O), np.complex128),
        "baseline_groups": baseline_groups(MODEL, wanted),
    }


within_1e12 = harness.within(1e-12)

# Batch sizes of the floor sweep, for both contractions.
SWEEP = (1, 4, 16, 64, 256)


# ---------------------------------------------------------------------------------------------
# Scalar map


def map_setup(dz, dtype, B, nt, n_train, degree):
    rng = np.random.default_rng(B + nt + n_train)
    thetas = np.column_stack([rng.uniform(-2, 2, B), rng.uniform(-0.9, 0.9, B), rng.uniform(-0.9, 0.9, B)])
    model = {
        "terms": rng.integers(0, degree + 1, (nt, 3)).astype(np.int32),
        "trend": rng.normal(size=nt),
        "alpha": rng.normal(size=n_train),
        "U": np.column_stack(
            [rng.uniform(-1.3, 1.3, n_train), rng.uniform(-1, 1, n_train), rng.uniform(-1.2, 1.2, n_train)]
        ),
        "ls": np.array([0.45, 0.6, 0.8]),
        "L0": 1.7,
        "chi_lo": -0.9,
        "chi_hi": 0.95,
        "A0": 0.6,
        "degree": degree,
    }
    args = (thetas, *model.values())
    return {"map": dz.swsph_scalar_map, "grad": dz.swsph_scalar_map_grad, "args": args, **model, "thetas": thetas}


MIRROR = (-1.0, 1.0, -1.0)  # the exchange of the two bodies in (x0, x1, x2)


def coordinates(s):
    th = s["thetas"]
    span = s["chi_hi"] - s["chi_lo"] if s["chi_hi"] > s["chi_lo"] else 1.0
    x0 = th[:, 0] / s["L0"]
    chi_s = (th[:, 1] + th[:, 2]) * 0.5
    x1 = (2.0 * (chi_s - s["chi_lo"])) / span - 1.0
    x2 = ((th[:, 1] - th[:, 2]) * 0.5) / s["A0"]
    return np.stack([x0, x1, x2]), span


def chebyshev_tables(X, degree):
    """Values and derivatives by the recurrences: per coordinate a (B, degree + 1) table."""
    values, derivatives = [], []
    for x in X:
        T = [np.ones_like(x), x]
        w = x + x
        for _ in range(2, degree + 1):
            T.append(w * T[-1] - T[-2])
        U = [np.ones_like(x), w]
        for _ in range(2, degree):
            U.append(w * U[-1] - U[-2])
        dT = [np.zeros_like(x)] + [float(k) * U[k - 1] for k in range(1, degree + 1)]
        values.append(np.stack(T[: degree + 1], axis=1))
        derivatives.append(np.stack(dT, axis=1))
    return values, derivatives


def kernel_parts(s, X):
    """Direct and mirrored kernels (B, n_train), and per coordinate the differences u - x and
    u - x' (B, n_train).  Every array is (B, n_train) in C order, so each row sums pairwise."""
    U, ls = s["U"], s["ls"]
    mirror = [MIRROR[j] * X[j] for j in range(3)]  # exact sign flips
    d = [(X[j][:, None] - U[None, :, j]) / ls[j] for j in range(3)]
    dm = [(mirror[j][:, None] - U[None, :, j]) / ls[j] for j in range(3)]
    q = ((0.0 + d[0] * d[0]) + d[1] * d[1]) + d[2] * d[2]
    qm = ((0.0 + dm[0] * dm[0]) + d[1] * d[1]) + dm[2] * dm[2]
    diff = [U[None, :, j] - X[j][:, None] for j in range(3)]
    diff_m = [U[None, :, j] - mirror[j][:, None] for j in range(3)]
    return np.exp(q * -0.5), np.exp(qm * -0.5), diff, diff_m


def trend_rows(T, terms, j_derivative=None, dT=None):
    """(B, nt) trend products, one factor replaced by its derivative when asked.  C order, so that
    NumPy sums each row pairwise (a fancy index along axis 1 leaves the result in F order)."""
    f = [np.ascontiguousarray((dT if j == j_derivative else T)[j][:, terms[:, j]]) for j in range(3)]
    return (f[0] * f[1]) * f[2]


def numpy_map(s):
    X, _ = coordinates(s)
    T, _ = chebyshev_tables(X, s["degree"])
    k, km, _, _ = kernel_parts(s, X)
    S_T = np.sum(trend_rows(T, s["terms"]) * s["trend"], axis=1)
    S_K = np.sum(((km + k) * 0.5) * s["alpha"], axis=1)
    return S_K + S_T


def numpy_grad(s):
    X, span = coordinates(s)
    T, dT = chebyshev_tables(X, s["degree"])
    k, km, diff, diff_m = kernel_parts(s, X)
    alpha, trend, terms = s["alpha"], s["trend"], s["terms"]
    y = np.sum(trend_rows(T, terms) * trend, axis=1) + np.sum(((km + k) * 0.5) * alpha, axis=1)
    g = []
    for j in range(3):
        L = s["ls"][j] * s["ls"][j]
        p = (((((diff_m[j] / L) * km) * MIRROR[j]) + ((diff[j] / L) * k)) * 0.5) * alpha
        g.append(np.sum(p, axis=1) + np.sum(trend_rows(T, terms, j, dT) * trend, axis=1))
    a = g[1] / span
    b = (g[2] / s["A0"]) * 0.5
    return np.column_stack([y, g[0] / s["L0"], a + b, a - b])


def rel_err(ours, ref):
    """Largest difference over the largest value."""
    return float(np.max(np.abs(ours - ref))) / float(np.max(np.abs(ref)))


def close_and_bitwise_rows(ours, ref, dtype):
    """Within 1e-13 of the largest value, and the share of rows whose bits equal NumPy's."""
    err = rel_err(ours, ref)
    if not err <= 1e-13:
        raise harness.Disagreement(f"disagrees with NumPy beyond 1e-13 (rel err {err:.3g})")
    same = (ours.reshape(len(ours), -1).view(np.uint64) == ref.reshape(len(ref), -1).view(np.uint64)).all(axis=1)
    return {"max rel err": err, "rows bitwise": float(same.mean())}


# ---------------------------------------------------------------------------------------------
# Anchor contraction


def anchor_setup(dz, dtype, n_rows, n_cols, n_trend, n_kern):
    rng = np.random.default_rng(n_rows + n_cols)
    rows, krows = rng.normal(size=(n_rows, n_trend)), rng.normal(size=(n_rows, n_kern))
    trend = rng.normal(size=(n_trend, n_cols)) + 1j * rng.normal(size=(n_trend, n_cols))
    alpha = rng.normal(size=(n_kern, n_cols)) + 1j * rng.normal(size=(n_kern, n_cols))
    return {"fn": dz.anchor_contract64, "args": (rows, trend, krows, alpha)}


SPLITTER = 134217729.0  # 2**27 + 1


def split(a):
    """Veltkamp: a = hi + lo exactly, each half with at most 26 significant bits."""
    c = SPLITTER * a
    hi = c - (c - a)
    return hi, a - hi


class VectorDot2:
    """Dot2 sums of every (row, column) pair at once, TwoProduct by Dekker's split products."""

    def __init__(self, shape):
        self.s = np.zeros(shape)
        self.comp = np.zeros(shape)

    def add(self, x, x_hi, x_lo, y, y_hi, y_lo):
        p = x * y
        e = x_lo * y_lo - (((p - x_hi * y_hi) - x_lo * y_hi) - x_hi * y_lo)
        t = self.s + p
        z = t - self.s
        err = (self.s - (t - z)) + (p - z)
        self.comp = self.comp + (err + e)
        self.s = t

    def result(self):
        return self.comp + self.s


def dot2_matrix(x, y):
    """Dot2 of every row of x (n, L) with every column of y (L, m), over j in order."""
    out = VectorDot2((x.shape[0], y.shape[1]))
    x_hi, x_lo = split(x)
    y_hi, y_lo = split(y)
    for j in range(x.shape[1]):
        col = (slice(None), slice(j, j + 1))
        out.add(x[col], x_hi[col], x_lo[col], y[j], y_hi[j], y_lo[j])
    return out.result()


def numpy_anchor(s):
    rows, trend, krows, alpha = s["args"]
    re = dot2_matrix(krows, alpha.real) + dot2_matrix(rows, trend.real)
    im = dot2_matrix(krows, alpha.imag) + dot2_matrix(rows, trend.imag)
    return re + 1j * im


def numpy_matmul(s):
    rows, trend, krows, alpha = s["args"]
    return rows @ trend + krows @ alpha


def bitwise(ours, ref, dtype):
    if ours.tobytes() != ref.tobytes():
        raise harness.Disagreement(f"not bitwise NumPy's Dot2 (rel err {rel_err(ours, ref):.3g})")
    return {"max rel err": 0.0}


MAP_SIZE = {"B": 4096, "nt": 30, "n_train": 500, "degree": 7}
ANCHOR_SIZE = {"n_rows": 64, "n_cols": 2048, "n_trend": 20, "n_kern": 280}

EVALUATE_BATCH = harness.Case(
    setup=setup,
    ours=lambda s: s["g"].evaluate_batch(s["thetas"]),
    numpy=lambda s: baseline(s, np.zeros((len(s["thetas"]), P, E, O), np.complex128)),
    check=within_1e12,
    sizes=[{"B": B} for B in SWEEP],
    dtypes=("64",),
    goal=GOAL_SPEEDUP,
    label="evaluate_batch",
)

PARTS = {
    "evaluate_batch_into": harness.Case(
        setup=lambda dz, dtype, B: setup(dz, dtype, B, half=True),
        ours=lambda s: (s["dest"], s["g"].evaluate_batch_into(s["thetas"], s["dest"], s["dst"])),
        numpy=lambda s: baseline(s, s["numpy_dest"]),
        check=within_1e12,
        sizes=[{"B": 256}],
        dtypes=("64",),
        goal=GOAL_SPEEDUP,
        label="evaluate_batch_into, half the pieces",
    ),
    "map": harness.Case(
        setup=map_setup,
        ours=lambda s: s["map"](*s["args"]),
        numpy=numpy_map,
        check=close_and_bitwise_rows,
        sizes=[MAP_SIZE, {**MAP_SIZE, "B": 1}],
        dtypes=("64",),
        goal=5,
        label="swsph_scalar_map",
    ),
    "grad": harness.Case(
        setup=map_setup,
        ours=lambda s: s["grad"](*s["args"]),
        numpy=numpy_grad,
        check=close_and_bitwise_rows,
        sizes=[MAP_SIZE, {**MAP_SIZE, "B": 1}],
        dtypes=("64",),
        goal=2.5,
        label="swsph_scalar_map_grad",
    ),
    "anchor": harness.Case(
        setup=anchor_setup,
        ours=lambda s: s["fn"](*s["args"]),
        numpy=numpy_anchor,
        check=bitwise,
        sizes=[ANCHOR_SIZE, {**ANCHOR_SIZE, "n_rows": 1}],
        dtypes=("64",),
        goal=10,
        label="anchor_contract64 vs Dot2",
    ),
    "matmul": harness.Case(
        setup=anchor_setup,
        ours=lambda s: s["fn"](*s["args"]),
        numpy=numpy_matmul,
        sizes=[ANCHOR_SIZE],
        dtypes=("64",),
        label="anchor_contract64 vs matmul",
    ),
}


# ------------------------------------------------------------------------------------ theta_contract_grad

TCG_G, TCG_PIECES, TCG_NT, TCG_N_TRAIN = 4, 8, 30, 300
TCG_SIZES = [{"B": B} for B in SWEEP]


def tcg_setup(dz, B):
    rng = np.random.default_rng(B)
    nc = TCG_PIECES * EO
    npad = -(-nc // 8) * 8
    block_size = (TCG_NT + TCG_N_TRAIN) * npad
    G = TCG_G
    args = dict(
        kernel_coordinates=rng.normal(size=(B, 3)),
        coordinate_jacobian=rng.normal(size=(B, 3, 3)),
        trend_rows=rng.normal(size=(B, G, 4, TCG_NT)),
        training_coordinates=rng.normal(size=(TCG_N_TRAIN, 3)),
        group_parity_sign=np.array([1.0, -1.0, 1.0, -1.0]),
        group_length_scale=rng.uniform(0.6, 1.6, size=(G, 3)),
        group_term_count=np.full(G, TCG_NT, np.int32),
        group_column_count=np.full(G, nc, np.int32),
        group_padded_column_count=np.full(G, npad, np.int32),
        group_piece_offset=np.arange(0, G * TCG_PIECES + 1, TCG_PIECES, dtype=np.int32),
        group_piece_index=rng.permutation(G * TCG_PIECES).astype(np.int32),
        group_block_offset=np.arange(G + 1, dtype=np.int64) * block_size,
        coefficient_blocks_real=rng.normal(size=G * block_size),
        coefficient_blocks_imag=rng.normal(size=G * block_size),
        n_pieces=G * TCG_PIECES,
        n_elements=E,
        n_order=O,
    )
    return {"f": dz.theta_contract_grad, "args": args}


def tcg_ours(s):
    return s["f"](**s["args"])


def theta_contract_grad_part(w):
    """The harness's Case steps by hand, plus the floor and the peak memory of one call of each side."""
    rows, floor = [], Floor(w, TCG_BYTES)
    for size in TCG_SIZES:
        state = tcg_setup(w.dz, **size)
        ours, numpy = functools.partial(tcg_ours, state), functools.partial(tcg_baseline, **state["args"])
        row = {"case": f"theta_contract_grad B={size['B']}", "dtype": "64", "size": size, "goal": GOAL_SPEEDUP}
        w.checked_row(row, ours, numpy, within_1e12)
        floor.beside(row)
        row["peak_ours_mib"] = harness.peak_mib(ours)
        row["peak_numpy_mib"] = harness.peak_mib(numpy)
        rows.append(row)
    return rows


# ------------------------------------------------------------------------------------ launch estimates
# Each maker builds a call that runs the launch its constant is a term of and returns the count of every
# term of that launch's estimate, as the launcher forms it (src/gpr).  Models of P = 8 pieces of
# E x O = 16 x 25 unless stated.  At one row a contraction reads each weight once, at the speed of
# wherever the weights are: past about 30 MB of them, memory's, a slope between a size in cache and one
# out of it measures neither.  So the one-row contractions keep their weights in cache at both sizes
# (under 25 MB), and their launches take 0.3 to 1.4 ms.

QUAD_ROWS = 4  # rows of a quad of evaluate_batch's contraction, which it takes at B > 2
APPLY_ROWS = 32  # batch rows of one pass of theta_contract_grad's apply


def contraction(dz, n_terms, n_train, P=8, E=E, O=O, blocks=1):
    """A GPRContraction of one default-coordinate group over all P pieces, with n_terms trend terms and
    `blocks` blocks over every slot of n_train points each (none when n_train is 0); no variances."""
    rng = np.random.default_rng(n_terms + n_train)
    g = dz.GPRContraction(P, E, O, DEGREE)
    g.set_default_coords(BOUNDS)
    U = rng.uniform(-1, 1, (n_train, 3))
    terms = rng.integers(0, DEGREE + 1, (n_terms, 3)).astype(np.int32)
    gid = g.add_group(0, 0, np.arange(P, dtype=np.int32), U, cnormal(rng, (n_terms, P * E * O)), terms)
    for _ in range(blocks if n_train else 0):
        g.add_block(gid, LS, np.arange(P, dtype=np.int32), cnormal(rng, (n_train, P * E * O), 1e-2))
    return g


def point_contract(dz, n_terms):
    # "gpr_contract": (group column, trend term), evaluate's trend launch; no blocks.
    g = contraction(dz, n_terms, 0)
    return functools.partial(g.evaluate, 2.0, 0.1, -0.1), {"gpr_contract_term_ns": 8 * EO * n_terms}


def point_kernel(dz, n_train):
    # "gpr_kernel": (block column, training point) of the one block, beside a trend of one term.
    g = contraction(dz, 1, n_train)
    return functools.partial(g.evaluate, 2.0, 0.1, -0.1), {"gpr_kernel_term_ns": 8 * EO * n_train}


def batch_thetas(B):
    rng = np.random.default_rng(B)
    return np.column_stack([rng.uniform(1, 8, B), rng.uniform(-0.8, 0.8, B), rng.uniform(-0.8, 0.8, B)])


def batch_rows(dz, n_train):
    # "gpr_batch_rows": (row, kernel value of a block or the basis), B = 64 rows of one block of a 1 x 1 piece,
    # in the default coordinates (the symmetrised scheme sums two kernels per value).
    g, thetas = contraction(dz, 1, n_train, P=1, E=1, O=1), batch_thetas(64)
    return functools.partial(g.evaluate_batch, thetas), {"batch_rows_value_ns": 64 * (n_train + 1)}


def batch_contract(dz, B, n_train):
    # "gpr_batch_contract": (row, column, term) over 8 x 400 columns of 1 + n_train terms; single rows at
    # B <= 2, else rows padded to whole quads, at the quads' constant.
    g, thetas = contraction(dz, 1, n_train), batch_thetas(B)
    terms = 8 * EO * (1 + n_train)
    if B <= 2:
        items = {"batch_contract_row_term_ns": B * terms}
    else:
        items = {"batch_contract_quad_row_term_ns": -(-B // QUAD_ROWS) * QUAD_ROWS * terms}
    return functools.partial(g.evaluate_batch, thetas), items


def batch_contract_row(dz, n_train):
    return batch_contract(dz, 1, n_train)


def batch_contract_quads(dz, B):
    # Rows in quads over the same weights (15 MB), B past a whole quad so that the padding is counted.
    return batch_contract(dz, B, 300)


def batch_var(dz, n):
    # "gpr_batch_var": (row, Minv entry) of one key of n points, B = 16, no groups.
    rng = np.random.default_rng(n)
    g = dz.GPRContraction(1, 1, 1, DEGREE)
    U = rng.uniform(-1, 1, (n, 3))
    g.add_var_key(0, LS, 1e-8, 0, np.linalg.inv(kernel(U, U, LS) + 0.1 * np.eye(n)), U)
    g.set_var(np.zeros(1, np.int32), np.ones(1))
    return functools.partial(g.evaluate_batch, batch_thetas(16)), {"batch_var_entry_ns": 16 * n * (n + 1)}


def anchor_estimate(dz, n_cols):
    # "anchor_contract": (output, term) for 4 rows of 20 trend and 280 kernel terms.
    s = anchor_setup(dz, "64", 4, n_cols, 20, 280)
    return functools.partial(s["fn"], *s["args"]), {"anchor_contract_term_ns": 4 * n_cols * 300}


def scalar_map_estimate(name, per):
    def make(dz, size):
        # The map or its gradient for 256 rows: (row, training point) and (row, trend term), one of the two
        # at `size` and the other at 1.
        n_train, nt = (size, 1) if per == "point" else (1, size)
        s = map_setup(dz, "64", 256, nt, n_train, DEGREE)
        prefix = "scalar_map" if name == "map" else "scalar_map_grad"
        items = {f"{prefix}_point_ns": 256 * n_train, f"{prefix}_term_ns": 256 * nt}
        return functools.partial(s[name], *s["args"]), items

    return make


def tcg_estimate_case(dz, B, G, pieces, EO_, nt, n_train):
    """theta_contract_grad for G groups of `pieces` pieces of EO_ = E x O columns each, and the counts of
    its apply launch: (block element, pass of up to 32 rows) and (block element, channel, further row)."""
    rng = np.random.default_rng(B + n_train)
    nc = pieces * EO_
    npad = -(-nc // 8) * 8
    block = (nt + n_train) * npad
    args = dict(
        kernel_coordinates=rng.normal(size=(B, 3)),
        coordinate_jacobian=rng.normal(size=(B, 3, 3)),
        trend_rows=rng.normal(size=(B, G, 4, nt)),
        training_coordinates=rng.normal(size=(n_train, 3)),
        group_parity_sign=np.ones(G),
        group_length_scale=rng.uniform(0.6, 1.6, size=(G, 3)),
        group_term_count=np.full(G, nt, np.int32),
        group_column_count=np.full(G, nc, np.int32),
        group_padded_column_count=np.full(G, npad, np.int32),
        group_piece_offset=np.arange(0, G * pieces + 1, pieces, dtype=np.int32),
        group_piece_index=np.arange(G * pieces, dtype=np.int32),
        group_block_offset=np.arange(G + 1, dtype=np.int64) * block,
        coefficient_blocks_real=rng.normal(size=G * block),
        coefficient_blocks_imag=rng.normal(size=G * block),
        n_pieces=G * pieces,
        n_elements=EO_,
        n_order=1,
    )
    elements = G * block
    apply = {"theta_apply_element_ns": elements * -(-B // APPLY_ROWS), "theta_apply_term_ns": elements * 4 * (B - 1)}
    return functools.partial(dz.theta_contract_grad, **args), apply


def tcg_rows(dz, n_train):
    # "theta_contract_grad_rows": (row, group, training point), 4 groups of one 1-column piece, B = 64.
    call, _ = tcg_estimate_case(dz, 64, 4, 1, 1, 1, n_train)
    return call, {"theta_rows_point_ns": 64 * 4 * n_train}


def tcg_apply_element(dz, n_train):
    # "theta_contract_grad_apply" at B = 1 (one pass, no further row): one group of 8 x 400 columns.
    return tcg_estimate_case(dz, 1, 1, 8, EO, 0, n_train)


def tcg_apply_term(dz, B):
    # "theta_contract_grad_apply" at 8 x 400 columns by 100 rows; B <= 32 keeps one pass, so the element
    # term stays fixed.
    return tcg_estimate_case(dz, B, 1, 8, EO, 10, 90)


LAUNCH_ESTIMATES = [
    harness.Estimate("gpr_contract_term_ns", point_contract, (150, 450), "gpr_contract"),
    harness.Estimate("gpr_kernel_term_ns", point_kernel, (150, 450), "gpr_kernel"),
    harness.Estimate("batch_rows_value_ns", batch_rows, (2000, 8000), "gpr_batch_rows"),
    harness.Estimate("batch_contract_row_term_ns", batch_contract_row, (150, 450), "gpr_batch_contract"),
    harness.Estimate("batch_contract_quad_row_term_ns", batch_contract_quads, (6, 30), "gpr_batch_contract"),
    harness.Estimate("batch_var_entry_ns", batch_var, (600, 1200), "gpr_batch_var"),
    harness.Estimate("anchor_contract_term_ns", anchor_estimate, (400, 1600), "anchor_contract"),
    harness.Estimate("scalar_map_point_ns", scalar_map_estimate("map", "point"), (400, 1600), "swsph_scalar_map"),
    harness.Estimate("scalar_map_term_ns", scalar_map_estimate("map", "term"), (5000, 20000), "swsph_scalar_map"),
    harness.Estimate(
        "scalar_map_grad_point_ns", scalar_map_estimate("grad", "point"), (300, 1200), "swsph_scalar_map_grad"
    ),
    harness.Estimate(
        "scalar_map_grad_term_ns", scalar_map_estimate("grad", "term"), (2000, 8000), "swsph_scalar_map_grad"
    ),
    harness.Estimate("theta_rows_point_ns", tcg_rows, (200, 800), "theta_contract_grad_rows"),
    harness.Estimate("theta_apply_element_ns", tcg_apply_element, (200, 800), "theta_contract_grad_apply"),
    harness.Estimate("theta_apply_term_ns", tcg_apply_term, (8, 32), "theta_contract_grad_apply"),
]


# ------------------------------------------------------------------------------------ floor

# Bytes of weights one call reads: the groups' trend and kernel weights, complex; the two planes.
EVALUATE_BATCH_BYTES = GROUPS * (N_TERMS + N_TRAIN) * PER_GROUP * EO * 16
TCG_BYTES = 2 * TCG_G * (TCG_NT + TCG_N_TRAIN) * (-(-TCG_PIECES * EO // 8) * 8) * 8


class Floor:
    """The floor of a part's calls: a buffer of the weights' size, read hot on the worker's threads
    right after each call is timed; the worker's triad is measured once."""

    def __init__(self, w, nbytes):
        self.w, self.buf = w, harness.floor_buffer(nbytes)
        if "triad_gbps" not in w.tables:
            w.tables["triad_gbps"] = harness.triad_gbps(w, w.reference)

    def beside(self, row):
        row["floor_ms"] = harness.read_floor_ms(self.w, self.w.reference, self.buf)


def evaluate_batch_part(w):
    """The evaluate_batch Case one size at a time, each call followed by its floor."""
    rows, floor = [], Floor(w, EVALUATE_BATCH_BYTES)
    for size in EVALUATE_BATCH.sizes:
        rows += w.run_case(dataclasses.replace(EVALUATE_BATCH, sizes=[size]))
        floor.beside(rows[-1])
    return rows


PARTS = {"evaluate_batch": evaluate_batch_part, **PARTS, "theta_contract_grad": theta_contract_grad_part}


def floor_table(runs, only):
    """Each call of the sweep beside its floor at 1 and 8 threads, then its GB/s against the triad."""
    wanted = [
        (part, nbytes)
        for part, nbytes in (("evaluate_batch", EVALUATE_BATCH_BYTES), ("theta_contract_grad", TCG_BYTES))
        if part in only
    ]
    if not wanted:
        return
    triad = {n: runs[n]["tables"]["triad_gbps"] for n in harness.THREADS}
    print()
    print(
        "Floor: each call beside a hot read of as many bytes as its weights, measured right after it in the "
        f"same worker; triad 1 thr {triad[1]:.1f} GB/s, 8 thr {triad[8]:.1f} GB/s"
    )
    print()
    rows = [(a, b, nbytes) for part, nbytes in wanted for a, b in harness.pairs(runs, part)]

    def gbps(r, n):
        return r[2] / r[0 if n == 1 else 1]["ours_ms"] / 1e6

    print(
        harness.table(
            [
                harness.Column("case", lambda r, _: r[0]["case"], right=False),
                harness.Column("weights MB", lambda r, _: f"{r[2] / 1e6:.1f}"),
                harness.Column("1 thr (ms)", lambda r, _: f"{r[0]['ours_ms']:.2f}"),
                harness.Column("floor 1 thr", lambda r, _: f"{r[0]['floor_ms']:.2f}"),
                harness.Column("x floor 1 thr", lambda r, _: f"{r[0]['ours_ms'] / r[0]['floor_ms']:.2f}x"),
                harness.Column("8 thr (ms)", lambda r, _: f"{r[1]['ours_ms']:.2f}"),
                harness.Column("floor 8 thr", lambda r, _: f"{r[1]['floor_ms']:.2f}"),
                harness.Column("x floor 8 thr", lambda r, _: f"{r[1]['ours_ms'] / r[1]['floor_ms']:.2f}x"),
                harness.Column("GB/s 1 / 8 thr", lambda r, _: f"{gbps(r, 1):.1f} / {gbps(r, 8):.1f}"),
                harness.Column(
                    "of triad 1 / 8 thr", lambda r, _: f"{gbps(r, 1) / triad[1]:.0%} / {gbps(r, 8) / triad[8]:.0%}"
                ),
            ],
            [(r, None) for r in rows],
        )
    )


def loaded_blas():
    """The BLAS libraries mapped into this process (NumPy's, loaded at import)."""
    with open(f"/proc/{os.getpid()}/maps") as f:
        paths = {line.split()[-1] for line in f if "blas" in line.lower() and "/" in line}
    return sorted(os.path.realpath(p) for p in paths) or ["none found"]


def report(runs, only):
    harness.report_cases({**PARTS, "evaluate_batch": EVALUATE_BATCH})(runs, only)
    one, eight = runs[1], runs[8]
    ref = harness.reference_scaling(one, eight)
    print()
    print("BLAS loaded by NumPy: " + ", ".join(loaded_blas()))
    if {"evaluate_batch", "evaluate_batch_into"} & set(only):
        print(
            "Goals: at least "
            f"{GOAL_SPEEDUP}x NumPy at 8 threads against an unblocked single-thread BLAS (none against a blocked "
            f"one); 1->8 scaling at least {GOAL_SCALING:.0%} of the reference loop's; the half-skipping "
            f"evaluate_batch_into at most {GOAL_HALF:.0%} of evaluate_batch's time at B = 256."
        )
    maps = [part for part in ("map", "grad", "anchor") if part in only]
    if maps:
        print(
            "Goals of map, grad and anchor: the speed-ups in their tables; 1->8 scaling at least "
            f"{GOAL_SCALING:.0%} of the reference loop's; workspace steady on warm calls."
        )
        for part in maps:
            for a, b in harness.pairs(runs, part):
                share = a["ours_ms"] / b["ours_ms"] / ref
                verdict = "met" if share >= GOAL_SCALING else "NOT met"
                print(f"- {a['case']}: 1->8 scaling {share:.0%} of the reference loop's ({verdict})")
    if "evaluate_batch" in only:
        for a, b in harness.pairs(runs, "evaluate_batch"):
            share = a["ours_ms"] / b["ours_ms"] / ref
            verdict = "met" if share >= GOAL_SCALING else "NOT met"
            print(f"- {a['case']}: 1->8 scaling {share:.0%} of the reference loop's ({verdict})")
    if "theta_contract_grad" in only:
        for a, b in harness.pairs(runs, "theta_contract_grad"):
            speedup = b["numpy_ms"] / b["ours_ms"]
            share = a["ours_ms"] / b["ours_ms"] / ref
            print(
                f"- {a['case']}: {speedup:.1f}x NumPy at 8 thr ({'met' if speedup >= GOAL_SPEEDUP else 'NOT met'}); "
                f"1->8 scaling {share:.0%} of the reference loop's ({'met' if share >= GOAL_SCALING else 'NOT met'})"
            )
        print()
        print(
            harness.table(
                [
                    harness.Column("case", lambda a, b: a["case"], right=False),
                    harness.Column(
                        "peak MiB added, ours 1 / 8 thr",
                        lambda a, b: f"{a['peak_ours_mib']:.0f} / {b['peak_ours_mib']:.0f}",
                    ),
                    harness.Column(
                        "peak MiB added, numpy 1 / 8 thr",
                        lambda a, b: f"{a['peak_numpy_mib']:.0f} / {b['peak_numpy_mib']:.0f}",
                    ),
                ],
                harness.pairs(runs, "theta_contract_grad"),
            )
        )
    floor_table(runs, only)
    if {"evaluate_batch", "evaluate_batch_into"} <= set(only):
        full = {a["size"]["B"]: (a, b) for a, b in harness.pairs(runs, "evaluate_batch")}
        for a, b in harness.pairs(runs, "evaluate_batch_into"):
            fa, fb = full[a["size"]["B"]]
            for n, mine, whole in ((1, a, fa), (8, b, fb)):
                share = mine["ours_ms"] / whole["ours_ms"]
                verdict = "met" if share <= GOAL_HALF else "NOT met"
                print(
                    f"- half-skipping evaluate_batch_into at B = {a['size']['B']}, {n} thr: "
                    f"{share:.0%} of evaluate_batch's time ({verdict})"
                )


if __name__ == "__main__":
    harness.main(__doc__, PARTS, report)
