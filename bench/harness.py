'''Shared harness of the benchmarks under bench/: a `bench_<subsystem>.py` declares its cases and NumPy
baselines, the harness runs, checks, times and tabulates them.

Run a benchmark from the checkout root, as a module of the package `bench` (the checkout root is then
on the path, for the module, `examples` and `reference`):

    tools/sid run python3 -m bench.bench_<subsystem> [--quick] [--only PART,PART]

What happens:
- The parent compiles the reference loop (bench/sincos_reference.c) into a temporary shared library, then
  runs the same script once per thread count (1 and 8) as a worker subprocess with KOKKOS_NUM_THREADS and
  OMP_NUM_THREADS set (Kokkos reads them once, at import) and OMP_PROC_BIND=false, and reads the worker's
  results back as JSON (its last line of stdout).
- The worker runs every chosen part. For each case it calls our callable and the NumPy baseline once and
  compares them (`agree`); a disagreement stops the benchmark before anything is timed. Then both are
  timed (`Worker.measure`): medians of repeats after a warm-up call, with the workspace counters read
  around our timed calls, so "grows steady" says that repeated calls of one shape allocate nothing.
- After the parts, the worker times the sincos reference loop (what this machine gives an embarrassingly
  parallel compute-bound loop: our 1->8 scaling is judged against its scaling), the cost of faulting in a
  fresh result-sized array (first touch), and the cores that other processes kept busy meanwhile.
- The parent prints markdown tables (`table` with `Column` specs), the reference line and the load.

A minimal benchmark (the whole file):

    """Benchmark of foo64/foo32 against NumPy.

        tools/sid run python3 -m bench.bench_foo [--quick]
    """

    import numpy as np

    from bench import harness


    def setup(dz, dtype, B, N):
        # Everything the calls need, built once per size and dtype in the worker; dz is the module.
        real, _ = harness.DTYPES[dtype]
        x = np.random.default_rng(B).uniform(-1.0, 1.0, (B, N)).astype(real)
        return dict(foo=getattr(dz, "foo" + dtype), x=x)


    PARTS = {
        "foo": harness.Case(
            setup=setup,
            ours=lambda s: s["foo"](s["x"]),
            numpy=lambda s: np.sin(s["x"]),
            check=harness.agree,  # (ours, numpy, dtype) -> {column header: error}; raises Disagreement
            sizes=[dict(B=64, N=16384), dict(B=1, N=100000)],
            goal=20,  # speed-up over NumPy at 8 threads
        ),
    }

    if __name__ == "__main__":
        harness.main(__doc__, PARTS)

That prints, per part, the timing table (ours at 1 and 8 threads, NumPy, speed-up and goal, 1->8 scaling
against the reference loop's, grows steady) and a details table (NumPy at both thread counts, the
errors, the workspace counters, whether 1 and 8 threads gave the same bits, result size, first touch).
`ours`/`numpy` may return an array or a tuple of arrays. A class with its own workspace counters
(`workspace_grows`, `workspace_bytes`) is named by `workspace=lambda s: s["ev"]`; by default the
module's `workspace_bytes()` is watched.

A part that does not fit one Case is a function `part(w: Worker) -> list of row dicts`, built from
`w.checked_row` (the checking calls, `agree` or another check, `result_info` and `w.measure`; see
`Worker.run_case`, which is exactly that for a Case); it may keep extra per-run data in `w.tables`. Its tables are then
printed by a `report(runs, only)` passed to `main`, from `pairs`, `table` and the column presets
(`timing_columns`, `detail_columns`); bench/bench_evaluator.py does so.

A part that measures processes against each other (several at once, a fresh process, a busy core) is a
`ProcessPart`: the parent runs it after the workers, through `Fleet` (member subprocesses timed in
windows that start together), `run_job` (one function in a fresh subprocess) and `busy_core`, with
`child_env` for their environments; every window or job states the cores other work kept busy.
bench/bench_chain.py does so.
'''

import argparse
import contextlib
import ctypes
import functools
import hashlib
import importlib
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

