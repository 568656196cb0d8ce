"""Bitwise comparison of results."""

import numpy as np


def assert_same_bits(got, want):
    """Same dtype, shape and bits, except that a NaN matches any NaN."""
    assert got.dtype == want.dtype and got.shape == want.shape
    g = got.view(got.real.dtype)
    w = want.view(want.real.dtype)
    nan = np.isnan(w)
    np.testing.assert_array_equal(np.isnan(g), nan, err_msg="NaN positions differ")
    uint = np.uint64 if g.itemsize == 8 else np.uint32
    np.testing.assert_array_equal(g.view(uint)[~nan], w.view(uint)[~nan], err_msg="bits differ")
