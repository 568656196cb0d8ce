#pragma once
// pn4_dmode_batch: the 32 partials of the eight mode weights, slot 4 j + p = d h_j / d u_p with
// u = (v, q, chi1z, chi2z), for B source points each at its own row of N values of v, (B, 32, N).
#include <complex>
#include <cstdint>

#include "module/exec_space.hpp"
#include "module/staging.hpp"
#include "pn/detail/pn4_series.hpp"
#include "pn/detail/row_tables.hpp"
#include "pn/weight_rows.hpp"

namespace dzz::pn {

inline constexpr const char* pn4_dmode_batch_label = "pn4_dmode_batch";

// One sample on one core: 43 ns at B = 1, N = 4096, the best of 10 calls at one thread (90 and
// 180 ns per sample at 2 and 8 MiB of result, most of it faulting the result in).
inline constexpr double pn4_dmode_batch_sample_ns = 45.0;

// Stage 2 of the partials for launch_rows: the table holds every factor already; each work item
// takes a copy of its own (so that no store of the result can alias what it reads).
struct DmodeWeightsStage {
  static constexpr int slots = dmode_weight_count;
  static constexpr int table = dmode_coeff_count;
  static constexpr int factors = dmode_coeff_count;
  KOKKOS_INLINE_FUNCTION static void prepare(const double* t, double* f) {
    for (int k = 0; k < table; ++k) f[k] = t[k];
  }
  template <int S>
  KOKKOS_INLINE_FUNCTION static void at(const double* d, double* re, double* im, double v, double lnv) {
    dmode_weights_at<S>(d, re, im, v, lnv);
  }
};

// Fills out (B, 32, N) from v (B, N) and thetas (B, 3), checked by plan_rows, from each row's
// partials table.
template <class Space>
void pn4_dmode_batch(const Space& space, const RowShape& shape, const double* v_in, const double* thetas_in,
                     std::complex<double>* out) {
  weight_rows<DmodeWeightsStage>(space, pn4_dmode_batch_label, pn4_dmode_batch_sample_ns, shape, v_in, thetas_in, out,
                                 partial_tables);
}

}  // namespace dzz::pn
