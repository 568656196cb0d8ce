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
bench/bench_chain.py does so.  One made with `against=True` also gets the checkouts of the option
`--against LABEL=PATH` (repeatable), to run the same processes on them (`child_env(root=...)`, that root
as the working directory) and report them beside this checkout; bench_chain's turns part does so.

The modules, in the order a run meets them: `config` (paths, thread counts, dtypes), `agreement`
(checks and result identity), `timing` (medians, peak memory, CPU seconds), `cases` (Case and Worker),
`reference_loop` (the sincos reference, first touch, the floor read and the triad; `w.reference` is the loaded
library), `tables` (columns, presets, the default report),
`processes` (ProcessPart, Fleet, run_job, busy_core, child_env; `python3 -m bench.harness` is their child
side) and `runner` (the parent and the workers: `main`).
'''

# What a benchmark script uses, as harness.<name>.
from bench.harness.agreement import (
    Disagreement,
    agree,
    as_tuple,
    bitwise,
    rel_error,
    require,
    result_info,
    twin,
    within,
)
from bench.harness.cases import Case, Worker
from bench.harness.config import DTYPES, THREADS
from bench.harness.launch import CodeCount, Estimate
from bench.harness.processes import Fleet, ProcessPart, busy_core, child_env, run_job
from bench.harness.reference_loop import floor_buffer, read_floor_ms, reference_line, reference_scaling, triad_gbps
from bench.harness.runner import main
from bench.harness.tables import (
    Column,
    detail_columns,
    max_of,
    numpy_column,
    pairs,
    report_case,
    report_cases,
    table,
    tail_columns,
    timing_columns,
    timing_note,
)
from bench.harness.timing import median_ms, peak_mib, timed_call

__all__ = [
    "Case",
    "CodeCount",
    "Column",
    "DTYPES",
    "Disagreement",
    "Estimate",
    "Fleet",
    "ProcessPart",
    "THREADS",
    "Worker",
    "agree",
    "as_tuple",
    "bitwise",
    "busy_core",
    "child_env",
    "detail_columns",
    "floor_buffer",
    "main",
    "max_of",
    "median_ms",
    "numpy_column",
    "pairs",
    "peak_mib",
    "read_floor_ms",
    "reference_line",
    "reference_scaling",
    "rel_error",
    "report_case",
    "report_cases",
    "require",
    "result_info",
    "run_job",
    "table",
    "tail_columns",
    "timed_call",
    "timing_columns",
    "timing_note",
    "triad_gbps",
    "twin",
    "within",
]