REPO = Path(__file__).resolve().parents[1]
BENCH = Path(__file__).resolve().parent
THREADS = (1, 8)
DTYPES = {"64": (np.float64, np.complex128), "32": (np.float32, np.complex64)}
REFERENCE_N = 1 << 24
# A checking call slower than this serves as the warm-up, and is itself one of NumPy's timed calls.
SLOW_SECONDS = 1.0


class Disagreement(Exception):
    """Our result differs from the NumPy baseline beyond the tolerance."""


# ---------------------------------------------------------------------------------------------
# Agreement and result identity


def rel_error(ours, ref):
    """(ok, err): err is the largest |ours - ref| over the largest finite |ref| (absolute when that is
    0; equal values, including infinities, and NaN on both sides are no difference).  Tolerance by
    the less precise of the two dtypes: double within 1e-10 per element (rtol 1e-10, atol 1e-10 of
    the largest value), single or half err <= 1e-4, integers exactly equal."""
    ours, ref = np.asarray(ours), np.asarray(ref)
    if ours.shape != ref.shape:
        return False, math.inf
    if ref.size == 0:
        return True, 0.0
    inexact = [np.finfo(a.dtype).eps for a in (ours, ref) if np.issubdtype(a.dtype, np.inexact)]
    if not inexact:
        err = float(np.max(np.abs(ours.astype(np.float64) - ref.astype(np.float64))))
        return err == 0.0, err
    with np.errstate(invalid="ignore", over="ignore"):
        same = (ours == ref) | (np.isnan(ours) & np.isnan(ref))
        diff = np.where(same, 0.0, np.abs(ours - ref))  # NaN or inf where only one side is finite
        magnitude = np.where(same, 0.0, np.abs(ref))
    scale = float(np.max(np.abs(ref), where=np.isfinite(ref), initial=0.0))
    err = float(np.max(diff)) / (scale or 1.0)
    if not math.isfinite(err):
        return False, err
    if max(inexact) < 1e-10:
        return bool(np.all(diff <= 1e-10 * (scale + magnitude))), err
    return err <= 1e-4, err


def agree(ours, ref, dtype=None, what="result"):
    """The default check of a Case: {"max rel err": err} over every output (an array or a tuple of
    arrays, see `rel_error`), or Disagreement naming the output that differs.  The case's dtype tag
    is not needed: the tolerance follows the arrays' own dtypes."""
    outs, refs = as_tuple(ours), as_tuple(ref)
    if len(outs) != len(refs):
        raise Disagreement(f"{what}: {len(outs)} outputs against NumPy's {len(refs)}")
    worst = 0.0
    for i, (o, r) in enumerate(zip(outs, refs, strict=True)):
        ok, err = rel_error(o, r)
        if not ok:
            name = what if len(outs) == 1 else f"{what}[{i}]"
            raise Disagreement(f"{name} disagrees with NumPy (rel err {err:.3g})")
        worst = max(worst, err)
    return {"max rel err": worst}


def require(ok, what, err):
    """Disagreement unless ok: for checks made of `rel_error` and the like."""
    if not ok:
        raise Disagreement(f"{what} disagrees with NumPy (rel err {err:.3g})")


def within(tol):
    """A check: every output within `tol` of the largest value of NumPy's (see `rel_error`)."""

    def check(ours, ref, dtype=None):
        worst = 0.0
        for i, (o, r) in enumerate(zip(as_tuple(ours), as_tuple(ref), strict=True)):
            _, err = rel_error(o, r)
            require(err <= tol, f"output {i}", err)
            worst = max(worst, err)
        return {"max rel err": worst}

    return check


def as_tuple(result):
    return tuple(result) if isinstance(result, (tuple, list)) else (result,)


def twin(dz, name, tag):
    """The kernel a case runs: the `_serial` twin for the cases tagged serial."""
    return getattr(dz, name + ("_serial" if tag.endswith("serial") else ""))


