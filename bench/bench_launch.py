"""The launch estimates measured again on this machine, beside the constants in the code.

Run from the checkout root:

    tools/sid run python3 -m bench.bench_launch [--quick] [--only evaluator,gpr,pn,glue,swsph]

Every launcher estimates its one-thread time as work_ns(items, <kernel>_<item>_ns) and runs on the
calling thread when that is below team_work_ns (src/module/exec_space.hpp).  Each bench_<subsystem>.py
lists its constants in LAUNCH_ESTIMATES (bench.harness.Estimate): a call dominated by the launch that the
constant estimates, at two sizes, and the item count the launcher multiplies by it.  This script:

- times each call at both sizes in one fresh process with KOKKOS_NUM_THREADS=1 (medians of repeats,
  freed memory kept in the process as the chain keeps it) and prints the slope (t(large) - t(small)) /
  (items(large) - items(small)) in ns per item beside the value in the code, read from src/; the slope
  leaves out what a call costs whatever its size;
- times the wake-up and join of the whole team in a fresh process with default settings: an empty OpenMP
  region after a rest long enough for the workers to fall asleep (bench/sincos_reference.c), beside
  team_work_ns;
- lists the constants of src/ that no Estimate measures.

Re-calibrating on a new machine: run it on a quiet machine, and where a measured value stays off the code's
by more than the spread between runs, write the measured value (and what was measured) beside the
constant.  Every run states the cores other work kept busy.
"""

import argparse
import ctypes
import importlib
import os
import re
import tempfile

import numpy as np

from bench import harness
from bench.harness.config import REPO
from bench.harness.reference_loop import compile_reference, load_reference

SUBSYSTEMS = ("evaluator", "gpr", "pn", "glue", "swsph")
CONSTANT = re.compile(r"constexpr double (\w+_ns) = ([^;]+);")
TEAM_FLOOR = re.compile(r"constexpr std::int64_t team_work_ns = ([0-9']+);")


def code_constants():
    """{name: (value or its text, file)} of every `constexpr double ..._ns` in src/."""
    found = {}
    for path in sorted((REPO / "src").rglob("*.hpp")):
        for name, text in CONSTANT.findall(path.read_text()):
            try:
                value = float(text)
            except ValueError:
                value = text.strip()
            found[name] = (value, str(path.relative_to(REPO)))
    return found


def team_floor_ns():
    return int(TEAM_FLOOR.search((REPO / "src/module/exec_space.hpp").read_text()).group(1).replace("'", ""))


def estimates(subsystems):
    """(subsystem, Estimate) of every chosen bench module's LAUNCH_ESTIMATES."""
    return [
        (sub, est)
        for sub in subsystems
        for est in getattr(importlib.import_module(f"bench.bench_{sub}"), "LAUNCH_ESTIMATES", [])
    ]


def measure(subsystems, quick):
    """The job at one thread: per constant, the median time and the item count at both sizes."""
    from examples.chain import keep_freed_memory
    from redivazidaduv import dizevezaze as dz

    keep_freed_memory()  # a fresh result's page faults are no launch's items
    repeats, min_seconds = (3, 0.05) if quick else (7, 0.3)
    out = {}
    for sub, est in estimates(subsystems):
        points = []
        for size in est.sizes:
            call, items = est.make(dz, size)
            call()  # warm: slots grown, pages touched
            points.append((harness.median_ms(call, repeats, min_seconds), int(items)))
        out[est.constant] = points
    return {"estimates": out}


def wake(library, quick):
    """The job with default settings: the wake-up and join of the whole team after a rest, in ns."""
    from redivazidaduv import dizevezaze as dz  # the package's OpenMP defaults apply, as for any user

    assert dz.execution_space() == "OpenMP"
    lib = load_reference(library)
    threads = len(os.sched_getaffinity(0))  # the team Kokkos makes by default
    reps = 40 if quick else 200
    times = np.zeros(reps)
    lib.team_wake_ns(threads, 2000, reps, times.ctypes.data_as(ctypes.POINTER(ctypes.c_double)))
    return {"threads": threads, "ns": times.tolist()}


def report(measured, woken, floor, constants, subsystems):
    rows = []
    for name, ((t0, n0), (t1, n1)) in measured["estimates"].items():
        slope = 1e6 * (t1 - t0) / (n1 - n0) if n1 != n0 else float("nan")
        code, where = constants.get(name, ("missing", "-"))
        ratio = f"{slope / code:.2f}" if isinstance(code, float) and code > 0 else "-"
        rows.append((name, where, code, slope, ratio, f"{n0} / {n1}", f"{t0:.3f} / {t1:.3f}"))
    print(f"Launch estimates at one thread (foreign load {measured['foreign_cores']:.2f} cores)\n")
    print("| constant | file | code ns | measured ns | measured / code | items (small / large) | ms (small / large) |")
    print("|---|---|---|---|---|---|---|")
    for name, where, code, slope, ratio, items, ms in rows:
        code_text = f"{code:g}" if isinstance(code, float) else str(code)
        print(f"| {name} | {where} | {code_text} | {slope:.3g} | {ratio} | {items} | {ms} |")
    ns = np.asarray(woken["ns"])
    print(
        f"\nTeam wake-up and join, {woken['threads']} threads after 2 ms idle (default settings, foreign load "
        f"{woken['foreign_cores']:.2f} cores): median {np.median(ns) / 1e3:.0f} us, quartiles "
        f"{np.percentile(ns, 25) / 1e3:.0f}-{np.percentile(ns, 75) / 1e3:.0f} us; team_work_ns = {floor / 1e3:.0f} us"
    )
    chosen = {c for c, (_, where) in constants.items() if where.split("/")[1] in subsystems}
    missing = sorted(chosen - set(measured["estimates"]))
    print("\nConstants no Estimate measures: " + (", ".join(missing) if missing else "none"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer repeats")
    parser.add_argument("--only", default=",".join(SUBSYSTEMS), help="comma-separated subsystems")
    args = parser.parse_args()
    subsystems = [s for s in args.only.split(",") if s]
    unknown = set(subsystems) - set(SUBSYSTEMS)
    if unknown:
        parser.error(f"unknown subsystems: {sorted(unknown)}")
    measured = harness.run_job(
        "bench.bench_launch:measure", harness.child_env(1), subsystems=subsystems, quick=args.quick
    )
    with tempfile.TemporaryDirectory() as tmp:
        library = str(compile_reference(tmp))
        woken = harness.run_job("bench.bench_launch:wake", harness.child_env(), library=library, quick=args.quick)
    report(measured, woken, team_floor_ns(), code_constants(), subsystems)


if __name__ == "__main__":
    main()
