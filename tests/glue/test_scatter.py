"""scatter64/32/c64/c32/b: packed rows back onto zero-filled rows, bytes compared with the oracle."""

import numpy as np
import pytest

from redivazidaduv import dizevezaze as dz
from tests.glue.oracle_scatter import scatter_oracle
from tests.surface import SCATTER

I32_MIN, I32_MAX = -(2**31), 2**31 - 1

MEMBERS = [pytest.param(name, dtype, id=name.removeprefix("scatter")) for name, dtype in SCATTER.items()]

# (n0, n1) per row, against J = 5 and N = 8.
WINDOWS = [
    (0, 5),  # exactly J
    (2, 4),  # shorter than J: its later packed columns are never placed
    (3, 3),  # empty
    (5, 2),  # reversed
    (1, 20),  # wider than J: only J placed
    (-2, 4),  # starts before the grid
    (6, 12),  # runs past N
    (8, 9),  # the plan's row with no sample in span: n0 = N
    (10, I32_MIN + 5),  # n1 - n0 wraps to positive in 32 bits: nothing placed
    (-3, I32_MAX),  # n1 - n0 wraps to negative in 32 bits: two samples placed
    (I32_MIN, 5),  # every n0 + j far below the grid
    (I32_MAX - 1, I32_MAX),  # n0 + j far above the grid
    (I32_MAX, I32_MIN),
]


def packed(rng, dtype, shape):
    """Distinct non-zero values with NaN payloads, infinities and -0.0 for the float types."""
    if dtype == np.uint8:
        return rng.integers(1, 256, shape, dtype=np.uint8)
    real = np.dtype(dtype).type(0).real.dtype
    parts = [rng.normal(size=shape).astype(real) for _ in range(2 if np.dtype(dtype).kind == "c" else 1)]
    for p in parts:
        flat = p.reshape(-1)
        uint = {8: np.uint64, 4: np.uint32}[real.itemsize]
        flat.view(uint)[:3] = {
            8: [0x7FF8_0000_DEAD_BEEF, 0x7FF0_0000_0000_0001, 0xFFF8_0000_0000_0042],
            4: [0x7FC0_BEEF, 0x7F80_0001, 0xFFC0_0042],
        }[real.itemsize]
        flat[3:6] = [np.inf, -np.inf, -0.0]
        rng.shuffle(flat)
    if len(parts) == 1:
        return parts[0]
    out = np.empty(shape, dtype)
    out.real, out.imag = parts  # keeps each part's bits, NaN payloads included
    return out


def windows(rows):
    n0, n1 = zip(*rows)
    return np.array(n0, np.int32), np.array(n1, np.int32)


@pytest.mark.parametrize(("name", "dtype"), MEMBERS)
def test_windows_match_oracle_byte_for_byte(twin, rng, name, dtype):
    rows_pack = packed(rng, dtype, (len(WINDOWS), 3, 5))
    n0, n1 = windows(WINDOWS)
    got = twin(name)(rows_pack, n0, n1, 8)
    want = scatter_oracle(rows_pack, n0, n1, 8)
    assert got.dtype == dtype and got.shape == want.shape
    assert got.tobytes() == want.tobytes()
    assert got[9, :, :2].tobytes() == rows_pack[9, :, 3:].tobytes()  # (-3, 2**31 - 1) places two
    assert not got[[2, 3, 7, 8, 10, 11, 12]].any()


@pytest.mark.parametrize(("name", "dtype"), MEMBERS)
@pytest.mark.parametrize(
    ("B", "L", "J", "N"),
    [(3, 2, 0, 6), (0, 2, 4, 6), (3, 0, 4, 6), (3, 2, 4, 0), (2, 1, 3, 2)],
    ids=["J0", "B0", "L0", "N0", "N-below-J"],
)
def test_empty_extents(twin, rng, name, dtype, B, L, J, N):
    rows_pack = packed(rng, dtype, (B, L, J)) if B * L * J else np.zeros((B, L, J), dtype)
    n0, n1 = np.zeros(B, np.int32), np.full(B, J, np.int32)
    got = twin(name)(rows_pack, n0, n1, N)
    assert got.shape == (B, L, N) and got.dtype == dtype
    assert got.tobytes() == scatter_oracle(rows_pack, n0, n1, N).tobytes()