def bitwise(ours, ref, dtype=None):
    """The check of the exact kernels: every output the same bits as NumPy's."""
    outs, refs = as_tuple(ours), as_tuple(ref)
    if len(outs) != len(refs):
        raise Disagreement(f"{len(outs)} outputs against NumPy's {len(refs)}")
    for i, (o, r) in enumerate(zip(outs, refs, strict=True)):
        o, r = np.asarray(o), np.asarray(r)
        if o.dtype != r.dtype or o.shape != r.shape or o.tobytes() != r.tobytes():
            raise Disagreement(f"output {i} is not bitwise NumPy's")
    return {"bits differ": 0.0}


def result_info(result):
    """Digest of the result's bytes (to compare the 1- and 8-thread runs) and its size."""
    h = hashlib.blake2b(digest_size=16)
    nbytes = 0
    for a in as_tuple(result):
        a = np.ascontiguousarray(a)
        h.update(a.view(np.uint8).reshape(-1))
        nbytes += a.nbytes
    return {"digest": h.hexdigest(), "out_bytes": nbytes}


# ---------------------------------------------------------------------------------------------
# Timing


def timed_call(fn):
    """(result, seconds) of one call."""
    t0 = time.perf_counter()
    r = fn()
    return r, time.perf_counter() - t0


def median_ms(fn, repeats, min_seconds=0.0, max_repeats=200):
    """Median of at least `repeats` calls; fast calls repeat until `min_seconds` have passed, so a
    short burst of unrelated load cannot move the median of a millisecond kernel."""
    times = []
    while len(times) < repeats or (sum(times) < min_seconds and len(times) < max_repeats):
        times.append(timed_call(fn)[1])  # the result is freed before the next call
    return 1e3 * float(np.median(times))


def median_with_first_ms(first_seconds, fn, extra):
    """Median over an already timed call (the checking call) and `extra` further calls: for calls of
    seconds, where a warm-up call and a minimum timing would only add minutes."""
    times = [first_seconds] + [timed_call(fn)[1] for _ in range(extra)]
    return 1e3 * float(np.median(times))


def peak_mib(call):
    """Resident memory that one call adds at its peak, in MiB.  Freed heap memory is returned to the
    system first (else a call could reuse pages already resident), then the high-water mark is reset."""

    def status(key):
        with open("/proc/self/status") as f:
            return int(re.search(rf"{key}:\s+(\d+) kB", f.read()).group(1))

    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS")
    result = call()
    peak = status("VmHWM")
    del result
    return (peak - before) / 1024


