#pragma once
// theta_contract_grad's contraction of one column tile: for batch rows and one channel, the
// complex sums over a group's block rows of (row weight) x (8 consecutive block columns).
//
// The block rows are the group's nt trend terms followed by its n_train training points; row r
// weighs its block row by the trend value (r < nt) or by the kernel row (r >= nt).  The sum
// runs in chunks of 32 rows aligned at row 0: each chunk is summed from 0.0 on its own and then
// added to the running total, which starts at 0.0.  Every product and sum is rounded by itself
// (no fma), so the result depends only on the inputs, never on the tile's work item or thread.
//
// A chunk of a span of tiles is first copied to consecutive memory, block row after block row,
// so the block is read in the order it lies; the copy then serves every tile of the span, every
// channel and every batch row of the work item from cache.
#include <algorithm>
#include <cstdint>
#include <cstring>

namespace dzz::gpr {

// Columns per tile: the module attribute theta_contract_column_tile.
inline constexpr int column_tile = 8;
// Block rows per partial sum.
inline constexpr int row_chunk = 32;
// Columns per span: a work item reads this many consecutive columns of each block row.
inline constexpr int span_columns = 256;
inline constexpr int span_tiles = span_columns / column_tile;
static_assert(span_columns % column_tile == 0);

// On x86-64 the chunk sums are compiled twice, with and without AVX2, and the loader picks one.
// The wider vectors only hold more columns at once: each column still gets the same products and
// sums in the same order, and contraction stays off, so the bits agree.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define DZZ_TILE_CLONES __attribute__((target_clones("avx2", "default"), flatten))
#else
#define DZZ_TILE_CLONES
#endif

// The weights of one batch row: its nt trend values and its n_train kernel-row values (one channel).
struct TileRow {
  const double* trend;
  const double* krow;
};

// Chunk rows lie this many doubles apart: one cache line more than a span, so the 32 rows of a
// tile fall into distinct sets of the L1 cache instead of the same few sets 2 KB apart.
inline constexpr int chunk_stride = span_columns + 8;

// Rows r0 .. r0 + n - 1 (n <= 32) of a span, each plane's columns side by side: column c of
// chunk row j at [j * chunk_stride + c].
struct SpanChunk {
  double re[row_chunk * chunk_stride];
  double im[row_chunk * chunk_stride];
};

// re, im: block row 0, the span's first column in each plane; np: the block's row stride;
// width: the span's columns.
inline void load_chunk(const double* re, const double* im, std::int64_t np, std::int64_t r0, std::int64_t n,
                       std::int64_t width, SpanChunk& chunk) {
  const auto bytes = static_cast<std::size_t>(width) * sizeof(double);
  for (std::int64_t j = 0; j < n; ++j) {
    std::memcpy(chunk.re + j * chunk_stride, re + (r0 + j) * np, bytes);
    std::memcpy(chunk.im + j * chunk_stride, im + (r0 + j) * np, bytes);
  }
}

// Four doubles as one vector value: element-wise products and sums, each rounded by itself.
using Lanes4 = double __attribute__((vector_size(4 * sizeof(double))));

// S[i] += w[i] * row for NB batch rows: one chunk row, loaded once for all of them.  S[i] holds
// real columns 0-3, 4-7, then imaginary columns 0-3, 4-7.
template <int NB>
inline void add_chunk_row(const double* w, const double* re, const double* im, Lanes4 (*S)[4]) {
  Lanes4 r0, r1, i0, i1;
  std::memcpy(&r0, re, sizeof r0);
  std::memcpy(&r1, re + 4, sizeof r1);
  std::memcpy(&i0, im, sizeof i0);
  std::memcpy(&i1, im + 4, sizeof i1);
  for (int i = 0; i < NB; ++i) {
    const Lanes4 wi = {w[i], w[i], w[i], w[i]};
    S[i][0] = S[i][0] + wi * r0;
    S[i][1] = S[i][1] + wi * r1;
    S[i][2] = S[i][2] + wi * i0;
    S[i][3] = S[i][3] + wi * i1;
  }
}

// The chunk sums of NB batch rows over block rows r0 .. r1 - 1, each from 0.0; re and im point
// at the tile's first column in chunk row 0.
template <int NB>
inline void chunk_sums_of(const TileRow* rows, std::int64_t nt, std::int64_t r0, std::int64_t r1, const double* re,
                          const double* im, double (*SR)[column_tile], double (*SI)[column_tile]) {
  Lanes4 S[NB][4] = {};
  double w[NB];
  // Trend rows first, then kernel rows: the one sequence of block rows, in order.
  for (std::int64_t r = r0; r < std::min(r1, nt); ++r) {
    for (int i = 0; i < NB; ++i) w[i] = rows[i].trend[r];
    add_chunk_row<NB>(w, re + (r - r0) * chunk_stride, im + (r - r0) * chunk_stride, S);
  }
  for (std::int64_t r = std::max(r0, nt); r < r1; ++r) {
    for (int i = 0; i < NB; ++i) w[i] = rows[i].krow[r - nt];
    add_chunk_row<NB>(w, re + (r - r0) * chunk_stride, im + (r - r0) * chunk_stride, S);
  }
  for (int i = 0; i < NB; ++i) {
    std::memcpy(SR[i], &S[i][0], sizeof S[i][0]);
    std::memcpy(SR[i] + 4, &S[i][1], sizeof S[i][1]);
    std::memcpy(SI[i], &S[i][2], sizeof S[i][2]);
    std::memcpy(SI[i] + 4, &S[i][3], sizeof S[i][3]);
  }
}

// One or two batch rows (n_rows): two share each read of the chunk.
DZZ_TILE_CLONES inline void chunk_sums(const TileRow* rows, int n_rows, std::int64_t nt, std::int64_t r0,
                                       std::int64_t r1, const double* re, const double* im, double (*SR)[column_tile],
                                       double (*SI)[column_tile]) {
  if (n_rows == 2)
    chunk_sums_of<2>(rows, nt, r0, r1, re, im, SR, SI);
  else
    chunk_sums_of<1>(rows, nt, r0, r1, re, im, SR, SI);
}

}  // namespace dzz::gpr
