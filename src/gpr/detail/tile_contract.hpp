#pragma once
// One column tile of theta_contract_grad's contraction: for batch rows and one channel, the
// complex sums over a group's block rows of (row weight) x (8 consecutive block columns).
//
// The block rows are the group's nt trend terms followed by its n_train training points; row r
// weighs its block row by the trend value (r < nt) or by the kernel row (r >= nt).  The sum
// runs in chunks of 32 rows aligned at row 0: each chunk is summed from 0.0 on its own and then
// added to the running total, which starts at 0.0.  Every product and sum is rounded by itself
// (no fma), so the result depends only on the inputs, never on the tile's work item or thread.
#include <algorithm>
#include <cstdint>
#include <cstring>

namespace dzz::gpr {

// Columns per tile: the module attribute theta_contract_column_tile.
inline constexpr int column_tile = 8;
// Block rows per partial sum.
inline constexpr int row_chunk = 32;

// On x86-64 the contraction is compiled twice, with and without AVX2, and the loader picks one.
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

// Four doubles as one vector value: element-wise products and sums, each rounded by itself.
using Lanes4 = double __attribute__((vector_size(32)));

// S[i] += w[i] * (re, im)[0 .. 7] for NB batch rows: the tile's eight columns of one block row,
// loaded once for all of them.  S[i] holds real columns 0-3, 4-7, then imaginary 0-3, 4-7.
template <int NB>
inline void add_block_row(const double* w, const double* re, const double* im, Lanes4 (*S)[4]) {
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

// Totals of NB batch rows; each row's are those of its tile contracted alone.  re, im: block row
// 0, column c0 of the tile in each plane; np: the block's row stride.
template <int NB>
inline void contract_tile_rows(const TileRow* rows, std::int64_t nt, std::int64_t n_train, const double* re,
                               const double* im, std::int64_t np, double (*TR)[column_tile],
                               double (*TI)[column_tile]) {
  Lanes4 T[NB][4] = {};
  const std::int64_t R = nt + n_train;
  for (std::int64_t r0 = 0; r0 < R; r0 += row_chunk) {
    const std::int64_t r1 = std::min<std::int64_t>(r0 + row_chunk, R);
    Lanes4 S[NB][4] = {};
    double w[NB];
    // Trend rows first, then kernel rows: the one sequence of block rows, in order.
    for (std::int64_t r = r0; r < std::min(r1, nt); ++r) {
      for (int i = 0; i < NB; ++i) w[i] = rows[i].trend[r];
      add_block_row<NB>(w, re + r * np, im + r * np, S);
    }
    for (std::int64_t r = std::max(r0, nt); r < r1; ++r) {
      for (int i = 0; i < NB; ++i) w[i] = rows[i].krow[r - nt];
      add_block_row<NB>(w, re + r * np, im + r * np, S);
    }
    for (int i = 0; i < NB; ++i)
      for (int j = 0; j < 4; ++j) T[i][j] = T[i][j] + S[i][j];
  }
  for (int i = 0; i < NB; ++i) {
    std::memcpy(TR[i], &T[i][0], sizeof T[i][0]);
    std::memcpy(TR[i] + 4, &T[i][1], sizeof T[i][1]);
    std::memcpy(TI[i], &T[i][2], sizeof T[i][2]);
    std::memcpy(TI[i] + 4, &T[i][3], sizeof T[i][3]);
  }
}

// One or two batch rows (n_rows) of one tile and channel: two share each load of the block.
DZZ_TILE_CLONES inline void contract_tile(const TileRow* rows, int n_rows, std::int64_t nt, std::int64_t n_train,
                                          const double* re, const double* im, std::int64_t np,
                                          double (*TR)[column_tile], double (*TI)[column_tile]) {
  if (n_rows == 2)
    contract_tile_rows<2>(rows, nt, n_train, re, im, np, TR, TI);
  else
    contract_tile_rows<1>(rows, nt, n_train, re, im, np, TR, TI);
}

}  // namespace dzz::gpr
