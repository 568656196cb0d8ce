"""Launch estimates: the per-item constants each launcher multiplies its item count by, measured again.

A launcher estimates its one-thread time as work_ns(items, <kernel>_<item>_ns) and runs on the calling
thread when that is below team_work_ns.  Each bench_<subsystem>.py lists its constants as `Estimate`s in
LAUNCH_ESTIMATES; bench/bench_launch.py times them at one thread and prints them beside the code's values.
"""

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True)
class Estimate:
    """One constant of the code and how to measure it.

    make(dz, size) -> (call, items): `call()` makes one call that runs the launch labelled `launch`,
    whose estimate the constant is a term of.  `items` holds the count of every term of that launch's
    estimate, {constant: count}, for that call: bench_launch multiplies them by the code's constants as
    the launcher does and checks that the launcher reported that very estimate during the call, so a count
    that drifts from the launcher's is caught.  The launch alone is timed (each launch of that label in the
    call, begin to end), and the constant is measured as the slope between the two `sizes`,
    (t(large) - t(small)) / (count(large) - count(small)) at one thread: the other terms' counts must stay
    the same between the sizes, and what the launch costs whatever its size drops out.  Pick sizes whose
    launch takes at least a millisecond at one thread.

    A count the launcher forms itself (a forecast) is a `CodeCount`, taken from the reported estimate.
    """

    constant: str
    make: Callable[[Any, int], tuple[Callable[[], Any], dict[str, Any]]]
    sizes: tuple[int, int]
    launch: str


@dataclass(frozen=True)
class CodeCount:
    """A count that the launcher forms itself and a caller cannot know beforehand (a forecast): `per`
    times a whole number x, the same x in every CodeCount of one launch's counts.  bench_launch takes the
    x that, with the other counts, gives exactly an estimate the launcher reported in the call."""

    per: int = 1


def estimate_ns(items, constants):
    """The launch estimate the launcher computes from the counts `items` ({constant: count}) and the
    code's `constants` ({name: ns per item}): the sum of each count times its constant, each product cut
    to whole nanoseconds (work_ns in src/module/exec_space.hpp)."""
    return sum(int(float(n) * constants[name]) for name, n in items.items())


def resolve_counts(items, constants, reported):
    """(counts, found): `items` with each CodeCount replaced by its count, and whether the counts give an
    estimate among `reported`.  Without a CodeCount that is a plain check; with some, the x that gives
    exactly one reported estimate (none or several: not found, the counts left as they are, x = 0)."""
    coded = {name: n.per for name, n in items.items() if isinstance(n, CodeCount)}
    known = {name: n for name, n in items.items() if name not in coded}
    if not coded:
        return known, estimate_ns(known, constants) in reported
    rest, unit = estimate_ns(known, constants), sum(per * constants[name] for name, per in coded.items())
    found = set()
    for total in reported:
        guess = int((total - rest) / unit) if unit > 0 else 0
        for x in range(max(guess - 1, 0), guess + 2):
            if rest + estimate_ns({name: x * per for name, per in coded.items()}, constants) == total:
                found.add(x)
    x = found.pop() if len(found) == 1 else 0
    return {**known, **{name: x * per for name, per in coded.items()}}, x > 0
