"""Helpers shared by the tests of every subsystem."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[1]

# Element types of the 64 and 32 twins.
COMPLEX = {np.float64: np.complex128, np.float32: np.complex64}
REAL = {np.complex128: np.float64, np.complex64: np.float32}


def assert_same_bits(got, want):
    """Same dtype, shape and bits, except that a NaN matches any NaN (its payload and sign are free)."""
    got, want = np.asarray(got), np.asarray(want)
    assert got.dtype == want.dtype, (got.dtype, want.dtype)
    assert got.shape == want.shape, (got.shape, want.shape)
    if got.dtype.kind not in "fc":
        np.testing.assert_array_equal(got, want)
        return
    g = np.ascontiguousarray(got).view(got.real.dtype)
    w = np.ascontiguousarray(want).view(want.real.dtype)
    nan = np.isnan(w)
    np.testing.assert_array_equal(np.isnan(g), nan, err_msg="NaN positions differ")
    uint = {8: np.uint64, 4: np.uint32, 2: np.uint16}[g.itemsize]
    np.testing.assert_array_equal(g.view(uint)[~nan], w.view(uint)[~nan], err_msg="bits differ")


def cnormal(rng, shape, dtype=np.complex128):
    """Complex normal values of the given shape: the real parts drawn first, then the imaginary ones."""
    return (rng.normal(size=shape) + 1j * rng.normal(size=shape)).astype(dtype, copy=False)


def exact(msg):
    """A pytest.raises(match=...) pattern that matches msg and nothing more."""
    return "^" + re.escape(msg) + "$"


def misaligned(a, offset=None):
    """A copy of a whose buffer starts `offset` bytes past a 16-byte boundary.

    The default, half an item, puts every element type off its own alignment (complex128 then sits
    on an 8-byte boundary); offset 1 misaligns every type, offset 8 only complex128.
    """
    a = np.ascontiguousarray(a)
    if offset is None:
        assert a.dtype.itemsize > 1, "a one-byte item cannot be misaligned"
        offset = a.dtype.itemsize // 2
    buf = bytearray(a.nbytes + 32)
    k = (offset - np.frombuffer(buf, np.uint8).ctypes.data) % 16
    out = np.frombuffer(buf, a.dtype, count=a.size, offset=k).reshape(a.shape)
    out[...] = a
    assert out.ctypes.data % 16 == offset
    return out


ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
needs_an_address_space_limit = pytest.mark.skipif(
    ASAN, reason="AddressSanitizer reserves terabytes of address space: no address-space limit can hold it"
)


# Prelude of a subprocess snippet: limited(call, headroom) runs call() with the address space
# capped at the process's present size plus `headroom` bytes, lifts the cap again and returns
# "returned" or "<exception type>: <message>".  A modest allocation then fails alike on any
# machine, so a test can show what a failed allocation leaves behind.
ADDRESS_LIMIT = """
import resource


def limited(call, headroom=16 << 20):
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    cap = size + headroom if hard == resource.RLIM_INFINITY else min(size + headroom, hard)
    resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
    try:
        call()
        return "returned"
    except Exception as e:
        return f"{type(e).__name__}: {e}"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
"""


def build_tree():
    """The CMake build tree that built the imported module, or None.

    DIZEVEZAZE_BUILD_DIR names it when set (the sanitized run sets it); otherwise it is the tree
    tools/build made last, build/current.  None when the module was not built in this checkout
    (an installed package).
    """
    from redivazidaduv import dizevezaze as dz

    if os.environ.get("DIZEVEZAZE_BUILD_DIR"):
        return Path(os.environ["DIZEVEZAZE_BUILD_DIR"])
    current = REPO / "build" / "current"
    if not Path(dz.__file__).resolve().is_relative_to(REPO) or not current.exists():
        return None
    return current.resolve()


def child_pythonpath():
    """PYTHONPATH for child interpreters: the package this run imports first, then the checkout."""
    import redivazidaduv

    package_root = str(Path(redivazidaduv.__file__).resolve().parents[1])
    paths = (package_root, str(REPO), os.environ.get("PYTHONPATH"))
    return os.pathsep.join(dict.fromkeys(p for p in paths if p))


FRESH_TIMEOUT = 120


def fresh_environment(env):
    """The test's environment without OpenMP and Kokkos variables, then `env`."""
    child = {k: v for k, v in os.environ.items() if not k.startswith(("OMP_", "GOMP_", "KOKKOS_"))}
    child.update(env)
    return child


def run_fresh(code, env):
    """The JSON report a fresh interpreter running `code` under `env` prints last."""
    child = fresh_environment(env)
    child["PYTHONPATH"] = child_pythonpath()
    proc = subprocess.run(
        [sys.executable, "-c", code], cwd=REPO, env=child, capture_output=True, text=True, timeout=FRESH_TIMEOUT
    )
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stderr}"
    return json.loads(proc.stdout.strip().splitlines()[-1])
