"""Benchmark of the PN weight kernels, pn4_weights_batch and pn4_dmode_batch, against NumPy baselines
of the same series.

Run from the checkout root:

    tools/sid run python3 bench/bench_pn.py [--quick]

The parent process compiles the reference loop (bench/sincos_reference.c) into a temporary shared
library, then runs one worker subprocess per thread count (KOKKOS_NUM_THREADS is read once at
import).  Each worker builds every case, checks our result against its NumPy baseline (within
1e-12 of the natural scale: the largest weight at the sample, or the largest of a weight's four
partials), and only then times our kernel, the baseline and the reference loop, reporting medians
as JSON.  The parent prints the markdown table.

Cases: v per row sorted in [0.05, 0.45], q in [1, 8], spins in [-0.9, 0.9].  Baselines, both the
independent oracle of the tests (tests/pn/oracle_pn4.py) on arrays: for the weights the series with
per-row coefficients from (B, 1) arrays and the sums over (B, N); for the partials the same series
in forward mode, every intermediate carried with its partial arrays by the oracle's dual numbers.
"""

import argparse
import ctypes
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[1]
BENCH = Path(__file__).resolve().parent
THREADS = (1, 8)
REFERENCE_N = 1 << 24

# (kernel, B, N, goal: speed-up over NumPy at 8 threads)
CASES = [
    ("pn4_weights_batch", 64, 4096, 30),
    ("pn4_weights_batch", 1, 65536, 30),
    ("pn4_dmode_batch", 64, 4096, 40),
]
# The 1 -> 8 thread speed-up of our kernels, as a share of the reference loop's.
SCALING_GOAL = 0.75


def make_case(B, N, seed):
    rng = np.random.default_rng(seed)
    thetas = np.column_stack([rng.uniform(1.0, 8.0, B), rng.uniform(-0.9, 0.9, (B, 2))])
    v = np.sort(rng.uniform(0.05, 0.45, (B, N)), axis=1)
    return v, thetas


def baseline(kernel, v, thetas):
    from tests.pn import oracle_pn4 as oracle

    rows = [thetas[:, k : k + 1] for k in range(3)]
    if kernel == "pn4_weights_batch":
        return oracle.mode_weights_array(v, *rows)
    return oracle.mode_partials_forward(v, *rows)


def agreement(kernel, ours, ref):
    """Largest error relative to the natural scale at each sample."""
    mag = np.abs(ref)
    if kernel == "pn4_weights_batch":
        scale = mag.max(axis=1, keepdims=True)
    else:
        scale = np.repeat(mag.reshape(mag.shape[0], 8, 4, -1).max(axis=2), 4, axis=1)
    return float((np.abs(ours - ref) / scale).max())


def median_ms(fn, repeats, min_seconds=0.0, max_repeats=200):
    """Median of at least `repeats` calls; fast calls repeat until `min_seconds` have passed."""
    times = []
    while len(times) < repeats or (sum(times) < min_seconds and len(times) < max_repeats):
        t0 = time.perf_counter()
        r = fn()
        times.append(time.perf_counter() - t0)
        del r
    return 1e3 * float(np.median(times))


