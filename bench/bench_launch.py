"""The launch estimates measured again on this machine, beside the constants in the code.

Run from the checkout root:

    tools/sid run python3 -m bench.bench_launch [--quick] [--only evaluator,gpr,pn,glue,swsph]

Every launcher estimates its one-thread time as work_ns(items, <kernel>_<item>_ns) and runs on the calling
thread when that is below team_work_ns (src/module/exec_space.hpp).  Each bench_<subsystem>.py lists its
constants in LAUNCH_ESTIMATES (bench.harness.Estimate): the label of the launch whose estimate the constant
is a term of, a call that runs it at two sizes, and the count of every term of that launch's estimate.
This script:

- times each launch by itself, at both sizes, in one fresh process with KOKKOS_NUM_THREADS=1: Kokkos loads
  a tools library of ours there (bench/launch_timer.c, through KOKKOS_TOOLS_LIBS) that clocks every
  launch of the label from its begin to its end callback; medians of repeats, freed memory kept in the
  process as the chain keeps it.  It prints the slope (t(large) - t(small)) / (count(large) -
  count(small)) in ns per item beside the value in the code, read from src/, and the launch's share of
  its call; the slope leaves out what a launch costs whatever its size (and, where another term's count
  changes between the sizes too, that term at the code's value, which the report names);
- checks each Estimate's counts against the launcher's: with a tools library loaded every launcher
  reports the estimate it computed, and the counts times the code's constants must give one of those
  reported in the call ("counts = code's"), so the counts cannot drift from the C++ unnoticed;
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
from bench.harness.launch import resolve_counts
from bench.harness.reference_loop import compile_library, compile_reference, load_reference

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


def load_timer(path):
    """The launch timer that Kokkos loaded from `path` (the loader hands back the same copy)."""
    lib = ctypes.CDLL(str(path))
    lib.launch_timer_reset.argtypes = []
    lib.launch_timer_reset.restype = None
    lib.launch_timer_ns.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_long)]
    lib.launch_timer_ns.restype = ctypes.c_double
    lib.launch_timer_estimates.argtypes = [ctypes.POINTER(ctypes.c_longlong), ctypes.c_long]
    lib.launch_timer_estimates.restype = ctypes.c_long
    return lib


def timed_launches(timer, call, label):
    """One call: (ms of its launches labelled `label`; ms of the whole call; how many such launches; the
    estimates the launchers reported)."""
    timer.launch_timer_reset()
    result, seconds = harness.timed_call(call)
    del result
    count = ctypes.c_long(0)
    ns = timer.launch_timer_ns(label.encode(), ctypes.byref(count))
    reported = (ctypes.c_longlong * 4096)()
    n = timer.launch_timer_estimates(reported, len(reported))
    return ns / 1e6, 1e3 * seconds, count.value, set(reported[: min(n, len(reported))])


def measure(subsystems, quick, timer):
    """The job at one thread: per constant, at both sizes, the median time of its launch, of the whole
    call, the launches per call, the constant's count, and whether the counts match the launcher's."""
    from examples.chain import keep_freed_memory
    from redivazidaduv import dizevezaze as dz

    keep_freed_memory()  # a fresh result's page faults are no launch's items
    lib = load_timer(timer)
    constants = {name: value for name, (value, _) in code_constants().items()}
    repeats, min_seconds = (3, 0.05) if quick else (7, 0.3)
    out = {}
    for sub, est in estimates(subsystems):
        points = []
        for size in est.sizes:
            call, items = est.make(dz, size)
            call()  # warm: slots grown, pages touched
            runs, reported = [], set()
            while len(runs) < repeats or (sum(r[1] for r in runs) < 1e3 * min_seconds and len(runs) < 200):
                launch_ms, call_ms, launches, seen = timed_launches(lib, call, est.launch)
                runs.append((launch_ms, call_ms, launches))
                reported |= seen
            if not reported:
                raise SystemExit("Kokkos did not load the launch timer: is this Kokkos built without libdl?")
            if runs[0][2] == 0:
                raise SystemExit(f"{sub}: {est.constant}'s call ran no launch labelled {est.launch!r}")
            counts, matches = resolve_counts(items, constants, reported)
            points.append(
                {
                    "ms": float(np.median([r[0] for r in runs])),
                    "call_ms": float(np.median([r[1] for r in runs])),
                    "launches": runs[0][2],
                    "counts": {k: int(v) for k, v in counts.items()},
                    "matches": matches,
                }
            )
        out[est.constant] = {"subsystem": sub, "launch": est.launch, "points": points}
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
    def pair(points, fmt):
        return " / ".join(fmt(p) for p in points)

    print(f"Launch estimates at one thread (foreign load {measured['foreign_cores']:.2f} cores)\n")
    print(
        "| constant | file | launch | code ns | measured ns | measured / code | items (small / large) "
        "| launch ms (small / large) | share of call | counts = code's |"
    )
    print("|---|---|---|---|---|---|---|---|---|---|")
    mismatched, moving = [], []
    for name, m in measured["estimates"].items():
        (p0, p1), launch = m["points"], m["launch"]
        for p in (p0, p1):
            p["items"] = p["counts"][name]
        dn = p1["items"] - p0["items"]
        # Other terms of the launch whose counts change between the sizes, taken out at the code's values.
        moved = {c: p1["counts"][c] - p0["counts"][c] for c in p0["counts"] if c != name}
        moved = {c: d for c, d in moved.items() if d}
        if moved:
            moving.append(f"{name} ({', '.join(moved)})")
        taken = sum(d * constants[c][0] for c, d in moved.items())
        slope = (1e6 * (p1["ms"] - p0["ms"]) - taken) / dn if dn else float("nan")
        code, where = constants.get(name, ("missing", "-"))
        ratio = f"{slope / code:.2f}" if isinstance(code, float) and code > 0 else "-"
        code_text = f"{code:g}" if isinstance(code, float) else str(code)
        launch_text = f"{launch} x{p1['launches']}" if p1["launches"] > 1 else launch
        check = "yes" if p0["matches"] and p1["matches"] else "NO"
        if check == "NO":
            mismatched.append(name)
        print(
            f"| {name} | {where} | {launch_text} | {code_text} | {slope:.3g} | {ratio} "
            f"| {pair((p0, p1), lambda p: str(p['items']))} | {pair((p0, p1), lambda p: f'{p["ms"]:.3f}')} "
            f"| {pair((p0, p1), lambda p: f'{p["ms"] / p["call_ms"]:.0%}')} | {check} |"
        )
    ns = np.asarray(woken["ns"])
    print(
        f"\nTeam wake-up and join, {woken['threads']} threads after 2 ms idle (default settings, foreign load "
        f"{woken['foreign_cores']:.2f} cores): median {np.median(ns) / 1e3:.0f} us, quartiles "
        f"{np.percentile(ns, 25) / 1e3:.0f}-{np.percentile(ns, 75) / 1e3:.0f} us; team_work_ns = {floor / 1e3:.0f} us"
    )
    chosen = {c for c, (_, where) in constants.items() if where.split("/")[1] in subsystems}
    missing = sorted(chosen - set(measured["estimates"]))
    print("\nConstants no Estimate measures: " + (", ".join(missing) if missing else "none"))
    if moving:
        print(
            "Slopes from launches whose other terms (in brackets) change between the two sizes too, their "
            "share taken out at the code's values: " + ", ".join(moving)
        )
    if mismatched:
        print(
            "Counts that give no estimate the launcher reported (the Estimate's item formula differs from the "
            "launcher's): " + ", ".join(mismatched)
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer repeats")
    parser.add_argument("--only", default=",".join(SUBSYSTEMS), help="comma-separated subsystems")
    args = parser.parse_args()
    subsystems = [s for s in args.only.split(",") if s]
    unknown = set(subsystems) - set(SUBSYSTEMS)
    if unknown:
        parser.error(f"unknown subsystems: {sorted(unknown)}")
    with tempfile.TemporaryDirectory() as tmp:
        timer = str(compile_library("launch_timer.c", tmp))
        env = dict(harness.child_env(1), KOKKOS_TOOLS_LIBS=timer)
        measured = harness.run_job(
            "bench.bench_launch:measure", env, subsystems=subsystems, quick=args.quick, timer=timer
        )
        library = str(compile_reference(tmp))
        woken = harness.run_job("bench.bench_launch:wake", harness.child_env(), library=library, quick=args.quick)
    report(measured, woken, team_floor_ns(), code_constants(), subsystems)


if __name__ == "__main__":
    main()
