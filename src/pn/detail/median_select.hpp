#pragma once
// Per-item maths of median_h2_batch: the middle samples of a grid of magnitudes under a total
// order, and the squared median with its theta-gradient from them.
//
// The samples are ordered by magnitude, ascending, with NaN after every number (as NumPy sorts)
// and equal magnitudes, or two NaNs, by sample index.  This is a strict total order, so the
// sorted sequence is unique: a selection (nth_element at N / 2, then the largest of the left
// part for even N) finds the same middle samples as a full sort, and stays inside the index
// buffer whatever the magnitudes are.
//
// With a = |h_j| at the M middle samples (M = 1 for odd N, 2 for even), med = (sum a) / M and
//   med2 = med^2,   dmed2_p = (sum_n Re(conj(h) Dh_p) / max(a, 1e-300)) / M * 2 med,
// Dh_p = (dh/dv) dv_p + dh/dtheta_p: the derivative of the mean of the middle magnitudes.  The
// floor keeps a zero weight (or a NaN one) from dividing by zero.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "pn/detail/pn4_series.hpp"

namespace dzz::pn {

// Sample a (magnitude ma) comes before sample b (magnitude mb).
inline bool magnitude_before(double ma, int a, double mb, int b) {
  const bool nan_a = std::isnan(ma), nan_b = std::isnan(mb);
  if (nan_a || nan_b) return nan_a == nan_b ? a < b : nan_b;
  return ma < mb || (ma == mb && a < b);
}

// The middle samples of mag[0..N) into mid, in sorted order; returns their count M.  idx is
// scratch of N ints.  N >= 1.
inline int middle_samples(const double* mag, int N, int* idx, int* mid) {
  for (int n = 0; n < N; ++n) idx[n] = n;
  const auto before = [mag](int a, int b) { return magnitude_before(mag[a], a, mag[b], b); };
  std::nth_element(idx, idx + N / 2, idx + N, before);
  if (N % 2 != 0) {
    mid[0] = idx[N / 2];
    return 1;
  }
  mid[0] = *std::max_element(idx, idx + N / 2, before);
  mid[1] = idx[N / 2];
  return 2;
}

inline constexpr double magnitude_floor = 1e-300;

// med2 and dmed2[p] of weight j at the M middle samples mid of a row: v and dv (3, N) are the
// row's, table and partials its two coefficient tables.
inline void median_h2_at(const double* table, const double* partials, int j, const double* v, const double* dv,
                         std::int64_t N, const int* mid, int M, double& med2, double* dmed2) {
  double S = 0.0, D[3] = {0.0, 0.0, 0.0};
  for (int i = 0; i < M; ++i) {
    const std::int64_t n = mid[i];
    double re[mode_weight_count], im[mode_weight_count], dre[dmode_weight_count], dim[dmode_weight_count];
    mode_weights(table, re, im, v[n]);
    dmode_weights(partials, dre, dim, v[n]);
    const double a = std::hypot(re[j], im[j]);
    S = S + a;
    const double den = a > magnitude_floor ? a : magnitude_floor;
    for (int p = 0; p < 3; ++p) {
      const double Dre = dre[4 * j] * dv[p * N + n] + dre[4 * j + 1 + p];
      const double Dim = dim[4 * j] * dv[p * N + n] + dim[4 * j + 1 + p];
      D[p] = D[p] + (re[j] * Dre + im[j] * Dim) / den;
    }
  }
  const double med = S / M;
  med2 = med * med;
  for (int p = 0; p < 3; ++p) dmed2[p] = (D[p] / M) * (med + med);
}

}  // namespace dzz::pn
