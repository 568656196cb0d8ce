"""Module frame: the registered surface, provenance, workspace counters and Kokkos lifetime."""

import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.helpers import build_tree
from tests.module.name_cases import base_of
from tests.surface import ALIASES, SURFACE


def module_names(private=False):
    return [n for n in vars(dz) if not n.startswith("__") and n.startswith("_") == private]


def test_surface_is_complete_and_in_registration_order():
    assert len(SURFACE) == 101
    assert module_names() == SURFACE
    assert module_names(private=True) == ["_Turn"]  # for examples/chain.py, not part of the surface
    kinds = {"attribute": 0, "class": 0, "function": 0}
    for name in SURFACE:
        obj = getattr(dz, name)
        kinds["class" if isinstance(obj, type) else "function" if callable(obj) else "attribute"] += 1
    assert kinds == {"attribute": 7, "class": 5, "function": 89}


@pytest.mark.parametrize("name", [n for n in SURFACE if base_of(n) != n])
def test_aliases_are_their_base_names_object_and_other_twins_functions_of_their_own(name):
    obj, base = getattr(dz, name), base_of(name)
    if name in ALIASES:
        assert obj is getattr(dz, base) and obj.__name__ == base
    else:
        assert obj is not getattr(dz, base) and obj.__name__ == name


def test_provenance_attributes():
    assert re.fullmatch(r"[0-9a-f]{40}", dz.build_source_commit)
    assert dz.build_cpp_dirty is False or dz.build_cpp_dirty is True
    # The build records a commit of this checkout (HEAD when it was built).
    inside = subprocess.run(["git", "rev-parse", "--is-inside-work-tree"], capture_output=True, text=True)
    if inside.returncode == 0:
        known = subprocess.run(["git", "cat-file", "-e", dz.build_source_commit + "^{commit}"], capture_output=True)
        assert known.returncode == 0, dz.build_source_commit
    assert dz.__doc__ == "Kokkos-batched evaluation of ZEDI surrogate element fits"
    assert dz.theta_contract_column_tile == 8
    assert dz.normaliser_uniform_35pn is True and dz.dmode_normaliser_uniform_35pn is True
    assert dz.execution_space() == "OpenMP" and dz.host_execution_space() == "OpenMP"


def test_kokkos_version_is_the_one_compiled_against():
    build = build_tree()
    if build is None:
        pytest.skip("the module was not built in this checkout")
    # The configuration header the build compiled against, as its configure step found it.
    cache = (build / "CMakeCache.txt").read_text()
    header = Path(re.search(r"^DIZEVEZAZE_KOKKOS_CONFIG_HEADER:FILEPATH=(.*)$", cache, re.M).group(1))
    text = header.read_text()
    parts = [re.search(rf"#define KOKKOS_VERSION_{k} (\d+)", text).group(1) for k in ("MAJOR", "MINOR", "PATCH")]
    assert dz.kokkos_version == ".".join(parts)
    assert dz.kokkos_provenance.startswith(f"installed {dz.kokkos_version} from ")


def test_release_workspaces_docstring_is_in_paragraphs():
    assert dz.release_workspaces.__doc__.count("\n\n") >= 3


def test_second_import_returns_the_cached_module():
    dz.caller_attribute = 41
    try:
        del sys.modules["redivazidaduv.dizevezaze"]
        import importlib

        again = importlib.import_module("redivazidaduv.dizevezaze")
        assert again is dz and again.caller_attribute == 41
    finally:
        sys.modules["redivazidaduv.dizevezaze"] = dz
        del dz.caller_attribute


def test_release_workspaces_empties_thread_and_evaluator_pools():
    ev = dz.BatchEvaluator64(np.array([0.0, 1.0, 2.0]), np.array([0, 2], np.int32), -1.0)
    ev.set_coefficients(np.ones((3, 2, 2, 4), np.complex128))
    high = dz.workspace_high_water()
    assert ev.workspace_bytes() > 0 and dz.workspace_bytes() >= ev.workspace_bytes()
    dz.release_workspaces()
    assert dz.workspace_bytes() == 0 and ev.workspace_bytes() == 0
    assert dz.workspace_high_water() == high


# A process forked after import inherits an OpenMP runtime that cannot run in it: its first
# parallel launch would hang.  Every call that launches refuses instead, naming the cure.
FORKED = """
import os
import signal
import time
import warnings

import numpy as np
from redivazidaduv import dizevezaze as dz

warnings.simplefilter("ignore", DeprecationWarning)  # the fork of a multi-threaded process
ev = dz.BatchEvaluator64(np.array([0.0, 1.0]), np.array([1], np.int32), 1.0)
ev.set_coefficients(np.ones((4, 1, 1, 3), np.complex128))
ev.set_gradient_coefficients(np.ones((4, 2, 1, 3), np.complex128))
phi = np.linspace(0.0, 1.0, 5000)
ev.evaluate(phi)  # the OpenMP team is running
calls = {
    "evaluate": lambda: ev.evaluate(phi),
    "evaluate_grad": lambda: ev.evaluate_grad(phi),
    "evaluate_time": lambda: ev.evaluate_time(phi, 0),
    "evaluate_time_grad": lambda: ev.evaluate_time_grad(phi, 0),
    "tau_nonconverged_count": ev.tau_nonconverged_count,
    "BatchEvaluator32": lambda: dz.BatchEvaluator32(np.zeros(2, np.float32), np.zeros(1, np.int32), 1.0),
    "evaluate_batch": lambda: dz.evaluate_batch(np.array([0.0, 1.0]), np.ones((4, 1, 1, 3), np.complex128), phi),
    "evaluate_hybrid": lambda: dz.evaluate_hybrid(
        [0.0, 1.0], np.ones((4, 1)), [0.0, 1.0], np.ones((1, 4, 1)), [1], 1.0, phi
    ),
    "evaluate_hybrid_batch": lambda: dz.evaluate_hybrid_batch(
        [0.0, 1.0], [0, 2], np.ones((4, 1)), [0, 1], [0.0, 1.0], np.ones((1, 4, 1)), [1], 1.0, phi[None]
    ),
}
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    lines = []
    for name, call in calls.items():
        try:
            call()
            lines.append(f"{name}: returned")
        except RuntimeError as e:
            lines.append(f"{name}: {e}")
    os.write(write, "\\n".join(lines).encode())
    os._exit(0)
os.close(write)
deadline = time.monotonic() + 60
while os.waitpid(pid, os.WNOHANG) == (0, 0):
    if time.monotonic() > deadline:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        print("the forked process hung")
        break
    time.sleep(0.02)
with os.fdopen(read) as child:
    print(child.read())
print("parent:", ev.evaluate(phi).shape)
"""


def test_a_forked_process_refuses_to_launch_instead_of_hanging(run_threads):
    cure = (
        "this process was forked after dizevezaze was imported, and the OpenMP runtime cannot run in it: use "
        "multiprocessing's 'spawn' or 'forkserver' start method"
    )
    names = [
        "evaluate",
        "evaluate_grad",
        "evaluate_time",
        "evaluate_time_grad",
        "tau_nonconverged_count",
        "BatchEvaluator32",
        "evaluate_batch",
        "evaluate_hybrid",
        "evaluate_hybrid_batch",
    ]
    out = run_threads(FORKED, threads=(8,))[8].splitlines()
    assert out == [f"{name}: {cure}" for name in names] + ["parent: (4, 1, 5000)"]
