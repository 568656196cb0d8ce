"""Timing: medians of repeated calls, peak memory of a call, CPU seconds of the machine."""

import ctypes
import os
import re
import time

import numpy as np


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
