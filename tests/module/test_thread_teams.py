"""Each thread that launches on the team gets a team of its own from the OpenMP runtime, which ends the
process when one of its threads cannot start.  Many threads call at once, each kept alive until all have
called, in a process whose threads the system cannot all hold: each call gives its bits or is refused
(MemoryError where the address space ran out, RuntimeError where no more threads may start) naming the team,
and the process lives; the main thread's next call gives its bits, and a refused thread that tries again
once the others have ended gets its bits.  Before, the runtime ended the process ("Thread creation failed",
exit 1).  A call whose launches all run on the calling thread (a one-row call, a `_serial` twin) needs no
team: from new threads in a process with no room for one, every such call gives its bits."""

import os

import pytest

from tests.helpers import needs_an_address_space_limit, run_fresh
from tests.launch_paths import MODULES

CALLERS = 48
TEAM = 8
# A large stack makes each team far larger than any call's own arrays, so that the limit refuses teams,
# not the calls' allocations.
STACK_MIB = 64
REFUSAL = f"this thread's team of {TEAM} threads could not start"

# What a caller calls: `call()` returns an array to compare bit for bit.
CALLS = {
    "chain": """
from examples import model as M
from examples.chain import Chain
model = M.build_model()
chain = Chain(model)
rows = M.sources(model, 2, below_every=0)
def call():
    out = chain(rows)
    return np.concatenate([out.hp, out.hc])
""",
    "kernel": """
ells, emms = np.array([2, 2, 3, 4], np.int32), np.array([2, -2, 3, -4], np.int32)
inclination, azimuth = np.linspace(0.1, 3.0, 4096), np.linspace(0.0, 6.0, 4096)
def call():
    return dz.swsh_weights64(ells, emms, inclination, azimuth)
""",
}

# CALLERS threads start, then the limit is set (limit(): to what the process holds then plus room for
# `teams` teams, here two and a half); all call at once, and each stays alive until every one has called.  Then
# the threads whose calls gave their bits end, and once their teams have ended the first refused thread
# calls again.  The report: each thread's outcome, the main thread's call after, and the retry's.
SNIPPET = """
import json, resource, threading, time
import numpy as np
from redivazidaduv import dizevezaze as dz
{call}
want = call().tobytes()


def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))


def outcome():
    try:
        return "bits" if call().tobytes() == want else "other bits"
    except Exception as e:
        return [type(e).__name__, str(e)]


outcomes, retried, retrying = [None] * {callers}, [None], [None]
go, again = threading.Event(), threading.Event()
called = threading.Barrier({callers} + 1)


def caller(i):
    go.wait()
    outcomes[i] = outcome()
    called.wait()
    if outcomes[i] != "bits":
        again.wait()
        if i == retrying[0]:
            retried[0] = outcome()


threads = [threading.Thread(target=caller, args=(i,), daemon=True) for i in range({callers})]
for t in threads:
    t.start()
{limit}
go.set()
called.wait()
ended = [t for t, o in zip(threads, outcomes) if o == "bits"]
for t in ended:
    t.join()
# Each ended thread's team ends after it: wait until only the main thread, its team and the refused
# threads are left.
held = {team} + {callers} - len(ended)
deadline = time.monotonic() + 30
while status("Threads") > held and time.monotonic() < deadline:
    time.sleep(0.01)
main = outcome()
retrying[0] = next((i for i, o in enumerate(outcomes) if o != "bits"), None)
again.set()
for t in threads:
    t.join()
print(json.dumps({{"outcomes": outcomes, "main": main, "retried": retried[0]}}))
"""

# The limits, with room for `teams` teams' threads beside what the process holds when it is set.
ADDRESS_SPACE = """
room = int({teams} * ({team} - 1) * {stack_mib} * 2**20)
resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") * 1024 + room, resource.getrlimit(resource.RLIMIT_AS)[1]))
"""

# RLIMIT_NPROC counts the threads of the real user, whom root's are not limited by: the child takes a
# user id of its own, which no other process has, and limits it to its threads plus `teams` teams.
THREAD_COUNT = """
import os
os.setgid(DIZEVEZAZE_ID)
os.setuid(DIZEVEZAZE_ID)
allowed = status("Threads") + int({teams} * ({team} - 1)) + 1
resource.setrlimit(resource.RLIMIT_NPROC, (allowed, allowed))
""".replace("DIZEVEZAZE_ID", "54_321")

