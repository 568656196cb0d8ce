#pragma once
// theta_contract_grad's contraction of one column tile: for (batch row, channel) pairs, the
// complex sums over a group's block rows of (row weight) x (8 consecutive block columns).
//
// The block rows are the group's nt trend terms followed by its n_train training points; row r
// weighs its block row by the trend value (r < nt) or by the kernel row (r >= nt).  The sum
// runs in bands of 32 rows aligned at row 0: each band is summed from 0.0 on its own and then
// added to the running total, which starts at 0.0.  Every product and sum is rounded by itself
// (no fma), so the result depends only on the inputs, never on the tile's work item or thread.
//
// A band of a span of tiles is first copied to consecutive memory, block row after block row, so
// the block is read in the order it lies; the copy then serves every tile of the span, every
// channel and every batch row of the work item from cache.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "gpr/detail/double_vectors.hpp"

namespace dzz::gpr {

// Columns per tile: the module attribute theta_contract_column_tile.
inline constexpr int column_tile = 8;
// Block rows per band, the partial sums.
inline constexpr int band_rows = 32;
// Columns per span: a work item reads this many consecutive columns of each block row.
inline constexpr int span_columns = 256;
inline constexpr int span_tiles = span_columns / column_tile;
static_assert(span_columns % column_tile == 0);

// On x86-64 the band sums are compiled three times: with AVX-512 and a tile row in one vector per
// plane, with AVX2 and in two, and without either; the first use picks one for the machine.  The
// wider vectors only hold more columns at once: each column still gets the same products and sums
// in the same order, and contraction stays off, so the bits agree.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define DZZ_TILE_X86 1
#define DZZ_TILE_CLONES __attribute__((target_clones("avx2", "default"), flatten))
#define DZZ_TILE_AVX512 __attribute__((target("avx512f"), flatten, noinline))
#else
#define DZZ_TILE_X86 0
#define DZZ_TILE_CLONES
#define DZZ_TILE_AVX512
#endif

// The weights of one (batch row, channel) pair: its nt trend values and its n_train kernel-row values.
struct TileRow {
  const double* trend;
  const double* krow;
};

// Rows of a band's copy lie this many doubles apart: one cache line more than a span, so the 32
// rows of a tile fall into distinct sets of the L1 cache instead of the same few sets 2 KB apart.
inline constexpr int copy_stride = span_columns + 8;

// Rows r0 .. r0 + n - 1 (n <= 32) of a span, each plane's columns side by side: column c of
// band row j at [j * copy_stride + c].
struct BandCopy {
  double re[band_rows * copy_stride];
  double im[band_rows * copy_stride];
};

// Block rows fetched towards the cache one line of each plane per step, so that the fetches
// spread over the arithmetic that runs meanwhile; steps past the last row do nothing.
struct FetchAhead {
  const double* re;  // the first row, the span's first column in each plane
  const double* im;
  std::int64_t np;  // the block's row stride
  int width;        // the span's columns
  std::int64_t rows;
  std::int64_t r = 0;
  int c = 0;

  void step() {
    constexpr int line = 64 / sizeof(double);
    if (r >= rows) return;
    __builtin_prefetch(re + r * np + c, 0, 2);
    __builtin_prefetch(im + r * np + c, 0, 2);
    c += line;
    if (c >= width) {
      c = 0;
      ++r;
    }
  }

