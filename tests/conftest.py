"""Fixtures shared by the tests of every subsystem."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[1]


@pytest.fixture(params=[np.float64, np.float32], ids=["64", "32"])
def dtype(request):
    """Element type of the 64 and 32 twins."""
    return request.param


@pytest.fixture
def rng():
    return np.random.default_rng(20_260_611)


@pytest.fixture
def run_threads():
    """run(code, threads=(1, 8)) -> {threads: stdout}: code run by a fresh interpreter per count.

    Each child imports the module from the build tree with KOKKOS_NUM_THREADS set; a non-zero
    exit (an exception or a crash) fails the test with the child's stderr.
    """

    def run(code, threads=(1, 8), timeout=600):
        outputs = {}
        for n in threads:
            env = dict(os.environ, KOKKOS_NUM_THREADS=str(n), OMP_PROC_BIND="false")
            env["PYTHONPATH"] = os.pathsep.join(p for p in (str(REPO), os.environ.get("PYTHONPATH")) if p)
            proc = subprocess.run(
                [sys.executable, "-c", code],
                cwd=REPO,
                env=env,
                capture_output=True,
                text=True,
                timeout=timeout,
            )
            assert proc.returncode == 0, f"KOKKOS_NUM_THREADS={n}: exit {proc.returncode}\n{proc.stderr}"
            outputs[n] = proc.stdout
        return outputs

    return run
