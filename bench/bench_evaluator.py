"""Benchmark of BatchEvaluator64/32.evaluate against a vectorised NumPy baseline.

Run from the checkout root:

    tools/sid run python3 bench/bench_evaluator.py [--quick]

The parent process compiles the reference loop (bench/sincos_reference.c) into a temporary shared
library, then runs one worker subprocess per thread count (KOKKOS_NUM_THREADS is read once at
import).  Each worker builds every case, checks our values against the NumPy baseline, and only
then times our evaluate, the NumPy baseline and the reference loop, reporting medians as JSON.
The parent prints the markdown table.

Every case shares one sorted phase grid of shape (N,) across its rows, spanning
[breaks[0], breaks[E]], with m = -4..4 spread over the pieces, phase_sign 1, no rewind rates and
no mixing.
"""

import argparse
import ctypes
import hashlib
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

# (B, P, E, O, N)
CASES = [
    (64, 16, 32, 12, 16384),
    (1, 16, 32, 12, 100000),
    (1024, 16, 32, 12, 4096),
]
DTYPES = {"64": (np.float64, np.complex128), "32": (np.float32, np.complex64)}
REFERENCE_N = 1 << 24
# Samples per row block of the NumPy baseline: a few (block, P, N) complex temporaries of this size
# stay far below the memory budget while the full (B, P, N) result is written block by block.
BASELINE_BLOCK_SAMPLES = 1 << 21


# ---------------------------------------------------------------------------------------------
# NumPy baseline


