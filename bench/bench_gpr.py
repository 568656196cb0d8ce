"""Benchmark of the GPR coefficient models (GPRContraction) against a vectorised NumPy baseline.

    tools/sid run python3 bench/bench_gpr.py [--quick] [--only PART,PART]

The model: P = 32 pieces of E = 16 elements and O = 25 coefficients, four groups of eight pieces
(coordinate schemes 0 and 1 alternating) with n_terms = 20 trend terms, n_train = 200 training
points and one block of weights each, four variance keys of n = 200 points.  The baseline forms
the same predictions with NumPy: np.exp kernel rows, matmuls of the real basis and kernel rows
with the real and imaginary planes of the weights, the scatter into pieces, and the variances.
Its matmuls run in whatever BLAS NumPy loaded, which the report names: the fixed-order sums of
our kernel compare fairly with an unblocked single-thread BLAS (Debian's reference BLAS); an
optimised, blocked BLAS is reported without a goal.
"""

import os

import harness
import numpy as np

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


def within_1e12(ours, ref, dtype):
    """Every output within 1e-12 of NumPy's, relative to its largest value."""
    worst = 0.0
    for i, (o, r) in enumerate(zip(harness.as_tuple(ours), harness.as_tuple(ref), strict=True)):
        _, err = harness.rel_error(o, r)
        harness.require(err <= 1e-12, f"output {i}", err)
        worst = max(worst, err)
    return {"max rel err": worst}


PARTS = {
    "evaluate_batch": harness.Case(
        setup=setup,
        ours=lambda s: s["g"].evaluate_batch(s["thetas"]),
        numpy=lambda s: baseline(s, np.zeros((len(s["thetas"]), P, E, O), np.complex128)),
        check=within_1e12,
        sizes=[{"B": 3}, {"B": 64}, {"B": 256}],
        dtypes=("64",),
        goal=GOAL_SPEEDUP,
        label="evaluate_batch",
    ),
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
}


def loaded_blas():
    """The BLAS libraries mapped into this process (NumPy's, loaded at import)."""
    with open(f"/proc/{os.getpid()}/maps") as f:
        paths = {line.split()[-1] for line in f if "blas" in line.lower() and "/" in line}
    return sorted(os.path.realpath(p) for p in paths) or ["none found"]


def report(runs, only):
    harness.report_cases(PARTS)(runs, only)
    one, eight = runs[1], runs[8]
    ref = harness.reference_scaling(one, eight)
    print()
    print("BLAS loaded by NumPy: " + ", ".join(loaded_blas()))
    print(
        "Goals: at least "
        f"{GOAL_SPEEDUP}x NumPy at 8 threads against an unblocked single-thread BLAS (none against a blocked one); "
        f"1->8 scaling at least {GOAL_SCALING:.0%} of the reference loop's; the half-skipping "
        f"evaluate_batch_into at most {GOAL_HALF:.0%} of evaluate_batch's time at B = 256."
    )
    if "evaluate_batch" in only:
        for a, b in harness.pairs(runs, "evaluate_batch"):
            share = a["ours_ms"] / b["ours_ms"] / ref
            verdict = "met" if share >= GOAL_SCALING else "NOT met"
            print(f"- {a['case']}: 1->8 scaling {share:.0%} of the reference loop's ({verdict})")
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
