"""Main job: the whole chain for a batch of source points, from theta to the polarisations (hp, hc).

    tools/sid run tools/demo [--batch B] [--plot FILE.png] [--kernels]

Builds the synthetic model of examples/model.py, runs the chain of examples/chain.py once per thread
count (1 and 8, each in its own interpreter: Kokkos sizes its team once, at import) and prints per stage
the time and its share of the total, the waveforms per second and the cost per waveform, whether both
thread counts gave the same bits, the gradient path's cost on the rows the fits reach, and a summary of
the output.  --plot writes hp and hc of one source point and |h| of the batch against time (needs
matplotlib).  --kernels runs the tour of the individual kernels (examples/kernel_tour.py) instead."""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import time

import numpy as np

from examples import kernel_tour, model
from examples.chain import (
    BLOCK_ROWS,
    GRADIENT_STAGES,
    MEMORY_BYTES,
    STAGES,
    Chain,
    StageTimer,
    blocks,
    keep_freed_memory,
)
from redivazidaduv import dizevezaze as dz

THREADS = (1, 8)


WARM_UP = 2  # calls before the timed ones: the first calls grow workspaces and the heap


def timed_runs(chain, src, grad, repeats):
    """Median seconds per stage over `repeats` timed calls after WARM_UP calls (steady figures), and the
    last output."""
    for _ in range(WARM_UP):
        out = chain(src, grad=grad)
    runs = []
    for _ in range(repeats):
        timer = StageTimer()
        t0 = time.perf_counter()
        out = chain(src, grad=grad, timer=timer)
        timer.seconds["total"] = time.perf_counter() - t0
        runs.append(timer.seconds)
    return {k: float(np.median([r[k] for r in runs])) for k in runs[0]}, out


def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()[:16]


# sources() draws theta inside DOMAIN and f_min = reach(theta) x U(0.9, 0.95) on every fourth row (row 0
# among them), reach(theta) x U(1.02, 1.15) on the others: below the reach f_min is at most BELOW x the
# reach, above it at most ABOVE x.  The reach is largest at a corner of DOMAIN (q, chi1z and chi2z at their
# highest: a grid of 33 points per axis finds no higher than one of 5); REACH_SAFETY covers a maximum between
# the grid's points: a larger bound of the reach only makes fewer samples counted.
BELOW, ABOVE, REACH_GRID, REACH_SAFETY = 0.95, 1.15, 5, 1.02
PROBED = 16  # the drawn batch's rows, lowest f_min first, whose exact starts bound its grid


def check_memory(parser, m, B):
    """The bytes the demo's results for a batch of B source points need at least, from the model alone;
    where that is more than the machine's memory, a usage error (parser.error) naming --batch, before
    anything of the batch's size is made.  A batch that passes is counted again from its drawn source points
    (check_batch_memory).

    The grid's samples run from the batch's earliest start to MR_HI, dt = 1: the starts move earlier as f_min
    falls, and latest_start bounds them from above for any source point of DOMAIN, so row 0 (below its reach)
    starts by latest_start at BELOW x the reach's bound, and a row in reach by latest_start at ABOVE x it."""
    grid = np.meshgrid(*(np.linspace(low, high, REACH_GRID) for _, low, high in model.DOMAIN), indexing="ij")
    reach = REACH_SAFETY * model.reach(m, np.stack(grid, -1).reshape(-1, 3)).max()
    N, N_in = (int(np.floor(model.MR_HI - model.latest_start(m, f * reach))) + 1 for f in (BELOW, ABOVE))
    return refuse_beyond_memory(parser, B, N, N_in)


