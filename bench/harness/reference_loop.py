"""The reference loops of bench/sincos_reference.c: the sincos loop, the cost of faulting in a fresh array,
the read of a buffer (a streaming kernel's floor) and the triad."""

import ctypes
import subprocess
from pathlib import Path

import numpy as np

from bench.harness.config import BENCH
from bench.harness.timing import median_ms

REFERENCE_N = 1 << 24


def compile_reference(tmp):
    """The reference loop as a shared library in the directory tmp."""
    return compile_library("sincos_reference.c", tmp)


def compile_library(source, tmp):
    """bench/<source>, C that also compiles as C++ (its exports in extern "C"), as a shared library in the
    directory tmp."""
    lib = Path(tmp) / f"lib{Path(source).stem}.so"
    cmd = [
        "g++",
        "-O2",
        "-fopenmp",
        "-ffp-contract=off",
        "-shared",
        "-fPIC",
        "-x",
        "c++",
        str(BENCH / source),
        "-o",
        str(lib),
    ]
    subprocess.run(cmd, check=True)
    return lib


def load_reference(path):
    lib = ctypes.CDLL(str(path))
    dptr = ctypes.POINTER(ctypes.c_double)
    lib.sincos_reference.argtypes = [dptr, dptr, dptr, ctypes.c_long, ctypes.c_int]
    lib.sincos_reference.restype = None
    lib.first_touch.argtypes = [ctypes.c_void_p, ctypes.c_long, ctypes.c_int]
    lib.first_touch.restype = None
    lib.team_wake_ns.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, dptr]
    lib.team_wake_ns.restype = None
    lib.read_words.argtypes = [ctypes.c_void_p, ctypes.c_long, ctypes.c_int]
    lib.read_words.restype = ctypes.c_ulonglong
    lib.triad.argtypes = [dptr, dptr, dptr, ctypes.c_double, ctypes.c_long, ctypes.c_int]
    lib.triad.restype = None
    return lib


def reference_ms(w, lib):
    """Median of the reference loop over 2^24 doubles on the worker's threads, checked first."""
    dptr = ctypes.POINTER(ctypes.c_double)
    x = np.random.default_rng(7).uniform(0.0, 64.0, REFERENCE_N)
    s = np.zeros_like(x)
    c = np.zeros_like(x)

    def reference():
        lib.sincos_reference(
            x.ctypes.data_as(dptr), s.ctypes.data_as(dptr), c.ctypes.data_as(dptr), REFERENCE_N, w.threads
        )

    reference()
    if not (np.allclose(s, np.sin(x), rtol=0, atol=1e-15) and np.allclose(c, np.cos(x), rtol=0, atol=1e-15)):
        raise SystemExit("reference loop gives wrong sines or cosines")
    return median_ms(reference, w.repeats, w.min_seconds)


def first_touch_ms(w, lib, sizes):
    """Per byte size: median cost of faulting in a fresh array of that size on the worker's threads."""
    touch = {}
    for nbytes in dict.fromkeys(sizes):

        def fresh(nbytes=nbytes):
            buf = np.empty(nbytes, np.uint8)
            lib.first_touch(buf.ctypes.data, nbytes, w.threads)
            return buf

        fresh()
        touch[nbytes] = median_ms(fresh, w.repeats, w.min_seconds)
    return touch


def floor_buffer(nbytes):
    """A buffer of nbytes (a whole number of 8-byte words) for read_floor_ms, filled so that its words differ."""
    return np.random.default_rng(nbytes).integers(0, 2**63, nbytes // 8, dtype=np.uint64)


def read_floor_ms(w, lib, buf):
    """Median time of reading buf once on the worker's threads, hot (read before timing), checked
    against NumPy's xor of its words."""
    words = buf.size

    def read():
        return lib.read_words(buf.ctypes.data, words, w.threads)

    if read() != int(np.bitwise_xor.reduce(buf)):
        raise SystemExit("the floor read gives a wrong xor")
    return median_ms(read, w.repeats, w.min_seconds)


TRIAD_N = 1 << 24


def triad_gbps(w, lib):
    """The machine's triad in GB/s (a[i] = b[i] + s c[i], 24 bytes an element) on the worker's
    threads: the median of repeats, the arrays first touched by the loop's own split."""
    dptr = ctypes.POINTER(ctypes.c_double)
    a, b, c = (np.empty(TRIAD_N) for _ in range(3))
    ptrs = [x.ctypes.data_as(dptr) for x in (a, b, c)]
    for x in ptrs:
        lib.triad(x, x, x, 0.0, TRIAD_N, w.threads)
    b[:], c[:] = 1.0, 2.0

    def triad():
        lib.triad(*ptrs, 3.0, TRIAD_N, w.threads)

    triad()
    if not np.all(a == 7.0):
        raise SystemExit("triad gives wrong sums")
    return 24 * TRIAD_N / median_ms(triad, w.repeats) / 1e6


def reference_scaling(one, eight):
    return one["reference_ms"] / eight["reference_ms"]


def reference_line(one, eight):
    scaling = reference_scaling(one, eight)
    return (
        f"Reference loop (sincos over 2^24 doubles, two outputs): 1 thr {one['reference_ms']:.1f} ms, "
        f"8 thr {eight['reference_ms']:.1f} ms, 1->8 speed-up {scaling:.2f}x (80% of it: {0.8 * scaling:.2f}x)"
    )


# ---------------------------------------------------------------------------------------------
