"""Each thread that calls the engine gets a team of its own from the OpenMP runtime, which ends the process
when one of its threads cannot start.  Many threads call at once, each kept alive until all have called, in a
process whose threads the system cannot all hold: each call gives its bits or is refused (MemoryError where
the address space ran out, RuntimeError where no more threads may start) naming the team, and the process
lives; the main thread's next call gives its bits, and a refused thread that tries again once the others
have ended gets its bits.  Before, the runtime ended the process ("Thread creation failed", exit 1)."""

import os

import pytest

from tests.helpers import needs_an_address_space_limit, run_fresh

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
# about two and a half teams); all call at once, and each stays alive until every one has called.  Then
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

ADDRESS_SPACE = """
room = int(2.5 * ({team} - 1) * {stack_mib} * 2**20)
resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") * 1024 + room, resource.getrlimit(resource.RLIMIT_AS)[1]))
"""

# RLIMIT_NPROC counts the threads of the real user, whom root's are not limited by: the child takes a
# user id of its own, which no other process has, and limits it to its threads plus about two teams.
THREAD_COUNT = """
import os
os.setgid(DIZEVEZAZE_ID)
os.setuid(DIZEVEZAZE_ID)
allowed = status("Threads") + 2 * ({team} - 1) + {team} // 2
resource.setrlimit(resource.RLIMIT_NPROC, (allowed, allowed))
""".replace("DIZEVEZAZE_ID", "54_321")


def run_callers(call, limit):
    code = SNIPPET.format(
        call=CALLS[call],
        callers=CALLERS,
        team=TEAM,
        limit=limit.format(team=TEAM, stack_mib=STACK_MIB),
    )
    return run_fresh(code, {"KOKKOS_NUM_THREADS": str(TEAM), "OMP_STACKSIZE": f"{STACK_MIB}M"})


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
