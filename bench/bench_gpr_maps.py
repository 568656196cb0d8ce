"""Benchmark of the spheroidal scalar map, its gradient and the anchor contraction against NumPy.

    tools/sid run python3 bench/bench_gpr_maps.py [--quick] [--only map,grad,anchor,matmul]

Parts:
- map: swsph_scalar_map for B = 4096 rows, nt = 30 trend terms, n_train = 500 training points,
  degree 7, against the vectorised NumPy body ((B, n_train) distances, np.exp, NumPy sums),
  checked within 1e-13 relative before timing; "rows bitwise" is the share of rows whose bits
  equal NumPy's (np.exp need not round as the C library's exp does).  Goal: 5x at 8 threads.
- grad: swsph_scalar_map_grad on the same model, against the NumPy body that computes the two
  kernel exponentials once and reuses them for the three partials (ours recomputes nothing either:
  its eight sums per row share one pass).  Goal: 2.5x.
- anchor: anchor_contract64 for n_rows = 64, n_cols = 2048, n_trend = 20, n_kern = 280, against a
  NumPy Dot2 vectorised over the outputs, with TwoProduct by Veltkamp splitting; on these moderate
  exponents it is bitwise ours, which is checked before timing.  Goal: 10x.
- matmul: the same contraction against np.matmul, for scale only (no goal): Dot2 costs about ten
  times the flops of a plain product and cannot be blocked or vectorised across terms.
"""

import harness
import numpy as np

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

PARTS = {
    "map": harness.Case(
        setup=map_setup,
        ours=lambda s: s["map"](*s["args"]),
        numpy=numpy_map,
        check=close_and_bitwise_rows,
        sizes=[MAP_SIZE],
        dtypes=("64",),
        goal=5,
        label="swsph_scalar_map",
    ),
    "grad": harness.Case(
        setup=map_setup,
        ours=lambda s: s["grad"](*s["args"]),
        numpy=numpy_grad,
        check=close_and_bitwise_rows,
        sizes=[MAP_SIZE],
        dtypes=("64",),
        goal=2.5,
        label="swsph_scalar_map_grad",
    ),
    "anchor": harness.Case(
        setup=anchor_setup,
        ours=lambda s: s["fn"](*s["args"]),
        numpy=numpy_anchor,
        check=bitwise,
        sizes=[ANCHOR_SIZE],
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

if __name__ == "__main__":
    harness.main(__doc__, PARTS)
