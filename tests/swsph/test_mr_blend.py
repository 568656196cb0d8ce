"""mr_blend64/32: (1 - w) h_p + w h_r with NumPy's dead +0.0 products, complex128 in both precisions."""

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.helpers import assert_same_bits, cnormal
from tests.swsph.oracle_mr_blend import mr_blend_oracle

NAMES = {np.complex128: "mr_blend64", np.complex64: "mr_blend32"}
PRECISIONS = [pytest.param(np.complex128, id="64"), pytest.param(np.complex64, id="32")]


@pytest.mark.parametrize("kind", PRECISIONS)
@pytest.mark.parametrize("rows", ["B", "1"])
def test_blend_matches_the_real_arithmetic_and_numpy(twin, rng, kind, rows):
    B, P, N = 3, 4, 37
    h_p, h_r = cnormal(rng, (B, P, N), kind), cnormal(rng, (B, P, N), kind)
    w = rng.uniform(-0.2, 1.2, (B if rows == "B" else 1, N))
    w[:, :3] = [0.0, 1.0, 0.5]
    got = twin(NAMES[kind])(h_p, h_r, w)
    assert_same_bits(got, mr_blend_oracle(h_p, h_r, w))
    # The caller's NumPy expression, on ordinary data, has the same bits.
    assert_same_bits(got, (1 - w)[:, None, :] * h_p + w[:, None, :] * h_r)


def test_mr_blend32_is_mr_blend64_of_the_widened_inputs(rng):
    h_p, h_r = cnormal(rng, (2, 3, 50), np.complex64), cnormal(rng, (2, 3, 50), np.complex64)
    w = rng.uniform(0.0, 1.0, (2, 50))
    got = dz.mr_blend32(h_p, h_r, w)
    assert_same_bits(got, dz.mr_blend64(h_p.astype(np.complex128), h_r.astype(np.complex128), w))
    # complex128 arguments reach mr_blend32 already cast to complex64.
    wide_p, wide_r = cnormal(rng, (2, 3, 50), np.complex128), cnormal(rng, (2, 3, 50), np.complex128)
    assert_same_bits(
        dz.mr_blend32(wide_p, wide_r, w), dz.mr_blend32(wide_p.astype(np.complex64), wide_r.astype(np.complex64), w)
    )


INF, NAN = np.inf, np.nan
# (h_p, h_r, w, expected) with expected compared bit for bit (any NaN matches a NaN).
SPECIAL = [
    (complex(-0.0, -1.0), complex(-0.0, 0.0), 0.0, complex(0.0, -1.0)),  # -0.0 - 1.0i without the +0.0 products
    (complex(-0.0, -0.0), complex(-0.0, -0.0), 0.5, complex(0.0, -0.0)),
    (complex(INF, 1.0), complex(1.0, 1.0), 0.5, complex(INF, NAN)),
    (complex(5.0, -2.0), complex(INF, 0.0), 0.0, complex(NAN, NAN)),  # 0 * inf
    (complex(NAN, 1.0), complex(1.0, 1.0), 0.25, complex(NAN, NAN)),
    (complex(1.0, 1.0), complex(2.0, NAN), 0.25, complex(NAN, NAN)),
    (complex(1.0, 1.0), complex(2.0, 3.0), NAN, complex(NAN, NAN)),
    (complex(1.5, -2.5), complex(7.0, 9.0), 0.0, complex(1.5, -2.5)),
    (complex(1.5, -2.5), complex(7.0, 9.0), 1.0, complex(7.0, 9.0)),
]


@pytest.mark.parametrize("kind", PRECISIONS)
@pytest.mark.parametrize(("h_p", "h_r", "w", "want"), SPECIAL)
def test_signed_zeros_infinities_and_nan(twin, kind, h_p, h_r, w, want):
    pair = [np.full((1, 1, 1), v, kind) for v in (h_p, h_r)]
    with np.errstate(all="ignore"):
        expected = np.full((1, 1, 1), want, np.complex128)
    got = twin(NAMES[kind])(*pair, np.full((1, 1), w))
    assert_same_bits(got, expected)
    assert_same_bits(got, mr_blend_oracle(*pair, np.full((1, 1), w)))


@pytest.mark.parametrize("kind", PRECISIONS)
@pytest.mark.parametrize(
    ("shape", "w_rows"),
    [((0, 2, 3), 0), ((0, 2, 3), 1), ((2, 0, 3), 2), ((2, 3, 0), 1)],
    ids=["B0", "B0-w1", "P0", "N0"],
)
def test_empty_extents(twin, kind, shape, w_rows):
    got = twin(NAMES[kind])(np.zeros(shape, kind), np.zeros(shape, kind), np.zeros((w_rows, shape[2])))
    assert got.shape == shape and got.dtype == np.complex128
