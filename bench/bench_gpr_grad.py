"""Benchmark of theta_contract_grad against a vectorised NumPy baseline of the same computation.

    tools/sid run python3 bench/bench_gpr_grad.py [--quick]

Shapes: G = 4 groups of 8 pieces each (P = 32, every piece listed), 30 trend terms per group, n_train = 300
training points, E = 16, O = 25 (so nc = np = 3200 columns per group and 330 block rows), at B = 256
and B = 16 batch rows; random coordinates, Jacobians, trend rows and blocks, parity signs +1, -1, +1, -1.

The baseline: kernel rows by np.exp with their theta-derivatives (the Jacobian folded in by einsum),
then per group one matmul of the stacked (B * 4 channels, 330) trend and kernel rows with each plane
of the block, and the scatter of the columns into (B, P, E, O) and (B, 3, P, E, O).  It is checked
against ours within 1e-12 of the largest value before anything is timed.

Besides the harness's tables: the peak resident memory that one call adds to the process, ours and
NumPy's, side by side (freed heap memory is returned and the high-water mark reset before each call).
"""

import ctypes
import functools
import re

import harness
import numpy as np

SIZES = [dict(B=256), dict(B=16)]
G, PIECES, NT, N_TRAIN, E, O = 4, 8, 30, 300, 16, 25
P = G * PIECES
REFLECT = np.array([-1.0, 1.0, -1.0])
GOAL = 10  # speed-up over NumPy at 8 threads
SCALING_GOAL = 0.75  # of the reference loop's 1->8 speed-up
TOLERANCE = 1e-12