def busy_seconds():
    """CPU seconds spent by the whole machine (from /proc/stat) and by this process."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    user, nice, system, _idle, _iowait, irq, softirq, steal = fields[:8]
    own = os.times()
    return (user + nice + system + irq + softirq + steal) / os.sysconf("SC_CLK_TCK"), own.user + own.system


def worker(args):
    from redivazidaduv import dizevezaze as dz

    threads = args.worker
    repeats = 3 if args.quick else 9
    min_seconds = 0.0 if args.quick else 1.0
    results = {"threads": threads, "cases": []}
    wall0, (machine0, own0) = time.perf_counter(), busy_seconds()
    for ci, (kernel, B, N, goal) in enumerate(CASES):
        v, thetas = make_case(B, N, seed=100 + ci)
        fn = getattr(dz, kernel)
        ours = fn(v, thetas)
        t0 = time.perf_counter()
        ref = baseline(kernel, v, thetas)
        first_numpy = time.perf_counter() - t0
        err = agreement(kernel, ours, ref)
        if not err <= 1e-12:
            raise SystemExit(f"{kernel} B={B} N={N}: disagrees with the NumPy baseline (rel err {err:.3g})")
        out_bytes = ours.nbytes
        del ours, ref
        ours_ms = median_ms(lambda: fn(v, thetas), repeats, min_seconds)
        numpy_repeats = 2 if (args.quick or first_numpy > 1.0) else 5
        numpy_ms = median_ms(lambda: baseline(kernel, v, thetas), numpy_repeats)
        results["cases"].append(
            dict(
                kernel=kernel, B=B, N=N, goal=goal, ours_ms=ours_ms, numpy_ms=numpy_ms, rel_err=err, out_bytes=out_bytes
            )
        )

    # The cost of a launch with next to nothing to do: microseconds on an idle machine, a scheduler
    # time slice when other work holds cores that the team's threads wait for.
    tiny_v, tiny_thetas = make_case(1, 16, seed=99)
    results["floor_ms"] = median_ms(lambda: dz.pn4_weights_batch(tiny_v, tiny_thetas), 31)

    lib = ctypes.CDLL(args.lib)
    dptr = ctypes.POINTER(ctypes.c_double)
    lib.sincos_reference.argtypes = [dptr, dptr, dptr, ctypes.c_long, ctypes.c_int]
    lib.sincos_reference.restype = None
    x = np.random.default_rng(7).uniform(0.0, 64.0, REFERENCE_N)
    s, c = np.zeros_like(x), np.zeros_like(x)

    def reference():
        lib.sincos_reference(
            x.ctypes.data_as(dptr), s.ctypes.data_as(dptr), c.ctypes.data_as(dptr), REFERENCE_N, threads
        )

    reference()
    if not np.allclose(s, np.sin(x), rtol=0, atol=1e-15):
        raise SystemExit("reference loop gives wrong sines")
    results["reference_ms"] = median_ms(reference, repeats, min_seconds)
    machine1, own1 = busy_seconds()
    # Cores kept busy by anything but this worker, averaged over its run.
    results["foreign_cores"] = max(0.0, (machine1 - machine0) - (own1 - own0)) / (time.perf_counter() - wall0)
    print(json.dumps(results))


def compile_reference(tmp):
    lib = Path(tmp) / "libsincos_reference.so"
    cmd = [
        "g++",
        "-O2",
        "-fopenmp",
        "-ffp-contract=off",
        "-shared",
        "-fPIC",
        "-x",
        "c++",
        str(BENCH / "sincos_reference.c"),
        "-o",
        str(lib),
    ]
    subprocess.run(cmd, check=True)
    return lib


def run_worker(threads, lib, quick):
    env = dict(os.environ, KOKKOS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads), OMP_PROC_BIND="false")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(REPO), os.environ.get("PYTHONPATH")) if p)
    cmd = [sys.executable, str(Path(__file__).resolve()), "--worker", str(threads), "--lib", str(lib)]
    if quick:
        cmd.append("--quick")
    proc = subprocess.run(cmd, cwd=REPO, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        raise SystemExit(f"worker at {threads} threads failed (exit {proc.returncode})")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def report(one, eight, quick):
    ref_scaling = one["reference_ms"] / eight["reference_ms"]
    print(
        f"Medians: ours over {3 if quick else 9} calls{'' if quick else ' and at least 1 s'} after a checking "
        "call; NumPy over 5 calls (2 when its checking call took over a second, or with --quick).  "
        "Speed-up over NumPy at 8 threads: the NumPy time of the 8-thread run (NumPy runs on one thread) "
        "over ours at 8 threads."
    )
    print()
    print(
        "| kernel | B | N | ours 1 thr (ms) | ours 8 thr (ms) | numpy (ms) | speed-up at 1 thr | speed-up at 8 thr "
        f"| goal | 1->8 scaling | of the reference's (goal >= {SCALING_GOAL:.0%}) | max rel err |"
    )
    print("|---|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|")
    for a, b in zip(one["cases"], eight["cases"], strict=True):
        scaling = a["ours_ms"] / b["ours_ms"]
        speed_up = b["numpy_ms"] / b["ours_ms"]
        share = scaling / ref_scaling
        print(
            f"| {a['kernel']} | {a['B']} | {a['N']} | {a['ours_ms']:.2f} | {b['ours_ms']:.2f} | {b['numpy_ms']:.1f} "
            f"| {a['numpy_ms'] / a['ours_ms']:.1f}x | {speed_up:.1f}x "
            f"| >= {a['goal']}x {'met' if speed_up >= a['goal'] else 'NOT met'} | {scaling:.2f}x "
            f"| {share:.0%} {'met' if share >= SCALING_GOAL else 'NOT met'} | {max(a['rel_err'], b['rel_err']):.1e} |"
        )
    print()
    print(
        f"Reference loop (sincos over 2^24 doubles, two outputs): 1 thr {one['reference_ms']:.1f} ms, "
        f"8 thr {eight['reference_ms']:.1f} ms, 1->8 speed-up {ref_scaling:.2f}x"
    )
    print(
        f"Launch floor (pn4_weights_batch of one row of 16 samples): 1 thr {one['floor_ms']:.3f} ms, "
        f"8 thr {eight['floor_ms']:.3f} ms"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="3 repeats of our calls, 2 of NumPy's, no minimum time")
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--lib", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker is not None:
        sys.path.insert(0, str(REPO))
        worker(args)
        return
    start = time.perf_counter()
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory() as tmp:
        lib = compile_reference(tmp)
        runs = {n: run_worker(n, lib, args.quick) for n in THREADS}
    report(runs[1], runs[8], args.quick)
    print()
    # The 8-thread columns only mean something on an otherwise idle machine.
    print(
        f"Total {time.perf_counter() - start:.0f} s; 1-minute load average {load_before:.2f} before, "
        f"{os.getloadavg()[0]:.2f} after (including this benchmark's own threads); other work kept "
        + ", ".join(f"{runs[n]['foreign_cores']:.2f} cores busy during the {n}-thread run" for n in THREADS)
    )


if __name__ == "__main__":
    main()
