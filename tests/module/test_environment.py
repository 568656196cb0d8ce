"""The environment at import: every value Kokkos would abort on, a team it cannot hold or the runtime
cannot hand out, and threads that cannot start are refused with ImportError naming the variable; the
interpreter goes on, and a second import fails alike.  Each case runs fresh interpreters with a timeout.

The oracle for "what Kokkos would abort on" is Kokkos itself: `kokkos_start` (built beside the tests)
starts and stops Kokkos with nothing but the environment, and aborts exactly where Kokkos refuses."""

import signal
import subprocess

import pytest

from tests.helpers import FRESH_TIMEOUT, build_tree, fresh_environment, run_fresh

IMPORT_TWICE = """
import json, warnings
warnings.simplefilter("always")
refusals = []
for attempt in range(2):
    try:
        from redivazidaduv import dizevezaze as dz
    except ImportError as e:
        refusals.append(str(e))
print(json.dumps({"refusals": refusals}))
"""


def import_twice(env):
    """The messages of a fresh interpreter's two import attempts under `env` (none when it imports)."""
    refusals = run_fresh(IMPORT_TWICE, env)["refusals"]
    assert len(refusals) in (0, 2) and len(set(refusals)) <= 1, refusals  # the second attempt fails alike
    return refusals[0] if refusals else None


def kokkos_aborts(env):
    """Whether Kokkos itself aborts at its start under `env`."""
    build = build_tree()
    if build is None or not (build / "tools" / "kokkos_start").exists():
        pytest.skip("the tests' kokkos_start was not built in this checkout")
    env = fresh_environment({"OMP_PROC_BIND": "false", **env})
    proc = subprocess.run(
        [build / "tools" / "kokkos_start"], env=env, capture_output=True, text=True, timeout=FRESH_TIMEOUT
    )
    assert proc.returncode in (0, -signal.SIGABRT), f"exit {proc.returncode}\n{proc.stderr}"
    return proc.returncode == -signal.SIGABRT


def label_probe():
    build = build_tree()
    return str(build / "tools" / "label_probe.so") if build is not None else "label_probe.so"


# (variables) as Kokkos reads them: the import refuses exactly those Kokkos aborts on.
AS_KOKKOS_READS = (
    [{"KOKKOS_NUM_THREADS": v} for v in ("", "0", "-1", "abc", " 3")]
    + [{"KOKKOS_DEVICE_ID": v} for v in ("", "abc", "-1", "2147483648", "99999999999999999999", "5x", "+5", "99")]
    + [
        {name: v}
        for name in ("KOKKOS_DISABLE_WARNINGS", "KOKKOS_PRINT_CONFIGURATION", "KOKKOS_TUNE_INTERNALS")
        for v in ("maybe", "", "on", " yes", "TRUE", "No", "0")
    ]
    + [{"KOKKOS_MAP_DEVICE_ID_BY": v} for v in ("bogus", "", "MPI_RANK", "random", "mpi_rank")]
    + [
        {"KOKKOS_TOOLS_LIBS": v}
        for v in ("libm.so.6", "libm.so.6;/nonexistent.so", "/nonexistent.so", "", ";libm.so.6", "<label_probe>")
    ]
    + [
        {"KOKKOS_PROFILE_LIBRARY": "libm.so.6"},
        {"KOKKOS_PROFILE_LIBRARY": "a.so", "KOKKOS_TOOLS_LIBS": "b.so"},
        {"KOKKOS_PROFILE_LIBRARY": "/nonexistent.so", "KOKKOS_TOOLS_LIBS": "/nonexistent.so"},
        {"KOKKOS_VISIBLE_DEVICES": "abc", "KOKKOS_TOOLS_ARGS": "abc"},
    ]
)


@pytest.mark.parametrize("env", AS_KOKKOS_READS, ids=lambda env: " ".join(f"{k}={v!r}" for k, v in env.items()))
def test_refused_exactly_where_kokkos_aborts(env):
    env = {k: v.replace("<label_probe>", label_probe()) for k, v in env.items()}
    refused = import_twice(env)
    assert (refused is not None) == kokkos_aborts(env), refused
    if refused is not None:  # naming a variable with its value
        assert any(refused.startswith(f"{k}='{v}' ") for k, v in env.items()), refused


WHOLE = "give a whole number from 1 to 512, or leave it unset for one thread per core the process may use"