  // The rest of the current row.
  void step_row() {
    for (const std::int64_t row = r; r == row && r < rows;) step();
  }
};

using detail::Double4;
using detail::Double8;
using detail::doubles_in;

// (batch row, channel) pairs of one band_sums call: a batch row's four channels.
inline constexpr int shared_pairs = 4;

// Of these, the pairs summed from one read of a band row in vectors V: all four in eight-wide
// vectors (eight accumulators), two at a time in four-wide ones, where the sixteen accumulators of
// four pairs would not fit in the sixteen registers beside the row.
template <class V>
inline constexpr int pairs_per_read = doubles_in<V> == 8 ? 4 : 2;

// A tile row's columns of one plane as vectors V.
template <class V>
inline constexpr int tile_vectors = column_tile / doubles_in<V>;

// S[n] += w[n] * row for each of N pairs: one band row, loaded once for all of them.  S[n] holds
// the tile's real columns, then its imaginary columns, in vectors V.
template <class V, int N>
inline void add_band_row(const double (&w)[N], const double* re, const double* im, V (&S)[N][2][tile_vectors<V>]) {
  constexpr int nv = tile_vectors<V>;
  V row[2][nv];
  for (int v = 0; v < nv; ++v) {
    std::memcpy(&row[0][v], re + v * doubles_in<V>, sizeof row[0][v]);
    std::memcpy(&row[1][v], im + v * doubles_in<V>, sizeof row[1][v]);
  }
  // A scalar times a vector multiplies every element by it.
  for (int n = 0; n < N; ++n)
    for (int plane = 0; plane < 2; ++plane)
      for (int v = 0; v < nv; ++v) S[n][plane][v] = S[n][plane][v] + w[n] * row[plane][v];
}

// The band sums of the N pairs from rows[0] over block rows r0 .. r1 - 1, each from 0.0, into
// SR[0 ..] and SI[0 ..]; re and im point at the tile's first column in the copy's row 0.  With
// Fetch, each row also takes a step of `ahead`.
template <class V, int N, bool Fetch>
inline void band_sums_of(const TileRow* rows, std::int64_t nt, std::int64_t r0, std::int64_t r1, const double* re,
                         const double* im, FetchAhead& ahead, double (*SR)[column_tile], double (*SI)[column_tile]) {
  V S[N][2][tile_vectors<V>] = {};
  double w[N];
  // Trend rows first, then kernel rows: the one sequence of block rows, in order.
  for (std::int64_t r = r0; r < std::min(r1, nt); ++r) {
    for (int i = 0; i < N; ++i) w[i] = rows[i].trend[r];
    if constexpr (Fetch) ahead.step();
    add_band_row<V, N>(w, re + (r - r0) * copy_stride, im + (r - r0) * copy_stride, S);
  }
  for (std::int64_t r = std::max(r0, nt); r < r1; ++r) {
    for (int i = 0; i < N; ++i) w[i] = rows[i].krow[r - nt];
    if constexpr (Fetch) ahead.step();
    add_band_row<V, N>(w, re + (r - r0) * copy_stride, im + (r - r0) * copy_stride, S);
  }
  for (int i = 0; i < N; ++i) {
    std::memcpy(SR[i], S[i][0], sizeof S[i][0]);
    std::memcpy(SI[i], S[i][1], sizeof S[i][1]);
  }
}

// The band sums in vectors V, pairs_per_read<V> pairs per pass over the band, stepping `ahead`
// only while it has rows left to fetch.
template <class V>
inline void band_sums_in(const TileRow (&rows)[shared_pairs], std::int64_t nt, std::int64_t r0, std::int64_t r1,
                         const double* re, const double* im, FetchAhead& ahead, double (&SR)[shared_pairs][column_tile],
                         double (&SI)[shared_pairs][column_tile]) {
  constexpr int n = pairs_per_read<V>;
  static_assert(shared_pairs % n == 0, "the passes take whole shares of the pairs");
  for (int i = 0; i < shared_pairs; i += n) {
    if (ahead.r < ahead.rows)
      band_sums_of<V, n, true>(rows + i, nt, r0, r1, re, im, ahead, SR + i, SI + i);
    else
      band_sums_of<V, n, false>(rows + i, nt, r0, r1, re, im, ahead, SR + i, SI + i);
  }
}

DZZ_TILE_CLONES inline void band_sums_narrow(const TileRow (&rows)[shared_pairs], std::int64_t nt, std::int64_t r0,
                                             std::int64_t r1, const double* re, const double* im, FetchAhead& ahead,
                                             double (&SR)[shared_pairs][column_tile],
                                             double (&SI)[shared_pairs][column_tile]) {
  band_sums_in<Double4>(rows, nt, r0, r1, re, im, ahead, SR, SI);
}

#if DZZ_TILE_X86
DZZ_TILE_AVX512 inline void band_sums_wide(const TileRow (&rows)[shared_pairs], std::int64_t nt, std::int64_t r0,
                                           std::int64_t r1, const double* re, const double* im, FetchAhead& ahead,
                                           double (&SR)[shared_pairs][column_tile],
                                           double (&SI)[shared_pairs][column_tile]) {
  band_sums_in<Double8>(rows, nt, r0, r1, re, im, ahead, SR, SI);
}
#endif

// The band sums, in the widest vectors the machine has.
inline void band_sums(const TileRow (&rows)[shared_pairs], std::int64_t nt, std::int64_t r0, std::int64_t r1,
                      const double* re, const double* im, FetchAhead& ahead, double (&SR)[shared_pairs][column_tile],
                      double (&SI)[shared_pairs][column_tile]) {
#if DZZ_TILE_X86
  static const bool wide = __builtin_cpu_supports("avx512f");
  if (wide) return band_sums_wide(rows, nt, r0, r1, re, im, ahead, SR, SI);
#endif
  band_sums_narrow(rows, nt, r0, r1, re, im, ahead, SR, SI);
}

}  // namespace dzz::gpr
