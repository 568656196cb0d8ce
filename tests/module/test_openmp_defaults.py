"""The OpenMP runtime's defaults that the package chooses, and the user's settings that win over them.

Each case runs a fresh interpreter.  GNU's runtime shows what it read (OMP_DISPLAY_ENV=verbose) as
GOMP_SPINCOUNT: 0 for passive waiting, 30000000000 for active, 300000 when nothing was chosen; and as
OMP_PROC_BIND."""

import json
import os
import re
import subprocess
import sys

import pytest

from tests.helpers import REPO, child_pythonpath, fresh_environment

CHOSEN_BY_USER = (
    "OMP_WAIT_POLICY",
    "GOMP_SPINCOUNT",
    "OMP_NUM_THREADS",
    "KOKKOS_NUM_THREADS",
    "OMP_PROC_BIND",
    "OMP_PLACES",
    "GOMP_CPU_AFFINITY",
)

REPORT = """
import json, os, warnings
import numpy as np
warnings.simplefilter("error")
{before}
from redivazidaduv import dizevezaze as dz
dz.swsh_weights64(np.array([2], np.int32), np.array([2], np.int32), np.ones(1 << 18), np.ones(1 << 18))
print(json.dumps({{"threads": len(os.listdir("/proc/self/task")), "engine": dz.__file__,
                  "environ": {{k: os.environ.get(k) for k in {names!r}}}}}))
"""


def run_child(env=None, before="", display=True):
    """(the child's report, its stderr): a fresh interpreter without any OpenMP or Kokkos variable but `env`."""
    child = fresh_environment({**(env or {}), "PYTHONPATH": child_pythonpath()})
    if display:
        child["OMP_DISPLAY_ENV"] = "verbose"
    code = REPORT.format(before=before, names=CHOSEN_BY_USER)
    proc = subprocess.run(
        [sys.executable, "-c", code], cwd=REPO, env=child, capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1]), proc.stderr


def run(env=None, before=""):
    """(runtime's spin count, team size, the child's environment after the import, stderr)."""
    report, stderr = run_child(env, before)
    spin = re.search(r"GOMP_SPINCOUNT = '(\d+)'", stderr)
    return (spin and spin.group(1)), report["threads"], report["environ"], stderr


@pytest.mark.parametrize(
    "env, spin",
    [
        ({}, "3000"),  # the package's default: a short spin
        ({"OMP_WAIT_POLICY": "active"}, "30000000000"),
        ({"OMP_WAIT_POLICY": "PASSIVE"}, "0"),
        ({"GOMP_SPINCOUNT": "1234"}, "1234"),
    ],
    ids=["default", "user-active", "user-passive", "user-spincount"],
)
def test_wait_policy(env, spin):
    got, _, environ, _ = run(env)
    assert got == spin
    # The default reaches the runtime only: the process's environment is as the user left it.
    assert environ == {k: env.get(k) for k in CHOSEN_BY_USER}


@pytest.mark.parametrize(
    "env, before, threads",
    [
        ({"KOKKOS_NUM_THREADS": "3"}, "", 3),
        ({"OMP_NUM_THREADS": "2"}, "", 2),
        ({}, "os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])", 2),
    ],
    ids=["KOKKOS_NUM_THREADS", "OMP_NUM_THREADS", "affinity-mask"],
)
def test_team_size_follows_the_user(env, before, threads):
    if len(os.sched_getaffinity(0)) < 3:
        pytest.skip("needs at least 3 usable cores")
    assert run(env, before)[1] == threads


RUNTIME_FIRST = """
import ctypes
ctypes.CDLL("libgomp.so.1")
warnings.simplefilter("ignore", RuntimeWarning)
"""


@pytest.mark.parametrize(
    "env, before",
    [
        ({"KOKKOS_NUM_THREADS": "1"}, ""),
        ({"OMP_NUM_THREADS": "1"}, ""),
        ({"KOKKOS_NUM_THREADS": "1", "OMP_NUM_THREADS": "4"}, ""),  # Kokkos's count is the team's
        ({"KOKKOS_NUM_THREADS": "1"}, RUNTIME_FIRST),
    ],
    ids=["KOKKOS_NUM_THREADS", "OMP_NUM_THREADS", "both", "runtime-loaded-first"],
)
def test_one_thread_starts_no_other(env, before):
    """A process told to use one thread has only its own after the import and a kernel call."""
    assert run(env, before)[1] == 1


def test_runtime_loaded_first_warns_once_and_works():
    """Too late for a default: one warning, also when the engine is imported again, and the kernels run."""
    before = """
import ctypes, importlib, sys
ctypes.CDLL("libgomp.so.1")
warnings.simplefilter("always")
import redivazidaduv.dizevezaze
del sys.modules["redivazidaduv.dizevezaze"]
importlib.import_module("redivazidaduv.dizevezaze")
"""
    spin, _, _, stderr = run({}, before)
    assert spin == "300000"  # the runtime's own choice
    assert stderr.count("RuntimeWarning: the OpenMP runtime was loaded before redivazidaduv.dizevezaze") == 1


def test_import_and_first_call_are_quiet():
    """No OpenMP or Kokkos variable set: the import and a first call print nothing."""
    report, stderr = run_child(display=False)
    assert stderr == ""
    assert report["environ"] == dict.fromkeys(CHOSEN_BY_USER)


@pytest.mark.parametrize(
    "env, bind, advice",
    [
        ({}, "FALSE", False),  # the package's default: no binding, and no advice from Kokkos
        ({"OMP_PROC_BIND": "spread"}, "SPREAD", False),
        ({"OMP_PROC_BIND": "true"}, "TRUE", False),
        # Places are the user's choice of placement: the default stays out, so Kokkos advises binding.
        ({"OMP_PLACES": "cores"}, "FALSE", True),
    ],
    ids=["default", "user-spread", "user-true", "user-places"],
)
def test_binding(env, bind, advice):
    _, _, environ, stderr = run(env)
    assert re.search(r"OMP_PROC_BIND = '(\w+)", stderr).group(1) == bind
    assert ("OMP_PROC_BIND environment variable not set" in stderr) == advice
    assert environ == {k: env.get(k) for k in CHOSEN_BY_USER}


EDITABLE = """
import importlib.util, shutil, sys, tempfile
from pathlib import Path
engine = {engine!r}
package = Path(tempfile.mkdtemp()) / "redivazidaduv"
package.mkdir()
for name in ("__init__.py", "_openmp.py"):
    shutil.copy(Path(engine).parent / name, package / name)
sys.path.insert(0, str(package.parent))


class Editable:
    # As an editable install's finder: the package's own folder has no engine, this finder knows where it is.
    def find_spec(self, fullname, path=None, target=None):
        if fullname == "redivazidaduv.dizevezaze":
            return importlib.util.spec_from_file_location(fullname, engine)
        return None


sys.meta_path.append(Editable())
"""


def test_engine_found_by_another_finder_loads_with_the_defaults():
    from redivazidaduv import dizevezaze as dz

    report, stderr = run_child(before=EDITABLE.format(engine=dz.__file__))
    assert report["engine"] == dz.__file__
    assert re.search(r"GOMP_SPINCOUNT = '(\d+)'", stderr).group(1) == "3000"
    assert "OMP_PROC_BIND environment variable not set" not in stderr
    assert report["environ"] == dict.fromkeys(CHOSEN_BY_USER)
