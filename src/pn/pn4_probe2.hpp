#pragma once
// pn4_probe2: the eight two-stage mode weights at one v: mode_coeffs, then mode_weights, whose
// two steps (mode_weight_factors, mode_weights_at) the weight kernels take, so its values are
// theirs bit for bit.
//
// Runs on the calling thread with no Kokkos object, so it also works after finalize_kokkos.
#include <complex>

#include "pn/detail/pn4_series.hpp"

namespace dzz::pn {

inline void pn4_probe2(double v, double q, double chi1z, double chi2z, std::complex<double>* out) {
  double table[mode_coeff_count];
  double re[mode_weight_count], im[mode_weight_count];
  mode_coeffs(table, q, chi1z, chi2z);
  mode_weights(table, re, im, v);
  for (int j = 0; j < mode_weight_count; ++j) out[j] = {re[j], im[j]};
}

}  // namespace dzz::pn