@pytest.mark.parametrize(
    "env, message",
    [
        # Kokkos reads the leading number, or a count that wraps in an int, without a word.
        ({"KOKKOS_NUM_THREADS": "2x"}, f"KOKKOS_NUM_THREADS='2x' is not a thread count: {WHOLE}"),
        (
            {"KOKKOS_NUM_THREADS": "4294967297"},
            f"KOKKOS_NUM_THREADS='4294967297' is above 512, the most threads Kokkos's OpenMP backend holds: {WHOLE}",
        ),
        # Above the backend's table of threads: a hang or a crash in Kokkos.
        *(
            (
                {"KOKKOS_NUM_THREADS": n},
                f"KOKKOS_NUM_THREADS='{n}' is above 512, the most threads Kokkos's OpenMP backend holds: {WHOLE}",
            )
            for n in ("513", "1024", "4096")
        ),
        # More than the runtime hands a region: every team launch waited for ever.
        (
            {"KOKKOS_NUM_THREADS": "4", "OMP_THREAD_LIMIT": "2"},
            "KOKKOS_NUM_THREADS='4' asks for more threads than the OpenMP runtime gives a parallel region (2, under "
            "OMP_THREAD_LIMIT='2'), and every launch would wait for the missing ones: give at most 2",
        ),
        (
            {"KOKKOS_NUM_THREADS": "2", "OMP_MAX_ACTIVE_LEVELS": "0"},
            "KOKKOS_NUM_THREADS='2' asks for more threads than the OpenMP runtime gives a parallel region (1, under "
            "OMP_MAX_ACTIVE_LEVELS='0'), and every launch would wait for the missing ones: give at most 1",
        ),
        (
            {"KOKKOS_NUM_THREADS": "2", "OMP_DYNAMIC": "true"},
            "OMP_DYNAMIC='true' lets the OpenMP runtime give a parallel region fewer threads than the engine's team "
            "of 2 (on a busy machine), and every launch would then wait for the missing ones: unset OMP_DYNAMIC or "
            "set it to false, or run one thread (KOKKOS_NUM_THREADS=1)",
        ),
        # Threads the system cannot start (a stack larger than any address space): the runtime ended
        # the process.  The system's reason stands between the two parts.
        (
            {"KOKKOS_NUM_THREADS": "2", "OMP_STACKSIZE": "1000000000G"},
            "the OpenMP runtime cannot start the engine's team of 2 threads (each with a stack of "
            "OMP_STACKSIZE='1000000000G'): * give a smaller OMP_STACKSIZE, or fewer threads (KOKKOS_NUM_THREADS)",
        ),
    ],
    ids=["trailing-text", "wraps", "513", "1024", "4096", "thread-limit", "no-active-level", "dynamic", "stack"],
)
def test_refused_before_kokkos_starts(env, message):
    head, _, tail = message.partition(" * ")
    refused = import_twice(env)
    assert refused == message if not tail else refused.startswith(head) and refused.endswith("; " + tail), refused


@pytest.mark.parametrize("env", [{"KOKKOS_NUM_THREADS": "1", "OMP_DYNAMIC": "true", "OMP_THREAD_LIMIT": "1"}])
def test_one_thread_needs_no_more_of_the_runtime(env):
    assert import_twice(env) is None


# A chain call on a team cut to the limit gives the bits of one thread.
CHAIN = """
import hashlib, json, os, warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    from redivazidaduv import dizevezaze as dz
from examples import model as M
from examples.chain import Chain
model = M.build_model()
out = Chain(model)(M.sources(model, 8, seed=4))
print(json.dumps({
    "warnings": [f"{w.category.__name__}: {w.message}" for w in caught],
    "threads": len(os.listdir("/proc/self/task")),
    "bits": hashlib.sha256(out.hp.tobytes() + out.hc.tobytes()).hexdigest(),
}))
"""


@pytest.mark.parametrize("count", ["600", "4096"])
def test_a_runtime_count_above_the_limit_runs_at_the_limit(count):
    report = run_fresh(CHAIN, {"OMP_NUM_THREADS": count})
    assert report["warnings"] == [
        f"RuntimeWarning: the OpenMP runtime's thread count, {count} from OMP_NUM_THREADS='{count}', is above 512, "
        "the most threads Kokkos's OpenMP backend holds: the engine's team runs 512 threads"
    ]
    assert report["threads"] <= 512
    assert report["bits"] == run_fresh(CHAIN, {"KOKKOS_NUM_THREADS": "1"})["bits"]


