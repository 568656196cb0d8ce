"""The parent and worker processes: the entry point of every benchmark script."""

import argparse
import importlib
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench.harness.agreement import Disagreement
from bench.harness.cases import Case, Worker
from bench.harness.config import REPO, THREADS
from bench.harness.processes import ProcessPart
from bench.harness.reference_loop import compile_reference, first_touch_ms, load_reference, reference_ms
from bench.harness.tables import report_cases
from bench.harness.timing import busy_seconds


def worker(args, parts):
    """Runs the chosen parts at this process's thread count, then the reference loop and first touch;
    prints the results as one JSON line."""
    # The module first: it chooses the OpenMP runtime's defaults, which apply only if it loads the runtime.
    dz = importlib.import_module("redivazidaduv.dizevezaze")
    w = Worker(threads=args.worker, quick=args.quick, dz=dz, reference=load_reference(args.lib))
    wall0, (machine0, own0) = time.perf_counter(), busy_seconds()
    results = {"threads": w.threads, "parts": {}}
    try:
        for name in args.only:
            part = parts[name]
            results["parts"][name] = w.run_case(part) if isinstance(part, Case) else part(w)
    except Disagreement as e:
        raise SystemExit(f"{e} (in the {w.threads}-thread run)") from None
    results["reference_ms"] = reference_ms(w, w.reference)
    rows = [r for rs in results["parts"].values() for r in rs if "out_bytes" in r]
    touch = first_touch_ms(w, w.reference, [r["out_bytes"] for r in rows])
    for r in rows:
        r["touch_ms"] = touch[r["out_bytes"]]
    results["tables"] = w.tables
    machine1, own1 = busy_seconds()
    # Cores kept busy by anything but this worker, averaged over its run.
    results["foreign_cores"] = max(0.0, (machine1 - machine0) - (own1 - own0)) / (time.perf_counter() - wall0)
    print(json.dumps(results))


def run_worker(script, threads, lib, args):
    env = dict(os.environ, KOKKOS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads), OMP_PROC_BIND="false")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(REPO), os.environ.get("PYTHONPATH")) if p)
    cmd = [sys.executable, "-m", script, "--worker", str(threads), "--lib", str(lib), "--only", ",".join(args.only)]
    if args.quick:
        cmd.append("--quick")
    proc = subprocess.run(cmd, cwd=REPO, env=env, capture_output=True, text=True, check=False)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        raise SystemExit(f"worker at {threads} threads failed (exit {proc.returncode})")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def load_line(start, load_before, runs):
    # The 8-thread columns only mean something on an otherwise idle machine; a load well above what
    # this benchmark adds itself points at competing work.
    return (
        f"Total {time.perf_counter() - start:.0f} s; 1-minute load average {load_before:.2f} before, "
        f"{os.getloadavg()[0]:.2f} after (including this benchmark's own threads); other work kept "
        + ", ".join(f"{runs[n]['foreign_cores']:.2f} cores busy during the {n}-thread run" for n in THREADS)
    )


def checkout(text):
    """--against's LABEL=PATH: (label, root), the root of a built checkout."""
    label, _, path = text.partition("=")
    root = Path(path).resolve()
    if not label or not (root / "redivazidaduv").is_dir():
        raise argparse.ArgumentTypeError(
            f"expected LABEL=PATH, PATH a checkout with redivazidaduv/ (inside tools/sid run only this checkout "
            f"and /tmp are visible); got {text!r}"
        )
    return label, root


def main(doc, parts, report=None):
    """Entry point of a benchmark script: `parts` maps each part name (for --only) to a Case, to a
    function part(w) -> rows or to a ProcessPart (one made with against=True gets the option --against and
    runs on those checkouts too); `report(runs, only)` prints the tables of the first two
    kinds (default: `report_cases`), with runs = {threads: results} and `only` their chosen names in
    order.  The workers run only when such a part is chosen; the ProcessParts run after them and print
    their own tables."""
    names = list(parts)

    def chosen(text):
        picked = [p.strip() for p in text.split(",") if p.strip()]
        unknown = sorted(set(picked) - set(names))
        if unknown or not picked:
            raise argparse.ArgumentTypeError(f"parts are {', '.join(names)}; got {text!r}")
        return [p for p in names if p in picked]

    parser = argparse.ArgumentParser(description=doc.strip().splitlines()[0])
    parser.add_argument(
        "--quick",
        action="store_true",
        help="fewer repeats (3 of fast calls, 2 of slow ones) and no minimum timing per case",
    )
    parser.add_argument(
        "--only",
        default=",".join(names),
        type=chosen,
        help=f"comma-separated parts to run, of {','.join(names)} (default: all)",
    )
    comparing = [p for p in names if isinstance(parts[p], ProcessPart) and parts[p].against]
    if comparing:
        parser.add_argument(
            "--against",
            action="append",
            default=[],
            type=checkout,
            metavar="LABEL=PATH",
            help=f"also run the part(s) {','.join(comparing)} on the checkout at PATH (its root first on PYTHONPATH "
            "and as the working directory), reported as LABEL beside this one; repeatable; the other parts "
            "ignore it",
        )
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--lib", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker is not None:
        worker(args, parts)
        return
    start = time.perf_counter()
    load_before = os.getloadavg()[0]
    script = sys.modules["__main__"].__spec__.name  # the benchmark's module, run again by the workers
    chosen, args.only = args.only, [p for p in args.only if not isinstance(parts[p], ProcessPart)]
    if args.only:
        with tempfile.TemporaryDirectory() as tmp:
            lib = compile_reference(tmp)
            runs = {n: run_worker(script, n, lib, args) for n in THREADS}
        (report or report_cases(parts))(runs, args.only)
        print()
        print(load_line(start, load_before, runs))
    for name in chosen:
        if isinstance(parts[name], ProcessPart):
            t0 = time.perf_counter()
            part = parts[name]
            results = part.run(args.quick, args.against) if part.against else part.run(args.quick)
            print()
            print(f"{name} ({time.perf_counter() - t0:.0f} s):")
            print()
            parts[name].report(results)
