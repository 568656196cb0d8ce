"""Markdown tables of the workers' rows: columns, presets and the default report."""

from collections.abc import Callable
from dataclasses import dataclass

from bench.harness.cases import Case
from bench.harness.config import THREADS
from bench.harness.reference_loop import reference_line, reference_scaling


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