# A team stack below the kernels' minimum (twice the deepest kernel's need, dc_grid_batch's 53 KiB):
# every team thread of a chain call overflowed its stack at 16K to 24K, dc_grid_batch's at 32K to 48K.
# Sizes the runtime ignores leave the system's default (the runtime warns on stderr).
MINIMUM = "128K"


def below(env, team):
    name, value = next(iter(env.items()))
    return (
        f"{name}='{value}' gives the engine's team of {team} threads stacks below {MINIMUM}, the least its kernels "
        f"run in: set OMP_STACKSIZE to {MINIMUM} or more, or unset {name}, or run one thread (KOKKOS_NUM_THREADS=1)"
    )


@pytest.mark.parametrize(
    "env, team, refused",
    [
        ({"OMP_STACKSIZE": "16K"}, 8, True),
        ({"OMP_STACKSIZE": "24k"}, 2, True),
        ({"OMP_STACKSIZE": "20480B"}, 8, True),
        ({"OMP_STACKSIZE": "131071B"}, 2, True),
        ({"OMP_STACKSIZE": " 127 "}, 2, True),
        ({"GOMP_STACKSIZE": "16"}, 2, True),
        ({"OMP_STACKSIZE_ALL": "24K"}, 8, True),
        ({"OMP_STACKSIZE": "128K"}, 8, False),
        ({"OMP_STACKSIZE": "131072B"}, 2, False),
        ({"OMP_STACKSIZE": "1M"}, 8, False),
        ({"GOMP_STACKSIZE": "128"}, 2, False),
        ({"OMP_STACKSIZE_ALL": "128K"}, 2, False),
        ({"OMP_STACKSIZE": "16K"}, 1, False),
        # Ignored by the runtime: below the system's least stack, or not a size.
        ({"OMP_STACKSIZE": "1K"}, 8, False),
        ({"OMP_STACKSIZE": "1B"}, 8, False),
        ({"OMP_STACKSIZE": "0M"}, 8, False),
        ({"OMP_STACKSIZE": "abc"}, 8, False),
        ({"OMP_STACKSIZE": "0.5M"}, 8, False),
    ],
    ids=lambda v: " ".join(f"{k}={x!r}" for k, x in v.items()) if isinstance(v, dict) else str(v),
)
def test_a_team_stack_below_the_minimum_is_refused(env, team, refused):
    got = import_twice({**env, "KOKKOS_NUM_THREADS": str(team)})
    assert got == (below(env, team) if refused else None)


# The heaviest kernels on team threads: the chain with extension packs and with gradients (the time
# inversion), dc_grid_batch, the GPR contractions and the batch extension packs.
KERNELS = """
import hashlib, importlib, json
import numpy as np
from redivazidaduv import dizevezaze as dz
from examples import model as M
from examples.chain import Chain
from tests.gpr.contraction_cases import team_batch
from tests.launch_paths import leaves

def bits(out):
    return hashlib.sha256(b"".join(np.ascontiguousarray(a).tobytes() for a in leaves(out))).hexdigest()

cases = {c.name: c for m in ("evaluator", "gpr", "pn", "swsph")
         for c in importlib.import_module(f"tests.{m}.launch_cases").CASES}
report = {}
for name in ("dc_grid_batch", "build_extension_pack_batch", "pn4_dmode_batch", "BatchEvaluator64.evaluate_time",
             "BatchEvaluator64.evaluate_time_grad", "theta_contract_grad", "mr_segment_grad"):
    c = cases[name]
    report[name] = bits(c.target(dz)(*c.make(c.big), **(c.kwargs or {})))
big, rows = team_batch(256)
report["GPRContraction"] = bits(big.evaluate_batch(rows))
model = M.build_model()
chain = Chain(model)
out = chain(M.sources(model, 16, seed=4))
report["chain"] = bits([out.hp, out.hc, out.engaged])
out = chain(M.sources(model, 16, seed=5, below_every=0), grad=True)
report["chain grad"] = bits([out.hp, out.hc, out.dhp, out.dhc])
print(json.dumps(report))
"""


def test_the_heaviest_kernels_run_at_the_minimum():
    one = run_fresh(KERNELS, {"KOKKOS_NUM_THREADS": "1"})
    assert len(one) == 10
    for team in ("2", "8"):
        assert run_fresh(KERNELS, {"KOKKOS_NUM_THREADS": team, "OMP_STACKSIZE": MINIMUM}) == one, team