def setup(dz, B):
    rng = np.random.default_rng(B)
    EO = E * O
    nc = PIECES * EO
    npad = -(-nc // 8) * 8
    R = NT + N_TRAIN
    order = rng.permutation(P).astype(np.int32)
    block_size = R * npad
    args = dict(
        kernel_coordinates=rng.normal(size=(B, 3)),
        coordinate_jacobian=rng.normal(size=(B, 3, 3)),
        trend_rows=rng.normal(size=(B, G, 4, NT)),
        training_coordinates=rng.normal(size=(N_TRAIN, 3)),
        group_parity_sign=np.array([1.0, -1.0, 1.0, -1.0]),
        group_length_scale=rng.uniform(0.6, 1.6, size=(G, 3)),
        group_term_count=np.full(G, NT, np.int32),
        group_column_count=np.full(G, nc, np.int32),
        group_padded_column_count=np.full(G, npad, np.int32),
        group_piece_offset=np.arange(0, P + 1, PIECES, dtype=np.int32),
        group_piece_index=order,
        group_block_offset=np.arange(G + 1, dtype=np.int64) * block_size,
        coefficient_blocks_real=rng.normal(size=G * block_size),
        coefficient_blocks_imag=rng.normal(size=G * block_size),
        n_pieces=P,
        n_elements=E,
        n_order=O,
    )
    return dict(f=dz.theta_contract_grad, args=args)


def ours(s):
    return s["f"](**s["args"])


def numpy_baseline(s):
    a = s["args"]
    u, J, trend, U = a["kernel_coordinates"], a["coordinate_jacobian"], a["trend_rows"], a["training_coordinates"]
    B = len(u)
    EO = E * O
    C = np.zeros((B, P * EO), np.complex128)
    dC = np.zeros((B, 3, P * EO), np.complex128)
    ubar = u * REFLECT
    dA = u[:, None, :] - U[None, :, :]  # (B, n, 3)
    dB = ubar[:, None, :] - U[None, :, :]
    for g in range(G):
        ell, s_g = a["group_length_scale"][g], a["group_parity_sign"][g]
        nt, nc, npad = (int(a[k][g]) for k in ("group_term_count", "group_column_count", "group_padded_column_count"))
        kA = np.exp(-0.5 * np.sum((dA / ell) ** 2, axis=2))
        kB = np.exp(-0.5 * np.sum((dB / ell) ** 2, axis=2))
        du = 0.5 * (-dA / ell**2 * kA[..., None] + s_g * (-dB / ell**2 * REFLECT) * kB[..., None])
        R = nt + N_TRAIN
        W = np.empty((B, 4, R))
        W[:, :, :nt] = trend[:, g, :, :nt]
        W[:, 0, nt:] = 0.5 * (kA + s_g * kB)
        W[:, 1:, nt:] = np.einsum("bna,bac->bcn", du, J)
        lo, hi = int(a["group_block_offset"][g]), int(a["group_block_offset"][g + 1])
        W = W.reshape(B * 4, R)
        Y = W @ a["coefficient_blocks_real"][lo:hi].reshape(R, npad)[:, :nc] + 1j * (
            W @ a["coefficient_blocks_imag"][lo:hi].reshape(R, npad)[:, :nc]
        )
        Y = Y.reshape(B, 4, nc)
        cols = np.arange(nc)
        first = int(a["group_piece_offset"][g])
        dest = a["group_piece_index"][first + cols // EO].astype(np.int64) * EO + cols % EO
        C[:, dest] = Y[:, 0]
        dC[:, :, dest] = Y[:, 1:]
    return C.reshape(B, P, E, O), dC.reshape(B, 3, P, E, O)


def check(mine, ref, dtype=None):
    errors = {}
    for name, o, r in zip(("C", "dC"), mine, ref, strict=True):
        _, err = harness.rel_error(o, r)
        harness.require(err <= TOLERANCE, name, err)
        errors[f"{name} max rel err"] = err
    return errors


LIBC = ctypes.CDLL("libc.so.6")


def peak_mib(call):
    """Resident memory that one call adds at its peak, in MiB.  Freed heap memory is returned to the
    system first (else a call could reuse pages already resident), then the high-water mark is reset."""

    def status(key):
        with open("/proc/self/status") as f:
            return int(re.search(rf"{key}:\s+(\d+) kB", f.read()).group(1))

    LIBC.malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS")
    result = call()
    peak = status("VmHWM")
    del result
    return (peak - before) / 1024


def part(w):
    rows = []
    for size in SIZES:
        state = setup(w.dz, **size)
        mine_fn, numpy_fn = functools.partial(ours, state), functools.partial(numpy_baseline, state)
        mine, ref, first_ours, first_numpy = w.first_calls(mine_fn, numpy_fn)
        label = f"theta_contract_grad B={size['B']}"
        try:
            errors = check(mine, ref)
        except harness.Disagreement as e:
            raise harness.Disagreement(f"{label}: {e}") from None
        row = {"case": label, "dtype": "64", "size": size, "goal": GOAL, "errors": errors}
        row.update(harness.result_info(mine))
        del mine, ref
        row.update(w.measure(mine_fn, numpy_fn, first_ours, first_numpy))
        row["peak_ours_mib"] = peak_mib(mine_fn)
        row["peak_numpy_mib"] = peak_mib(numpy_fn)
        rows.append(row)
    return rows


def report(runs, only):
    one, eight = runs[1], runs[8]
    ref_scaling = harness.reference_scaling(one, eight)
    pairs = harness.pairs(runs, "grad")
    rows = [r for n in harness.THREADS for r in runs[n]["parts"]["grad"]]
    print(harness.timing_note())
    print()
    cols = harness.timing_columns(ref_scaling, GOAL)
    cols.append(
        harness.Column(
            f"scaling goal >= {SCALING_GOAL:.0%}",
            lambda a, b: "met" if a["ours_ms"] / b["ours_ms"] >= SCALING_GOAL * ref_scaling else "NOT met",
            right=False,
        )
    )
    print(harness.table(cols, pairs))
    print()
    print(harness.table(harness.detail_columns(rows), pairs))
    print()
    print(
        harness.table(
            [
                harness.Column("case", lambda a, b: a["case"], right=False),
                harness.Column(
                    "peak MiB ours 1 / 8 thr", lambda a, b: f"{a['peak_ours_mib']:.0f} / {b['peak_ours_mib']:.0f}"
                ),
                harness.Column(
                    "peak MiB numpy 1 / 8 thr", lambda a, b: f"{a['peak_numpy_mib']:.0f} / {b['peak_numpy_mib']:.0f}"
                ),
            ],
            pairs,
        )
    )
    print()
    print(harness.reference_line(one, eight))


if __name__ == "__main__":
    harness.main(__doc__, {"grad": part}, report)