def busy_seconds():
    """CPU seconds spent by the whole machine (from /proc/stat) and by this process."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    user, nice, system, _idle, _iowait, irq, softirq, steal = fields[:8]
    own = os.times()
    return (user + nice + system + irq + softirq + steal) / os.sysconf("SC_CLK_TCK"), own.user + own.system


# ---------------------------------------------------------------------------------------------
# Cases and the worker


@dataclass
class Case:
    """One benchmarked computation, run for every size and dtype.

    setup(dz, dtype, **size) -> state; ours(state) and numpy(state) -> array or tuple of arrays;
    check(ours, numpy, dtype) -> {column header: error}, raising Disagreement; workspace(state) -> the
    object whose `workspace_grows`/`workspace_bytes` are watched (default: the module's
    `workspace_bytes`); goal: the speed-up over NumPy at 8 threads, or None.  The row's label is
    `label` followed by the size, e.g. "foo B=64 N=16384"."""

    setup: Callable[..., Any]
    ours: Callable[[Any], Any]
    numpy: Callable[[Any], Any]
    sizes: list[dict]
    check: Callable[..., dict] = agree
    dtypes: tuple[str, ...] = ("64", "32")
    goal: float | None = None
    workspace: Callable[[Any], Any] | None = None
    label: str = ""

    def case_label(self, size):
        words = [f"{k}={v}" for k, v in size.items()]
        return " ".join([self.label, *words] if self.label else words)


@dataclass
class Worker:
    """One worker process: its thread count, its timing budget and the module.

    Budget: ours over `repeats` calls (7, 3 with --quick) and at least `min_seconds` (1 s, none with
    --quick) after a warm-up call, or, when the checking call took over a second, over `extra` + 1
    more calls (3, 2 with --quick); NumPy over `numpy_repeats` calls (5, 3 with --quick), or, when its
    checking call took over a second, over that call and `extra` more in the 8-thread run and that call
    alone in the 1-thread run (whose NumPy figure is only informative)."""

    threads: int
    quick: bool
    dz: Any = None
    tables: dict = field(default_factory=dict)

    def __post_init__(self):
        self.repeats = 3 if self.quick else 7
        self.min_seconds = 0.0 if self.quick else 1.0
        self.extra = 1 if self.quick else 2
        self.numpy_repeats = 3 if self.quick else 5

    def counters(self, owner=None):
        """Workspace counters of `owner` (an object with workspace_grows/workspace_bytes), or of the
        module's pools: grows is None when the owner does not count them."""
        owner = self.dz if owner is None else owner
        grows = owner.workspace_grows() if hasattr(owner, "workspace_grows") else None
        return grows, owner.workspace_bytes()

    def first_calls(self, ours, numpy):
        """The checking calls, ours first: (our result, NumPy's, our seconds, NumPy's seconds).  They
        double as warm-up."""
        mine, first_ours = timed_call(ours)
        ref, first_numpy = timed_call(numpy)
        return mine, ref, first_ours, first_numpy

    def measure(self, ours, numpy, first_ours, first_numpy, owner=None):
        """Medians of our calls and of NumPy's (see the class), and the workspace counters of `owner`
        (see `counters`) around our timed calls, which allocate nothing once warm."""
        if first_ours > SLOW_SECONDS:
            grows0, bytes0 = self.counters(owner)
            ours_ms = median_ms(ours, self.extra + 1)
        else:
            ours()
            grows0, bytes0 = self.counters(owner)
            ours_ms = median_ms(ours, self.repeats, self.min_seconds)
        grows1, bytes1 = self.counters(owner)
        if first_numpy > SLOW_SECONDS:
            numpy_ms = median_with_first_ms(first_numpy, numpy, self.extra if self.threads == max(THREADS) else 0)
        else:
            numpy_ms = median_ms(numpy, self.numpy_repeats)
        return {
            "ours_ms": ours_ms,
            "numpy_ms": numpy_ms,
            "grows_before": grows0,
            "grows_after": grows1,
            "bytes_before": bytes0,
            "bytes_after": bytes1,
        }

    def checked_row(self, row, ours, numpy, check, owner=None, what=None):
        """`row` (case, dtype, size, goal) completed by one case's steps: the checking calls, their
        agreement `check(ours, numpy)` -> errors (a Disagreement is named by `what`, default the case),
        the result's identity, then the timing (see `measure`, with `owner`)."""
        mine, ref, first_ours, first_numpy = self.first_calls(ours, numpy)
        try:
            row["errors"] = check(mine, ref)
        except Disagreement as e:
            raise Disagreement(f"{what or row['case']}: {e}") from None
        row.update(result_info(mine))
        del mine, ref
        row.update(self.measure(ours, numpy, first_ours, first_numpy, owner))
        return row

    def run_case(self, case):
        """Rows of a Case: per size and dtype, set up, check, then time."""
        rows = []
        for size in case.sizes:
            for dtype in case.dtypes:
                label = case.case_label(size)
                state = case.setup(self.dz, dtype, **size)
                ours, numpy = functools.partial(case.ours, state), functools.partial(case.numpy, state)
                owner = case.workspace(state) if case.workspace else None
                row = {"case": label, "dtype": dtype, "size": size, "goal": case.goal}
                rows.append(
                    self.checked_row(
                        row, ours, numpy, lambda mine, ref: case.check(mine, ref, dtype), owner, f"{label} ({dtype})"
                    )
                )
                del state, ours, numpy, owner
        return rows


# ---------------------------------------------------------------------------------------------
# Reference loop and first touch


def compile_reference(tmp):
    """The reference loop as a shared library in the directory tmp."""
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


def load_reference(path):
    lib = ctypes.CDLL(str(path))
    dptr = ctypes.POINTER(ctypes.c_double)
    lib.sincos_reference.argtypes = [dptr, dptr, dptr, ctypes.c_long, ctypes.c_int]
    lib.sincos_reference.restype = None
    lib.first_touch.argtypes = [ctypes.c_void_p, ctypes.c_long, ctypes.c_int]
    lib.first_touch.restype = None
    return lib