def check_batch_memory(parser, m, src):
    """check_memory from the drawn batch `src`: the bytes its results need at least, and the same usage error
    where that is more than the machine's memory, before any chain call.

    The batch's grid starts at its earliest start, at or before any one row's start: the exact starts
    (model.starts, as the chain computes them) of the PROBED rows of lowest f_min bound its samples from
    below, N = floor(MR_HI - start) + 1 as the chain's grid has them; N_in likewise over the rows in reach,
    all but every fourth, which the gradient runs take.  The first block of each (blocks, as a Chain of the
    default step and block size makes them) has a grid of exactly that many samples from its rows' starts."""
    rows = np.arange(len(src.f_min))
    inside = rows[rows % 4 != 0]

    def samples(among):
        if not among.size:
            return 0
        start = min(model.starts(m, src.thetas[b : b + 1], src.f_min[b])[0] for b in among)
        return int(np.floor(model.MR_HI - start)) + 1

    def lowest(among):
        return among[np.argsort(src.f_min[among], kind="stable")[:PROBED]]

    def first_block(among):  # blocks' first run of at most BLOCK_ROWS rows reads those rows alone
        return blocks(among[:BLOCK_ROWS], BLOCK_ROWS, src.thetas, src.f_min, 1.0)[0] if among.size else among

    return refuse_beyond_memory(
        parser, rows.size, samples(lowest(rows)), samples(lowest(inside)),
        samples(first_block(rows)), samples(first_block(inside)),
    )  # fmt: skip


def refuse_beyond_memory(parser, B, N, N_in, first=None, first_in=None):
    """The bytes a worker's results hold at once for B rows on grids of at least N samples (N_in for the rows
    in reach), and parser.error naming --batch where they are more than the machine's memory.  `first` and
    `first_in`, where known: the exact samples of the first block's grid of the values' and the gradient runs.

    Counted, float64: hp and hc of two of a worker's calls at once (timed_runs keeps a call's output while
    the next call runs); in its gradient runs, the values' output and two calls' hp, hc, dhp and dhc (three
    per row) of the rows in reach, all but every fourth (no pack extends them); the larger of the two.
    Counted too, where it is certain, the copy a widening grid makes: the batch's grid is the longest of its
    blocks', at least N (N_in) samples, so a first block's grid shorter than N is shorter than the batch's,
    and every call of that run widens its results (Chain._widened) at some later block.  At the last
    widening the call holds the new results, for every row on the batch's grid (counted already as that
    call's output), and the old ones, for every row on the longest grid before it, at least the first
    block's, while the previous call's output (or the values') still lives: each run makes WARM_UP + repeats
    calls, two at least.  So hp and hc (and dhp, dhc) of every row at `first` (`first_in`) samples are held
    at that moment besides the rest.  Not counted: the blocks' own arrays, the per-row arrays, a widening
    that is not certain and the old results' samples beyond the first block's, the sources, the parent's
    one call (after the workers)."""
    rows = min(B, 2**64)  # more rows are refused all the same; the figure stays a few dozen digits long
    inside = rows - (rows + 3) // 4
    old = 2 * rows * first if first is not None and first < N else 0
    old_in = 8 * inside * first_in if first_in is not None and first_in < N_in else 0
    need = 8 * max(2 * 2 * rows * N + old, 2 * rows * N + 2 * 8 * inside * N_in + old_in)
    if need > MEMORY_BYTES:
        parser.error(
            f"--batch {B}: its results would need at least {need:,} bytes (hp, hc and their gradients, float64, "
            f"that a worker holds at once), more than this machine's memory ({MEMORY_BYTES:,} bytes)"
        )
    return need


def worker(m, src, repeats):
    """One thread count: time the chain, and the gradient path on the rows inside the fits' reach."""
    keep_freed_memory()  # a batch program's choice: freed arrays stay for the next calls (README, Environment)
    chain = Chain(m)
    stages, out = timed_runs(chain, src, False, repeats)
    inside = np.flatnonzero(~out.engaged)
    result = dict(stages=stages, grad_rows=int(inside.size), bits=digest(out.hp, out.hc))
    if inside.size:
        sub = model.Sources(*(a[inside] for a in (src.thetas, src.f_min, src.inclination, src.azimuth)))
        gstages, gout = timed_runs(chain, sub, True, repeats)
        result.update(grad_stages=gstages, grad_bits=digest(gout.dhp, gout.dhc))
    print(json.dumps(result))


