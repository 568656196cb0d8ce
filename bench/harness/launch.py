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

    make(dz, size) -> (call, items): `call()` makes one call whose launch the constant estimates, and
    `items` is the count the launcher multiplies by the constant for that call.  The constant is measured
    as the slope between the two `sizes`, (t(large) - t(small)) / (items(large) - items(small)) at one
    thread, so the fixed cost of a call (argument conversion, staging, other small launches) drops out.
    Pick sizes whose calls take at least a millisecond at one thread.
    """

    constant: str
    make: Callable[[Any, int], tuple[Callable[[], Any], int]]
    sizes: tuple[int, int]
