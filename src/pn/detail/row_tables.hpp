#pragma once
// The source points of a batch, rows (q, chi1z, chi2z) of thetas (B, 3): the checks of their
// shape and of the shape of v's theta-gradient, and each row's stage-1 table of a PN series,
// built on the calling thread.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "module/array_arg.hpp"
#include "pn/detail/pn4_series.hpp"

namespace dzz::pn {

// thetas holds B rows of three parameters.
inline void require_thetas(const ArrayArg<double>& thetas, std::int64_t B) {
  require_shape(thetas, {B, 3}, "thetas must be (B, 3)");
}

// dv holds row b's d v / d theta_p at each of N samples.
inline void require_dv(const ArrayArg<double>& dv, std::int64_t B, std::int64_t N) {
  require_shape(dv, {B, 3, N}, "dv must be (B, 3, N)");
}

// Row b's table at tables[b * Width ...], filled by fill(table, q, chi1z, chi2z) from row b of
// thetas, row after row.
template <int Width>
std::vector<double> row_tables(std::int64_t B, const double* thetas, void (*fill)(double*, double, double, double)) {
  std::vector<double> tables(static_cast<std::size_t>(B) * Width);
  for (std::int64_t b = 0; b < B; ++b)
    fill(tables.data() + b * Width, thetas[3 * b], thetas[3 * b + 1], thetas[3 * b + 2]);
  return tables;
}

// Every row's weight table (mode_coeffs).
inline std::vector<double> weight_tables(std::int64_t B, const double* thetas) {
  return row_tables<mode_coeff_count>(B, thetas, mode_coeffs);
}

// Every row's partials table (dmode_coeffs).
inline std::vector<double> partial_tables(std::int64_t B, const double* thetas) {
  return row_tables<dmode_coeff_count>(B, thetas, dmode_coeffs);
}

}  // namespace dzz::pn