def run_workers(parser, B, repeats):
    results = {}
    for n in THREADS:
        env = dict(os.environ, KOKKOS_NUM_THREADS=str(n), OMP_NUM_THREADS=str(n))
        # Started as this process was (a module or a script): the worker finds `examples` and the engine where
        # this process found them.
        this = ["-m", __spec__.name] if __spec__ else [os.path.abspath(__file__)]
        cmd = [sys.executable, *this, "--worker", "--batch", str(B), "--repeats", str(repeats)]
        done = subprocess.run(cmd, env=env, capture_output=True, text=True)
        if done.returncode != 0:
            last = done.stderr.rstrip().rpartition("\n")[2]
            if done.returncode == 2 and ": error: " in last:  # its usage error (out of memory, say), relayed
                parser.error(last.partition(": error: ")[2])
            sys.stderr.write(done.stderr)
            raise SystemExit(f"the {n}-thread worker failed")
        results[n] = json.loads(done.stdout.strip().splitlines()[-1])
    return results


def stage_table(results, key, names, B):
    one, eight = results[1][key], results[8][key]
    total8 = eight["total"]
    print(f"  {'stage':30s} {'1 thread':>10s} {'8 threads':>10s} {'share':>7s} {'1->8':>6s}")
    for name, _, _ in names:
        if name in eight:
            print(
                f"  {name:30s} {one[name] * 1e3:8.2f} ms {eight[name] * 1e3:7.2f} ms {eight[name] / total8:7.1%} "
                f"{one[name] / eight[name]:5.1f}x"
            )
    print(f"  {'total':30s} {one['total'] * 1e3:8.2f} ms {total8 * 1e3:7.2f} ms {1:7.0%} {one['total'] / total8:5.1f}x")
    for n in THREADS:
        total = results[n][key]["total"]
        print(
            f"  {n} thread{'s' if n > 1 else ' '}: {B / total:9.1f} waveforms/s, {total / B * 1e3:7.3f} ms per waveform"
        )


def summary(out, src):
    h = np.hypot(out.hp, out.hc)
    peak = h.max(axis=1)
    t_peak = out.t[h.argmax(axis=1)]
    B, N = out.hp.shape
    live = (out.hp != 0).sum(axis=1)
    print(
        f"\noutput: hp, hc {out.hp.shape} {out.hp.dtype} on t in [{out.t[0]:.1f}, {out.t[-1]:.1f}] M, "
        f"dt = {out.t[1] - out.t[0]:g} M"
    )
    print(
        f"  q in [{src.thetas[:, 0].min():.2f}, {src.thetas[:, 0].max():.2f}], "
        f"f_min in [{src.f_min.min():.5f}, {src.f_min.max():.5f}]"
    )
    print(
        f"  peak |h| in [{peak.min():.4f}, {peak.max():.4f}]; "
        f"merger time (peak of |h|) in [{t_peak.min():.1f}, {t_peak.max():.1f}] M"
    )
    print(
        f"  samples: N = {N} per row, {live.min()} to {live.max()} live; "
        f"packed width J = {int((out.n1 - out.n0).max())}, join from sample {out.join_start} "
        f"(t = {out.t[out.join_start]:.0f} M)"
    )
    print(
        f"  rows below the fits' reach, extended by a 4PN pack: {int(out.engaged.sum())} of {B}; "
        f"starts in [{out.tau0.min():.0f}, {out.tau0.max():.0f}] M"
    )


def pyplot():
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise SystemExit("--plot needs matplotlib (Debian: python3-matplotlib), which this interpreter lacks") from None
    return plt


def plot(plt, path, out):
    b = int(np.flatnonzero(~out.engaged)[0]) if (~out.engaged).any() else 0
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(11, 7), sharex=True)
    top.plot(out.t, out.hp[b], lw=0.8, label="hp")
    top.plot(out.t, out.hc[b], lw=0.8, label="hc")
    top.set_ylabel(f"strain, source point {b}")
    top.legend(loc="upper left")
    h = np.hypot(out.hp, out.hc)
    for row in h:
        bottom.plot(out.t, row, lw=0.5, alpha=0.6)
    bottom.set_ylabel(f"|h| of the batch ({len(h)} rows)")
    bottom.set_xlabel("t [M]")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"\nplot written to {path}")