def reference_ms(w, lib):
    """Median of the reference loop over 2^24 doubles on the worker's threads, checked first."""
    dptr = ctypes.POINTER(ctypes.c_double)
    x = np.random.default_rng(7).uniform(0.0, 64.0, REFERENCE_N)
    s = np.zeros_like(x)
    c = np.zeros_like(x)

    def reference():
        lib.sincos_reference(
            x.ctypes.data_as(dptr), s.ctypes.data_as(dptr), c.ctypes.data_as(dptr), REFERENCE_N, w.threads
        )

    reference()
    if not (np.allclose(s, np.sin(x), rtol=0, atol=1e-15) and np.allclose(c, np.cos(x), rtol=0, atol=1e-15)):
        raise SystemExit("reference loop gives wrong sines or cosines")
    return median_ms(reference, w.repeats, w.min_seconds)


def first_touch_ms(w, lib, sizes):
    """Per byte size: median cost of faulting in a fresh array of that size on the worker's threads."""
    touch = {}
    for nbytes in dict.fromkeys(sizes):

        def fresh(nbytes=nbytes):
            buf = np.empty(nbytes, np.uint8)
            lib.first_touch(buf.ctypes.data, nbytes, w.threads)
            return buf

        fresh()
        touch[nbytes] = median_ms(fresh, w.repeats, w.min_seconds)
    return touch


def reference_scaling(one, eight):
    return one["reference_ms"] / eight["reference_ms"]


def reference_line(one, eight):
    scaling = reference_scaling(one, eight)
    return (
        f"Reference loop (sincos over 2^24 doubles, two outputs): 1 thr {one['reference_ms']:.1f} ms, "
        f"8 thr {eight['reference_ms']:.1f} ms, 1->8 speed-up {scaling:.2f}x (80% of it: {0.8 * scaling:.2f}x)"
    )


# ---------------------------------------------------------------------------------------------
# Tables


@dataclass
class Column:
    """A table column: its header, and its cell from the pair of rows (1-thread run, 8-thread run)."""

    header: str
    cell: Callable[[dict, dict], str]
    right: bool = True


def table(columns, pairs):
    """Markdown table of `columns` over `pairs` of rows (1-thread, 8-thread)."""
    lines = [
        "| " + " | ".join(c.header for c in columns) + " |",
        "|" + "|".join("---:" if c.right else "---" for c in columns) + "|",
    ]
    lines += ["| " + " | ".join(c.cell(a, b) for c in columns) + " |" for a, b in pairs]
    return "\n".join(lines)


def pairs(runs, part):
    """The rows of a part in the 1- and 8-thread runs, side by side."""
    return list(zip(runs[1]["parts"][part], runs[8]["parts"][part], strict=True))


def steady(a, b):
    return all(r["grows_before"] == r["grows_after"] and r["bytes_before"] == r["bytes_after"] for r in (a, b))


def timing_columns(ref_scaling, goal=None, case=None):
    """case | dtype | ours 1 thr | ours 8 thr | numpy | speed-up | [goal] | 1->8 scaling |
    scaling/reference-scaling | grows steady.  `goal`: the speed-up asked for, or None for no column;
    `case`: the case cell from the row pair (default: the row's label)."""
    cols = [
        Column("case", case or (lambda a, b: a["case"]), right=False),
        Column("dtype", lambda a, b: a["dtype"], right=False),
        Column("ours 1 thr (ms)", lambda a, b: f"{a['ours_ms']:.2f}"),
        Column("ours 8 thr (ms)", lambda a, b: f"{b['ours_ms']:.2f}"),
        Column("numpy (ms)", lambda a, b: f"{b['numpy_ms']:.1f}"),
        Column("speed-up vs numpy at 8 thr", lambda a, b: f"{b['numpy_ms'] / b['ours_ms']:.1f}x"),
    ]
    if goal is not None:
        cols.append(
            Column(
                f"goal >= {goal}x",
                lambda a, b: "met" if b["numpy_ms"] / b["ours_ms"] >= goal else "NOT met",
                right=False,
            )
        )
    cols += [
        Column("1->8 scaling", lambda a, b: f"{a['ours_ms'] / b['ours_ms']:.2f}x"),
        Column("scaling/reference-scaling", lambda a, b: f"{a['ours_ms'] / b['ours_ms'] / ref_scaling:.0%}"),
        Column("grows steady", lambda a, b: "yes" if steady(a, b) else "no", right=False),
    ]
    return cols


