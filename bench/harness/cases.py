"""The declarative Case and the Worker that checks and times it in a worker process."""

import functools
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from bench.harness.agreement import Disagreement, agree, result_info
from bench.harness.config import THREADS
from bench.harness.timing import median_ms, median_with_first_ms, timed_call

# A checking call slower than this serves as the warm-up, and is itself one of NumPy's timed calls.
SLOW_SECONDS = 1.0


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
    reference: Any = None  # the loaded reference loops (reference_loop.load_reference)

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