LIMITS = {
    "address space": pytest.param(ADDRESS_SPACE, marks=needs_an_address_space_limit),
    "thread count": pytest.param(
        THREAD_COUNT, marks=pytest.mark.skipif(os.geteuid() != 0, reason="a user of its own for the child needs root")
    ),
}


def run_limited(code, limit, teams):
    """run_fresh(code) at the test's team and stack, `limit` set where the code says {limit}."""
    code = code.replace("{limit}", limit.format(team=TEAM, stack_mib=STACK_MIB, teams=teams))
    return run_fresh(code, {"KOKKOS_NUM_THREADS": str(TEAM), "OMP_STACKSIZE": f"{STACK_MIB}M"})


def run_callers(call, limit):
    return run_limited(SNIPPET.format(call=CALLS[call], callers=CALLERS, team=TEAM, limit="{limit}"), limit, 2.5)


def assert_refused_or_bits(report, refused_as):
    """Every call gives its bits or the team's refusal; some of each, so the limit bit."""
    refusals = [o for o in report["outcomes"] if o != "bits"]
    assert refusals and len(refusals) < CALLERS, report["outcomes"]
    for kind, message in refusals:
        assert kind == refused_as and message.startswith(REFUSAL), (kind, message)
        assert f"each with a stack of {STACK_MIB << 10} KiB (OMP_STACKSIZE='{STACK_MIB}M')" in message, message
    assert report["main"] == "bits", report["main"]
    assert report["retried"] == "bits", report["retried"]


@needs_an_address_space_limit
@pytest.mark.parametrize("call", ["chain", "kernel"])
def test_teams_beyond_the_address_space_are_refused(call):
    report = run_callers(call, ADDRESS_SPACE)
    assert_refused_or_bits(report, "MemoryError")
    message = next(m for o in report["outcomes"] if o != "bits" for m in o[1:])
    assert "the process's address space cannot hold them" in message, message


@pytest.mark.skipif(os.geteuid() != 0, reason="a user of its own for the child needs root")
def test_teams_beyond_a_thread_limit_are_refused():
    report = run_callers("kernel", THREAD_COUNT)
    assert_refused_or_bits(report, "RuntimeError")
    message = next(m for o in report["outcomes"] if o != "bits" for m in o[1:])
    assert "the system starts no more threads for this process" in message, message


# One new thread per case of the launch-path table (tests/launch_paths.py) makes its one-row calls,
# and one more calls a `_serial` twin on a batch far above the team floor, under a limit that leaves no
# room for a team (half of one), all alive at once: every call gives the bits the main thread's gave
# before the limit.  Each case's arguments are made anew for the thread (a case may write in place).
ON_THE_CALLER = """
import importlib, json, resource, threading
import numpy as np
from redivazidaduv import dizevezaze as dz
from tests.launch_paths import leaves


def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))


def one_row(case):
    args = case.make(case.big)
    return lambda: case.target(dz)(*case.rows_args(args, slice(0, 1)), **(case.kwargs or {{}}))


def bits(out):
    return [a.tobytes() for a in leaves(out)]


ells, emms = np.array([2, 2, 3, 4], np.int32), np.array([2, -2, 3, -4], np.int32)
angles = np.linspace(0.1, 3.0, 4096), np.linspace(0.0, 6.0, 4096)
# name -> a maker of the call
makers = {{"swsh_weights64_serial": lambda: lambda: dz.swsh_weights64_serial(ells, emms, *angles)}}
for module in {modules!r}:
    makers.update((case.name, lambda case=case: one_row(case)) for case in importlib.import_module(module).CASES)
want = {{name: bits(make()()) for name, make in makers.items()}}
todo = {{name: make() for name, make in makers.items()}}

outcomes = {{}}
go = threading.Event()
called = threading.Barrier(len(todo) + 1)


def caller(name):
    go.wait()
    try:
        outcomes[name] = "bits" if bits(todo[name]()) == want[name] else "other bits"
    except Exception as e:
        outcomes[name] = f"{{type(e).__name__}}: {{e}}"
    called.wait()


threads = [threading.Thread(target=caller, args=(name,), daemon=True) for name in todo]
for t in threads:
    t.start()
{{limit}}
go.set()
called.wait()
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("limit", LIMITS.values(), ids=LIMITS.keys())
def test_calls_on_the_calling_thread_need_no_team(limit):
    outcomes = run_limited(ON_THE_CALLER.format(modules=MODULES), limit, 0.5)
    assert outcomes and all(o == "bits" for o in outcomes.values()), outcomes