def test_zero_fill_is_positive_zero():
    got = dz.scatterc64(np.full((1, 1, 2), -0.0 - 0.0j), np.array([1], np.int32), np.array([2], np.int32), 4)
    assert got.view(np.uint64).tolist()[0][0] == [0, 0, 0x8000_0000_0000_0000, 0x8000_0000_0000_0000, 0, 0, 0, 0]


@pytest.mark.parametrize(("name", "dtype"), MEMBERS)
def test_a_row_alone_equals_its_row_in_the_batch(rng, name, dtype):
    rows_pack = packed(rng, dtype, (len(WINDOWS), 2, 5))
    n0, n1 = windows(WINDOWS)
    batch = getattr(dz, name)(rows_pack, n0, n1, 8)
    for b in range(len(WINDOWS)):
        alone = getattr(dz, name)(rows_pack[b : b + 1], n0[b : b + 1], n1[b : b + 1], 8)
        assert alone.tobytes() == batch[b : b + 1].tobytes()


def available_bytes():
    try:
        with open("/proc/meminfo") as f:
            info = dict(line.split(":", 1) for line in f)
        return int(info["MemAvailable"].split()[0]) * 1024
    except OSError, KeyError, ValueError:
        return 0


@pytest.mark.skipif(available_bytes() < 6 * 2**30, reason="needs about 2 GiB for the result, with room to spare")
def test_result_beyond_two_to_the_31_elements():
    """A 2 GiB uint8 result: the second row's window lies past flat offset 2**31."""
    N = 2**30 + 8
    rows_pack = np.arange(1, 17, dtype=np.uint8).reshape(2, 1, 8)
    out = dz.scatterb(rows_pack, np.array([0, N - 8], np.int32), np.array([8, N], np.int32), N)
    assert out.shape == (2, 1, N) and out.size > 2**31
    assert out[0, 0, :8].tolist() == list(range(1, 9))
    assert out[1, 0, -8:].tolist() == list(range(9, 17))
    assert np.count_nonzero(out) == 16


# A few long lines, as a sampler's small batch sends them: at 8 threads the chunk plan cuts each of
# the 2 x 4 lines into 4 runs of 32768 columns (grid columns in the zero pass, packed ones in the
# scatter pass), and both passes are worth the team.  The windows start and end on run boundaries and
# one column either side of them; row 1's packed column 32768 lands on grid column 0.
FEW_N = 131072
FEW_WINDOWS = [(32768, 3 * 32768 + 1), (-32768, 2 * 32768 - 1)]


def few_long_lines():
    n0, n1 = windows(FEW_WINDOWS)
    return dict(rows_pack=packed(np.random.default_rng(7), np.complex128, (2, 4, FEW_N)), n0=n0, n1=n1, N=FEW_N)


def test_few_long_lines_cut_into_runs_keep_their_bits(across_threads):
    args = few_long_lines()
    code = "out['r'] = dz.scatterc64(inp['rows_pack'], inp['n0'], inp['n1'], int(inp['N']))"
    got = across_threads(code, **args)["r"]
    assert got.tobytes() == scatter_oracle(**args).tobytes()


def test_few_long_lines_run_on_the_team(kernel_labels):
    code = "from tests.glue.test_scatter import few_long_lines\nlabel('few')\ndz.scatterc64(**few_long_lines())\n"
    launches = kernel_labels(code, regions=True, threads=8)["few"]
    assert [name for name, _ in launches] == ["scatter_rows.zero", "scatter_rows"]
    assert all(set(threads) == {8} for _, threads in launches), launches