def max_of(key):
    """Cell: the larger of the two runs' figures `key`, as 1.2e-15."""
    return lambda a, b: f"{max(a[key], b[key]):.1e}"


def numpy_column(header="numpy 8-thr run [1-thr run] (ms)"):
    return Column(header, lambda a, b: f"{b['numpy_ms']:.1f} [{a['numpy_ms']:.1f}]")


def workspace_column(rows):
    """Our workspace after the timed calls at 1 / 8 threads: the owner's grows count, or the module's
    retained bytes when the rows watched the module."""
    if all(r["grows_after"] is not None for r in rows):
        return Column(
            "workspace_grows (1 thr / 8 thr)", lambda a, b: f"{a['grows_after']} / {b['grows_after']}", right=False
        )
    return Column(
        "workspace_bytes (1 thr / 8 thr)", lambda a, b: f"{a['bytes_after']} / {b['bytes_after']}", right=False
    )


def tail_columns(rows):
    """workspace | bits equal 1 vs 8 thr | result MiB | first touch 1 / 8 thr."""
    return [
        workspace_column(rows),
        Column("bits equal 1 vs 8 thr", lambda a, b: "yes" if a["digest"] == b["digest"] else "no", right=False),
        Column("result MiB", lambda a, b: f"{a['out_bytes'] / 2**20:.0f}"),
        Column("first touch 1 / 8 thr (ms)", lambda a, b: f"{a['touch_ms']:.1f} / {b['touch_ms']:.1f}"),
    ]


def detail_columns(rows, case=None):
    """case | dtype | numpy at 8 [1] threads | one column per error figure of the check | tail_columns."""
    errors = list(rows[0]["errors"]) if rows else []
    return (
        [
            Column("case", case or (lambda a, b: a["case"]), right=False),
            Column("dtype", lambda a, b: a["dtype"], right=False),
            numpy_column(),
        ]
        + [Column(k, lambda a, b, k=k: f"{max(a['errors'][k], b['errors'][k]):.1e}") for k in errors]
        + tail_columns(rows)
    )


def timing_note():
    """The timing budget, as printed above the tables."""
    return (
        "Medians: ours over 7 calls and at least 1 s (3 calls with --quick) after a warm-up call, or, when the "
        "checking call took over a second, over 3 more calls (2 with --quick); numpy over 5 calls (3 with "
        "--quick), or, when its checking call took over a second, over that call and 2 more (1 with --quick) "
        "in the 8-thread run."
    )


def report_case(runs, part, goal=None):
    """A part's name, then its timing and details tables."""
    rows = [r for n in THREADS for r in runs[n]["parts"][part]]
    print(f"{part}:")
    print()
    print(table(timing_columns(reference_scaling(runs[1], runs[8]), goal), pairs(runs, part)))
    print()
    print(table(detail_columns(rows), pairs(runs, part)))


def report_cases(parts):
    """The default report: per chosen part, its timing and details tables, then the reference line."""

    def report(runs, only):
        print(timing_note())
        for part in only:
            print()
            report_case(runs, part, parts[part].goal if isinstance(parts[part], Case) else None)
        print()
        print(reference_line(runs[1], runs[8]))

    return report


# ---------------------------------------------------------------------------------------------
# Processes of the parent's own: fleets timed together, fresh jobs, a busy core

# Between the start message and the shared start time: every member is asleep waiting for it.
START_DELAY = 0.2


@dataclass
class ProcessPart:
    """A part run by the parent after the workers, in processes of its own (`Fleet`, `run_job`):
    run(quick) -> results, report(results) prints its tables."""

    run: Callable[[bool], Any]
    report: Callable[[Any], None]


