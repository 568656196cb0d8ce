"""The interpolation oracle itself: its verbatim form is np.interp bit for bit, its fused form a rounding away."""

import math

import numpy as np
import pytest

from tests.module.oracle_numpy_interp import numpy_interp

INF, NAN = math.inf, math.nan

TABLES = [
    pytest.param([0.0, 1.0], [10.0, 20.0], id="two-points"),
    pytest.param([3.0], [7.0], id="one-point"),
    pytest.param([0.0, 1.0, 1.0, 1.0, 2.0], [0.0, 1.0, 2.0, 3.0, 4.0], id="repeated-abscissae"),
    pytest.param([0.0, 1.0], [INF, INF], id="infinite-ordinates"),
    pytest.param([-INF, 0.0], [0.0, 1.0], id="infinite-abscissa"),
    pytest.param(np.arange(10.0) ** 2, np.sin(np.arange(10.0)), id="ten-no-window"),
    pytest.param(np.arange(11.0) ** 1.5, np.cos(np.arange(11.0)), id="eleven-window"),
    pytest.param(
        np.cumsum(np.random.default_rng(5).uniform(0.0, 1.0, 300)), np.random.default_rng(6).normal(size=300), id="long"
    ),
]


@pytest.mark.parametrize(("xp", "fp"), TABLES)
def test_verbatim_form_is_np_interp(xp, fp):
    xp, fp = np.asarray(xp, np.float64), np.asarray(fp, np.float64)
    finite = xp[np.isfinite(xp)]
    lo, hi = (finite.min(), finite.max()) if finite.size else (-1.0, 1.0)
    xs = np.concatenate([xp, np.linspace(lo - 1.0, hi + 1.0, 257), [NAN, INF, -INF, lo - 0.5, hi + 0.5, 0.25, -1.0]])
    for x in xs:
        if len(xp) == 1 and math.isnan(x):
            continue  # np.interp's one-point table answers fp[0]; callers pass two points or more
        want = np.interp(x, xp, fp)
        got = numpy_interp(x, xp, fp, fused=False)
        assert np.array(got).tobytes() == np.array(want).tobytes() or (math.isnan(got) and math.isnan(want)), x
        fused = numpy_interp(x, xp, fp, fused=True)
        if not math.isnan(x) and math.isfinite(got):  # the forms differ only in the last rounding
            scale = max(abs(got), abs(fused), np.abs(fp).max())
            assert fused == got or abs(fused - got) <= 2 * math.ulp(scale), x


def test_part_examples():
    assert [numpy_interp(x, [0.0, 1.0], [10.0, 20.0], False) for x in (0.25, -1.0, 0.0, 1.0, 2.0)] == [
        12.5,
        10.0,
        10.0,
        20.0,
        20.0,
    ]
    assert numpy_interp(1.0, [0, 1, 1, 1, 2], [0, 1, 2, 3, 4], True) == 3.0
    assert numpy_interp(0.5, [0.0, 1.0], [INF, INF], True) == INF
    assert numpy_interp(-1.0, [-INF, 0.0], [0.0, 1.0], True) == 1.0
    # A NaN x: returned by the verbatim form; the fused form falls through its search.
    assert math.isnan(numpy_interp(NAN, [0.0, 1.0, 2.0], [5.0, 6.0, 7.0], False))
    assert numpy_interp(NAN, [0.0, 1.0, 2.0], [5.0, 6.0, 7.0], True) == 5.0
    assert numpy_interp(NAN, [0, 1, 2, 3, 4], [5, 6, 7, 7, 9], True) == 7.0
    assert math.isnan(numpy_interp(NAN, [0, 1, 2, 3, 4], [5, 6, 7, 8, 9], True))
