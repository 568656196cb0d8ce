"""pn4_weights_grid: the eight mode weights of one source point on a v grid, (8, N)."""

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz


@pytest.mark.parametrize("q, chi1z, chi2z", [(1.0, 0.0, 0.0), (0.1, -0.99, 0.6), (3.7, 0.5, 0.5), (10.0, 0.99, -0.99)])
def test_columns_are_the_probe(q, chi1z, chi2z):
    v = np.geomspace(0.02, 0.7, 101)
    got = dz.pn4_weights_grid(v, q, chi1z, chi2z)
    assert got.shape == (8, 101) and got.dtype == np.complex128 and got.flags.c_contiguous
    want = np.stack([dz.pn4_probe2(float(x), q, chi1z, chi2z) for x in v], axis=1)
    assert got.tobytes() == want.tobytes()


def test_accepts_any_one_dimensional_sequence():
    v = [0.1, 0.2, 0.3]
    assert dz.pn4_weights_grid(v, 2, 0, 0).tobytes() == dz.pn4_weights_grid(np.array(v), 2.0, 0.0, 0.0).tobytes()
    as_float32 = np.array(v, np.float32)
    want = dz.pn4_weights_grid(as_float32.astype(np.float64), 2.0, 0.0, 0.0)
    assert dz.pn4_weights_grid(as_float32, 2.0, 0.0, 0.0).tobytes() == want.tobytes()
    strided = np.linspace(0.1, 0.5, 10)[::3]
    assert (
        dz.pn4_weights_grid(strided, 2.0, 0.0, 0.0).tobytes()
        == dz.pn4_weights_grid(strided.copy(), 2.0, 0.0, 0.0).tobytes()
    )
