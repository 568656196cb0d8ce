#pragma once
// pn4_weights_batch: the eight mode weights of B source points, each at its own row of N values
// of v, (B, 8, N), bitwise the stack of per-row pn4_weights_grid calls.
#include <complex>
#include <cstddef>
#include <vector>

#include "pn/detail/pn4_series.hpp"
#include "pn/weight_rows.hpp"

namespace dzz::pn {

inline constexpr const char* pn4_weights_batch_label = "pn4_weights_batch";

// Fills out (B, 8, N) from v (B, N) and thetas (B, 3), checked by plan_rows: each row's table on
// the calling thread, then one launch over the chunks of every row.
template <class Space>
void pn4_weights_batch(const Space& space, const RowShape& shape, const double* v, const double* thetas,
                       std::complex<double>* out) {
  std::vector<double> tables(static_cast<std::size_t>(shape.B) * mode_coeff_count);
  for (std::int64_t b = 0; b < shape.B; ++b)
    mode_coeffs(tables.data() + b * mode_coeff_count, thetas[3 * b], thetas[3 * b + 1], thetas[3 * b + 2]);
  launch_rows<mode_weight_count, mode_weights>(space, pn4_weights_batch_label, shape, v, tables.data(),
                                               mode_coeff_count, out);
}

}  // namespace dzz::pn
