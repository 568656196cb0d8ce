"""Fixtures of the harmonic kernel tests."""

import pytest

from tests.helpers import misaligned


@pytest.fixture(params=[1, 8], ids=["offset1", "offset8"])
def shifted(request):
    """shifted(a) -> misaligned(a, offset): every element type misaligned at offset 1; at offset 8
    only complex128, which then sits on an 8-byte boundary."""
    offset = request.param

    def place(a):
        return misaligned(a, offset)

    place.offset = offset
    return place
