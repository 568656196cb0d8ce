"""Helpers shared by the tests of every subsystem."""

import re

import numpy as np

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


def exact(msg):
    """A pytest.raises(match=...) pattern that matches msg and nothing more."""
    return "^" + re.escape(msg) + "$"


def misaligned(a):
    """A copy of a whose address is half an item off: not a multiple of its item size."""
    a = np.ascontiguousarray(a)
    size = a.dtype.itemsize
    assert size > 1, "a one-byte item cannot be misaligned"
    buf = bytearray(a.nbytes + size)
    k = (size // 2 - np.frombuffer(buf, np.uint8).ctypes.data) % size
    out = np.frombuffer(buf, a.dtype, count=a.size, offset=k).reshape(a.shape)
    out[...] = a
    assert out.ctypes.data % size == size // 2
    return out
