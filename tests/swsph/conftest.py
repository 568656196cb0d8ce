"""Fixtures of the harmonic kernel tests."""

import numpy as np
import pytest


@pytest.fixture(params=[1, 8], ids=["offset1", "offset8"])
def shifted(request):
    """shifted(a) -> a copy of a whose buffer starts `offset` bytes past a 16-byte boundary: every element
    type misaligned at offset 1; at offset 8 only complex128, which then sits on an 8-byte boundary."""
    offset = request.param

    def place(a):
        a = np.ascontiguousarray(a)
        buf = np.empty(a.nbytes + 32, np.uint8)
        k = (offset - buf.ctypes.data) % 16
        out = buf[k : k + a.nbytes].view(a.dtype).reshape(a.shape)
        out[...] = a
        assert out.ctypes.data % 16 == offset
        return out

    place.offset = offset
    return place
