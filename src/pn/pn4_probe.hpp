#pragma once
// pn4_probe: the 4PN energetics and the single-stage mode weights at one point.
//
// Runs on the calling thread with no Kokkos object, so it also works after finalize_kokkos.
#include <complex>

#include "pn/detail/pn4_series.hpp"

namespace dzz::pn {

struct Pn4Probe {
  double L, dL_dx, E, dE_dx, F;
  std::complex<double> h[probe_weight_count];  // weights 0..6 at v
};

inline Pn4Probe pn4_probe(double v, double q, double chi1z, double chi2z) {
  const double x = v * v;
  Pn4Probe r;
  double re[probe_weight_count], im[probe_weight_count];
  single_stage_weights(v, q, chi1z, chi2z, re, im);
  for (int j = 0; j < probe_weight_count; ++j) r.h[j] = {re[j], im[j]};
  r.F = pn4_F(x, q, chi1z, chi2z);
  r.dE_dx = pn4_dE_dx(x, q, chi1z, chi2z);
  r.E = pn4_E(x, q, chi1z, chi2z);
  r.dL_dx = pn4_dL_dx(x, q, chi1z, chi2z);
  r.L = pn4_L(x, q, chi1z, chi2z);
  return r;
}

}  // namespace dzz::pn