def child_env(threads=None):
    """Environment of a subprocess: the checkout on PYTHONPATH and no inherited OMP_* or KOKKOS_* variable;
    with `threads`, the workers' settings (KOKKOS_NUM_THREADS = OMP_NUM_THREADS = threads,
    OMP_PROC_BIND=false); without, whatever the module and the OpenMP runtime choose by default."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMP_", "KOKKOS_"))}
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(REPO), os.environ.get("PYTHONPATH")) if p)
    if threads is not None:
        env.update(KOKKOS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads), OMP_PROC_BIND="false")
    return env


def job_command(kind, target, kwargs):
    """This module run as a child: `target` ("module:function", e.g. "bench.bench_chain:member") called
    with `kwargs`."""
    return [sys.executable, "-m", "bench.harness", kind, target, json.dumps(kwargs)]


def process_cpu_seconds(pid):
    """CPU seconds of a running process, every thread, from /proc/<pid>/stat (utime + stime)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@contextlib.contextmanager
def busy_core():
    """A foreign busy core: a Python busy loop in a subprocess, killed on leaving."""
    proc = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    try:
        yield proc
    finally:
        proc.kill()
        proc.wait()


class Fleet:
    """Member subprocesses of one `target` ("module:function" returning call(arg), after building what the
    calls need), timed in windows that start together:

        with Fleet("bench.bench_foo:member", [child_env(8)] + [child_env(1)] * 8) as fleet:
            eight = fleet.window(64, seconds=4.0, min_calls=5, members=range(1, 9))

    Entering waits until every member has built.  In a window each chosen member calls call(arg) once
    the first time it meets arg (warm-up) and reports ready; once all are, each sleeps until one shared
    start time (the system-wide monotonic clock) and times call(arg) until `seconds` have passed and
    `min_calls` were made.  The other members wait idle on their pipe.  Members' stderr (Kokkos's
    start-up warning under default settings) is shown only when one fails."""

    def __init__(self, target, envs, **kwargs):
        self.cmd, self.envs = job_command("member", target, kwargs), envs

    def __enter__(self):
        self.errors = tempfile.TemporaryFile("w+")
        pipe = subprocess.PIPE
        self.procs = [
            subprocess.Popen(self.cmd, cwd=REPO, env=env, stdin=pipe, stdout=pipe, stderr=self.errors, text=True)
            for env in self.envs
        ]
        try:
            for p in self.procs:
                self.receive(p)  # built
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            with contextlib.suppress(OSError):
                p.stdin.close()  # end of input: the member returns
        for p in self.procs:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.errors.close()

    def send(self, p, message):
        p.stdin.write(json.dumps(message) + "\n")
        p.stdin.flush()

    def receive(self, p):
        line = p.stdout.readline()
        if not line:
            self.errors.seek(0)
            sys.stderr.write(self.errors.read())
            raise SystemExit(f"fleet member {p.pid} failed (exit {p.wait()})")
        return json.loads(line)

    def window(self, arg, seconds, min_calls, members=None, load=()):
        """One window of the chosen members (indices, default all): per member the median call time "ms"
        and the number of calls; "per_second", the calls per second summed over the members (1 / median
        each); "wall_per_second", every call made over the span from the start to the last end; the cores
        kept busy meanwhile by `load` (Popen objects of the benchmark's own load, "load_cores") and by
        any other work ("foreign_cores": neither the fleet, the load nor this process)."""
        chosen = [self.procs[i] for i in (range(len(self.procs)) if members is None else members)]
        for p in chosen:
            self.send(p, {"arg": arg, "seconds": seconds, "min_calls": min_calls})
        for p in chosen:
            self.receive(p)  # ready: warm
        watched = [[p.pid for p in self.procs], [p.pid for p in load]]

        def cpu():
            return [sum(map(process_cpu_seconds, pids)) for pids in watched]

        (machine0, own0), (fleet0, load0), t0 = busy_seconds(), cpu(), time.monotonic()
        start = t0 + START_DELAY
        for p in chosen:
            self.send(p, {"start": start})
        results = [self.receive(p) for p in chosen]
        (machine1, own1), (fleet1, load1), span = busy_seconds(), cpu(), time.monotonic() - t0
        ms = [1e3 * float(np.median(r["times"])) for r in results]
        calls = [len(r["times"]) for r in results]
        others = (machine1 - machine0) - (own1 - own0) - (fleet1 - fleet0) - (load1 - load0)
        return {
            "ms": ms,
            "calls": calls,
            "per_second": sum(1e3 / m for m in ms),
            "wall_per_second": sum(calls) / (max(r["end"] for r in results) - start),
            "load_cores": (load1 - load0) / span,
            "foreign_cores": max(0.0, others) / span,
        }