class NumpyEvaluator:
    """The same evaluation in vectorised NumPy: element search, per-order coefficient gather,
    Clenshaw over (rows, P, N) and the phase factor exp(i*m*phase_sign*phi)."""

    def __init__(self, breaks, m, phase_sign, coefs):
        real = breaks.dtype.type
        self.breaks = breaks
        self.msign = (np.asarray(m) * phase_sign).astype(real)
        # (B, P, O, E): one contiguous (B, P, E) plane per order, gathered along its last axis.
        self.coefs = np.ascontiguousarray(np.moveaxis(coefs, 3, 2))
        self.ctype = coefs.dtype

    def evaluate(self, phi):
        B, P, O, E = self.coefs.shape
        N = phi.shape[0]
        breaks = self.breaks
        e = np.clip(np.searchsorted(breaks, phi, side="right") - 1, 0, E - 1)
        a = breaks[e]
        h = breaks[e + 1] - a
        d = phi - a
        x = (d + d) / h - 1
        x2 = x + x
        rot = np.exp(1j * (self.msign[:, None] * phi[None, :]))  # (P, N), complex of the element type
        out = np.empty((B, P, N), self.ctype)
        rows = max(1, BASELINE_BLOCK_SAMPLES // max(1, P * N))
        for r0 in range(0, B, rows):
            c = self.coefs[r0 : r0 + rows]
            b1 = np.take(c[:, :, O - 1, :], e, axis=-1)
            b2 = np.zeros_like(b1)
            for k in range(O - 2, 0, -1):
                t = x2 * b1
                t += np.take(c[:, :, k, :], e, axis=-1)
                t -= b2
                b2, b1 = b1, t
            y = x * b1
            y += np.take(c[:, :, 0, :], e, axis=-1)
            y -= b2
            np.multiply(y, rot, out=out[r0 : r0 + rows])
        return out


# ---------------------------------------------------------------------------------------------
# Worker: one subprocess per thread count


def median_ms(fn, repeats, min_seconds=0.0, max_repeats=200):
    """Median of at least `repeats` calls; fast calls repeat until `min_seconds` have passed, so a
    short burst of unrelated load cannot move the median of a millisecond kernel."""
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


def make_case(B, P, E, O, N, real, cplx, seed):
    rng = np.random.default_rng(seed)
    breaks = np.cumsum(np.r_[0.0, rng.uniform(0.5, 1.5, E)]).astype(real)
    m = np.array([p % 9 - 4 for p in range(P)], np.int32)  # -4..4, repeated over the pieces
    coefs = (rng.normal(size=(B, P, E, O)) + 1j * rng.normal(size=(B, P, E, O))).astype(cplx)
    phi = np.linspace(breaks[0], breaks[-1], N, dtype=real)
    phi[-1] = breaks[-1]
    return breaks, m, coefs, phi


def agreement(ours, ref, tag):
    """Relative error against the baseline; 64: rtol 1e-10 per element (atol scaled by the
    largest value), 32: 1e-4 of the largest value."""
    scale = float(np.max(np.abs(ref)))
    err = float(np.max(np.abs(ours - ref))) / scale
    if tag == "64":
        ok = bool(np.allclose(ours, ref, rtol=1e-10, atol=1e-10 * scale))
    else:
        ok = err <= 1e-4
    return ok, err


def worker(args):
    from redivazidaduv import dizevezaze as dz

    evaluator = {"64": dz.BatchEvaluator64, "32": dz.BatchEvaluator32}
    threads = args.worker
    repeats = 3 if args.quick else 7
    min_seconds = 0.0 if args.quick else 1.0
    results = {"threads": threads, "cases": []}
    wall0, (machine0, own0) = time.perf_counter(), busy_seconds()

    for ci, (B, P, E, O, N) in enumerate(CASES):
        for tag, (real, cplx) in DTYPES.items():
            breaks, m, coefs, phi = make_case(B, P, E, O, N, real, cplx, seed=1000 + ci)
            ev = evaluator[tag](breaks, m, 1.0)
            ev.set_coefficients(coefs)
            base = NumpyEvaluator(breaks, m, 1.0, coefs)

            # Check first; the two calls double as warm-up.
            ours = ev.evaluate(phi)
            t0 = time.perf_counter()
            ref = base.evaluate(phi)
            first_numpy = time.perf_counter() - t0
            ok, err = agreement(ours, ref, tag)
            digest = hashlib.blake2b(ours.view(np.uint8).reshape(-1), digest_size=16).hexdigest()
            out_bytes = ours.nbytes
            del ours, ref
            if not ok:
                raise SystemExit(f"B={B} N={N} {tag}: evaluate disagrees with NumPy (rel err {err:.3g})")

            ev.evaluate(phi)
            grows_before = ev.workspace_grows()
            ours_ms = median_ms(lambda: ev.evaluate(phi), repeats, min_seconds)
            grows_after = ev.workspace_grows()
            numpy_repeats = 3 if (args.quick or first_numpy > 1.0) else 5
            numpy_ms = median_ms(lambda: base.evaluate(phi), numpy_repeats)

            results["cases"].append(
                dict(B=B, P=P, E=E, O=O, N=N, dtype=tag, ours_ms=ours_ms, numpy_ms=numpy_ms, rel_err=err,
                     grows_before=grows_before, grows_after=grows_after, digest=digest, out_bytes=out_bytes)
            )
            del ev, base

    lib = ctypes.CDLL(args.lib)
    dptr = ctypes.POINTER(ctypes.c_double)
    lib.sincos_reference.argtypes = [dptr, dptr, dptr, ctypes.c_long, ctypes.c_int]
    lib.sincos_reference.restype = None
    lib.first_touch.argtypes = [ctypes.c_void_p, ctypes.c_long, ctypes.c_int]
    lib.first_touch.restype = None

    x = np.random.default_rng(7).uniform(0.0, 64.0, REFERENCE_N)
    s = np.zeros_like(x)
    c = np.zeros_like(x)

    def reference():
        lib.sincos_reference(x.ctypes.data_as(dptr), s.ctypes.data_as(dptr), c.ctypes.data_as(dptr),
                             REFERENCE_N, threads)

    reference()
    if not (np.array_equal(s, np.sin(x)) or np.allclose(s, np.sin(x), rtol=0, atol=1e-15)):
        raise SystemExit("reference loop gives wrong sines")
    results["reference_ms"] = median_ms(reference, repeats, min_seconds)

    # Page-fault cost of a fresh result array of each case's size, touched on this many threads.
    touch = {}
    for case in results["cases"]:
        nbytes = case["out_bytes"]
        if nbytes in touch:
            continue

        def fresh():
            buf = np.empty(nbytes, np.uint8)
            lib.first_touch(buf.ctypes.data, nbytes, threads)
            return buf

        fresh()
        touch[nbytes] = median_ms(fresh, repeats, min_seconds)
    for case in results["cases"]:
        case["touch_ms"] = touch[case["out_bytes"]]

    machine1, own1 = busy_seconds()
    # Cores kept busy by anything but this worker, averaged over its run.
    results["foreign_cores"] = max(0.0, (machine1 - machine0) - (own1 - own0)) / (time.perf_counter() - wall0)
    print(json.dumps(results))


# ---------------------------------------------------------------------------------------------
# Parent: compile the reference, run the workers, print the table


def compile_reference(tmp):
    lib = Path(tmp) / "libsincos_reference.so"
    cmd = ["g++", "-O2", "-fopenmp", "-ffp-contract=off", "-shared", "-fPIC", "-x", "c++",
           str(BENCH / "sincos_reference.c"), "-o", str(lib)]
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


def report(runs):
    one, eight = runs[1], runs[8]
    ref_scaling = one["reference_ms"] / eight["reference_ms"]
    print("| case | dtype | ours 1 thr (ms) | ours 8 thr (ms) | numpy (ms) | speed-up vs numpy at 8 thr "
          "| 1->8 scaling | scaling/reference-scaling | grows steady |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---|")
    for a, b in zip(one["cases"], eight["cases"], strict=True):
        case = f"B={a['B']} P={a['P']} E={a['E']} O={a['O']} N={a['N']}"
        scaling = a["ours_ms"] / b["ours_ms"]
        steady = all(r["grows_before"] == r["grows_after"] for r in (a, b))
        print(f"| {case} | {a['dtype']} | {a['ours_ms']:.2f} | {b['ours_ms']:.2f} | {b['numpy_ms']:.1f} "
              f"| {b['numpy_ms'] / b['ours_ms']:.1f}x | {scaling:.2f}x | {scaling / ref_scaling:.0%} "
              f"| {'yes' if steady else 'no'} |")
    print()
    print(f"Reference loop (sincos over 2^24 doubles, two outputs): 1 thr {one['reference_ms']:.1f} ms, "
          f"8 thr {eight['reference_ms']:.1f} ms, 1->8 speed-up {ref_scaling:.2f}x "
          f"(80% of it: {0.8 * ref_scaling:.2f}x)")
    print()
    print("Details: numpy (ms) is the baseline timed in the 8-thread run; 1-thread run in brackets. "
          "first touch = faulting in a fresh result-sized array on 1 / 8 threads.")
    print()
    print("| case | dtype | numpy 8-thr run [1-thr run] (ms) | max rel err | workspace_grows (1 thr / 8 thr) "
          "| bits equal 1 vs 8 thr | result MiB | first touch 1 / 8 thr (ms) |")
    print("|---|---|---:|---:|---|---|---:|---:|")
    for a, b in zip(one["cases"], eight["cases"], strict=True):
        case = f"B={a['B']} N={a['N']}"
        err = max(a["rel_err"], b["rel_err"])
        print(f"| {case} | {a['dtype']} | {b['numpy_ms']:.1f} [{a['numpy_ms']:.1f}] | {err:.1e} "
              f"| {a['grows_after']} / {b['grows_after']} | {'yes' if a['digest'] == b['digest'] else 'no'} "
              f"| {a['out_bytes'] / 2**20:.0f} | {a['touch_ms']:.1f} / {b['touch_ms']:.1f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="3 repeats of everything and no minimum timing per case")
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
    report(runs)
    print()
    # The 8-thread columns only mean something on an otherwise idle machine; a load well above
    # what this benchmark adds itself points at competing work.
    print(f"Total {time.perf_counter() - start:.0f} s; 1-minute load average {load_before:.2f} before, "
          f"{os.getloadavg()[0]:.2f} after (including this benchmark's own threads); other work kept "
          + ", ".join(f"{runs[n]['foreign_cores']:.2f} cores busy during the {n}-thread run" for n in THREADS))


if __name__ == "__main__":
    main()
