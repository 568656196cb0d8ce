"""Processes of the parent's own: fleets timed together, fresh jobs, a busy core."""

import contextlib
import functools
import importlib
import json
import os
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

from bench.harness.config import REPO
from bench.harness.timing import busy_seconds, timed_call

# Between the start message and the shared start time: every member is asleep waiting for it.
START_DELAY = 0.2


@dataclass
class ProcessPart:
    """A part run by the parent after the workers, in processes of its own (`Fleet`, `run_job`):
    run(quick) -> results, report(results) prints its tables.  With `against`, run(quick, against) also
    measures the other checkouts of --against, [(label, root)]."""

    run: Callable[..., Any]
    report: Callable[[Any], None]
    against: bool = False


def child_env(threads=None, root=REPO):
    """Environment of a subprocess: the checkout `root` (default this one) on PYTHONPATH and no inherited
    OMP_* or KOKKOS_* variable; with `threads`, the workers' settings (KOKKOS_NUM_THREADS = OMP_NUM_THREADS =
    threads, OMP_PROC_BIND=false); without, whatever the module and the OpenMP runtime choose by default."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMP_", "KOKKOS_"))}
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(root), os.environ.get("PYTHONPATH")) if p)
    if root != REPO:  # another checkout is only read: no bytecode written into it
        env["PYTHONDONTWRITEBYTECODE"] = "1"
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
    before = reading()
    proc = subprocess.run(
        job_command("job", target, kwargs), cwd=REPO, env=env, capture_output=True, text=True, check=False
    )
    after = reading()
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        raise SystemExit(f"{target}({kwargs}) failed (exit {proc.returncode})")
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    result["foreign_cores"] = foreign_cores(before, after)
    return result


def reading():
    """What `foreign_cores` compares: (busy_seconds(), os.times(), time.monotonic())."""
    return busy_seconds(), os.times(), time.monotonic()


def foreign_cores(before, after):
    """The cores other work kept busy between two readings: the children's CPU counts as the benchmark's
    own, so other work is what neither used."""
    ((machine0, own0), kids0, t0), ((machine1, own1), kids1, t1) = before, after

    def children(t):
        return t.children_user + t.children_system

    return max(0.0, (machine1 - machine0) - (own1 - own0) - (children(kids1) - children(kids0))) / (t1 - t0)


def child(kind, target, kwargs):
    """This file as a child process: a Fleet member or a run_job job."""
    module, name = target.split(":")
    fn = getattr(importlib.import_module(module), name)
    if kind == "member":
        member(fn(**json.loads(kwargs)))
    else:
        print(json.dumps(fn(**json.loads(kwargs))))


# ---------------------------------------------------------------------------------------------