def member(call):
    """A Fleet member's side of the windows, on stdin and stdout."""
    warm = set()
    reply = functools.partial(print, flush=True)
    reply("{}")  # built
    while line := sys.stdin.readline():
        order = json.loads(line)
        arg, key = order["arg"], json.dumps(order["arg"])
        if key not in warm:
            call(arg)
            warm.add(key)
        reply("{}")  # ready
        start = json.loads(sys.stdin.readline())["start"]
        time.sleep(max(0.0, start - time.monotonic()))
        times = []
        while len(times) < order["min_calls"] or time.monotonic() < start + order["seconds"]:
            times.append(timed_call(functools.partial(call, arg))[1])
        reply(json.dumps({"times": times, "end": time.monotonic()}))


def run_job(target, env, **kwargs):
    """target(**kwargs) ("module:function" returning a dict of JSON values) in a fresh subprocess: its
    dict, with "foreign_cores", the cores other work kept busy during the subprocess's run."""
    (machine0, own0), kids0, t0 = busy_seconds(), os.times(), time.monotonic()
    proc = subprocess.run(
        job_command("job", target, kwargs), cwd=REPO, env=env, capture_output=True, text=True, check=False
    )
    (machine1, own1), kids1, span = busy_seconds(), os.times(), time.monotonic() - t0
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        raise SystemExit(f"{target}({kwargs}) failed (exit {proc.returncode})")
    kids = (kids1.children_user + kids1.children_system) - (kids0.children_user + kids0.children_system)
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    result["foreign_cores"] = max(0.0, (machine1 - machine0) - (own1 - own0) - kids) / span
    return result


def child(kind, target, kwargs):
    """This file as a child process: a Fleet member or a run_job job."""
    module, name = target.split(":")
    fn = getattr(importlib.import_module(module), name)
    if kind == "member":
        member(fn(**json.loads(kwargs)))
    else:
        print(json.dumps(fn(**json.loads(kwargs))))


# ---------------------------------------------------------------------------------------------
# Parent and worker processes


def worker(args, parts):
    """Runs the chosen parts at this process's thread count, then the reference loop and first touch;
    prints the results as one JSON line."""
    w = Worker(threads=args.worker, quick=args.quick, dz=importlib.import_module("redivazidaduv.dizevezaze"))
    wall0, (machine0, own0) = time.perf_counter(), busy_seconds()
    results = {"threads": w.threads, "parts": {}}
    try:
        for name in args.only:
            part = parts[name]
            results["parts"][name] = w.run_case(part) if isinstance(part, Case) else part(w)
    except Disagreement as e:
        raise SystemExit(f"{e} (in the {w.threads}-thread run)") from None
    lib = load_reference(args.lib)
    results["reference_ms"] = reference_ms(w, lib)
    rows = [r for rs in results["parts"].values() for r in rs if "out_bytes" in r]
    touch = first_touch_ms(w, lib, [r["out_bytes"] for r in rows])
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


def main(doc, parts, report=None):
    """Entry point of a benchmark script: `parts` maps each part name (for --only) to a Case, to a
    function part(w) -> rows or to a ProcessPart; `report(runs, only)` prints the tables of the first two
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
            results = parts[name].run(args.quick)
            print()
            print(f"{name} ({time.perf_counter() - t0:.0f} s):")
            print()
            parts[name].report(results)


if __name__ == "__main__":
    child(*sys.argv[1:])