def main():
    stages = "\n".join(f"  {name:28s} {what}" for name, what, _ in STAGES)
    grads = "\n".join(f"  {name:28s} {what}" for name, what, _ in GRADIENT_STAGES)
    parser = argparse.ArgumentParser(
        description="The whole chain for a batch of source points: theta -> (hp, hc), with timings.",
        epilog=f"stages of the chain:\n{stages}\ngradient stages (grad=True):\n{grads}",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--batch", type=int, default=64, help="source points in the batch (default 64)")
    parser.add_argument("--repeats", type=int, default=5, help="timed calls per thread count (median)")
    parser.add_argument("--plot", metavar="FILE.png", help="write hp and hc of one source point and |h| of the batch")
    parser.add_argument(
        "--kernels",
        action="store_true",
        help="tour the individual kernels instead (examples/kernel_tour.py): each subsystem's functions on "
        "synthetic inputs of its own sizes; --batch, --repeats and --plot do not apply to it",
    )
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.batch < 1:
        parser.error("--batch must be at least 1")
    if args.repeats < 1:
        parser.error("--repeats must be at least 1")
    if args.kernels:
        return kernel_tour.kernel_tour()
    try:
        return run(parser, args)
    except MemoryError:
        pass  # the usage error below, once the traceback has let go of the arrays it holds
    parser.error(
        f"--batch {args.batch}: out of memory (MemoryError) under a limit on the demo's memory, such as ulimit -v: "
        "a smaller batch needs less"
    )


def run(parser, args):
    """The main job, or a worker's runs (--worker), for the parsed arguments."""
    t0 = time.perf_counter()
    m = model.build_model()
    built = time.perf_counter() - t0
    # In a worker too, which draws the same batch (the seed is fixed): one started by hand is no way around them.
    check_memory(parser, m, args.batch)  # from the model: refuses a batch far too large before drawing it
    src = model.sources(m, args.batch)
    check_batch_memory(parser, m, src)
    if args.worker:
        return worker(m, src, args.repeats)

    plt = pyplot() if args.plot else None  # before the long runs: a missing matplotlib fails at once
    print(f"dizevezaze: {dz.__doc__}")
    print(
        f"  source commit {dz.build_source_commit}, Kokkos {dz.kokkos_version}, execution space {dz.execution_space()}"
    )
    print(
        f"\nmodel: {len(m.train_thetas)} training points, inspiral fits P={m.P} (tau, x, J, {m.K} modes), E={m.E}, "
        f"O={m.O}; merger-ringdown fits 2x{m.K} pieces, E={m.E_mr}, O={m.O_mr}; built in {built:.2f} s"
    )
    results = run_workers(parser, args.batch, args.repeats)
    calls = f"median of {args.repeats} calls after {WARM_UP} warm-up calls, each thread count in its own process"
    print(f"\nthe chain for B = {args.batch} source points ({calls}):")
    stage_table(results, "stages", STAGES, args.batch)
    same = results[1]["bits"] == results[8]["bits"]
    print(f"  (hp, hc) bitwise the same at 1 and 8 threads: {'yes' if same else 'NO'}")
    G = results[8]["grad_rows"]
    same_grad = results[1].get("grad_bits") == results[8].get("grad_bits")
    if G:
        print(f"\nthe chain with d(hp, hc)/dtheta for the {G} rows inside the fits' reach ({calls}):")
        stage_table(results, "grad_stages", STAGES + GRADIENT_STAGES, G)
        print(f"  d(hp, hc)/dtheta bitwise the same at 1 and 8 threads: {'yes' if same_grad else 'NO'}")
    out = Chain(m)(src)
    summary(out, src)
    if args.plot:
        plot(plt, args.plot, out)
    if not (same and same_grad):
        raise SystemExit("the thread counts disagree")


if __name__ == "__main__":
    main()
