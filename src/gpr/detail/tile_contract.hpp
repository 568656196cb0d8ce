#pragma once
// One column tile of theta_contract_grad's contraction: for one batch row and one channel, the
// complex sums over a group's block rows of (row weight) x (8 consecutive block columns).
//
// The block rows are the group's nt trend terms followed by its n_train training points; row r
// weighs its block row by the trend value (r < nt) or by the kernel row (r >= nt).  The sum
// runs in chunks of 32 rows aligned at row 0: each chunk is summed from 0.0 on its own and then
// added to the running total, which starts at 0.0.  Every product and sum is rounded by itself
// (no fma), so the result depends only on the inputs, never on the tile's work item or thread.
#include <algorithm>
#include <cstdint>

namespace dzz::gpr {

// Columns per tile: the module attribute theta_contract_column_tile.
inline constexpr int column_tile = 8;
// Block rows per partial sum.
inline constexpr int row_chunk = 32;

// S += w * (re, im)[0 .. 7]: the tile's eight columns of one block row.
inline void add_block_row(double w, const double* re, const double* im, double* SR, double* SI) {
  for (int k = 0; k < column_tile; ++k) {
    SR[k] = SR[k] + w * re[k];
    SI[k] = SI[k] + w * im[k];
  }
}

// trend: the nt trend values of this row and channel; krow: the n_train kernel-row values;
// re, im: block row 0, column c0 of the tile in each plane; np: the block's row stride.
// Returns the totals of the eight columns in TR (real) and TI (imaginary).
inline void contract_tile(const double* trend, std::int64_t nt, const double* krow, std::int64_t n_train,
                          const double* re, const double* im, std::int64_t np, double* TR, double* TI) {
  for (int k = 0; k < column_tile; ++k) TR[k] = TI[k] = 0.0;
  const std::int64_t R = nt + n_train;
  for (std::int64_t r0 = 0; r0 < R; r0 += row_chunk) {
    const std::int64_t r1 = std::min<std::int64_t>(r0 + row_chunk, R);
    double SR[column_tile], SI[column_tile];
    for (int k = 0; k < column_tile; ++k) SR[k] = SI[k] = 0.0;
    // Trend rows first, then kernel rows: the one sequence of block rows, in order.
    const std::int64_t t1 = std::min(r1, nt);
    for (std::int64_t r = r0; r < t1; ++r) add_block_row(trend[r], re + r * np, im + r * np, SR, SI);
    for (std::int64_t r = std::max(r0, nt); r < r1; ++r) add_block_row(krow[r - nt], re + r * np, im + r * np, SR, SI);
    for (int k = 0; k < column_tile; ++k) {
      TR[k] = TR[k] + SR[k];
      TI[k] = TI[k] + SI[k];
    }
  }
}

}  // namespace dzz::gpr
