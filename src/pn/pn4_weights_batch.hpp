#pragma once
// pn4_weights_batch: the eight mode weights of B source points, each at its own row of N values
// of v, (B, 8, N), bitwise the stack of per-row pn4_weights_grid calls.
#include <complex>
#include <cstdint>

#include "module/exec_space.hpp"
#include "module/staging.hpp"
#include "pn/detail/pn4_series.hpp"
#include "pn/detail/row_tables.hpp"
#include "pn/weight_rows.hpp"

namespace dzz::pn {

inline constexpr const char* pn4_weights_batch_label = "pn4_weights_batch";

// One sample on one core: 16 ns at B = 1 with N = 4096 and 65536, 27 ns at B = 64, N = 4096
// (faulting in the 33 MiB result), the best of 30 calls at one thread.
inline constexpr double pn4_weights_batch_sample_ns = 20.0;

// Stage 2 of the weights for launch_rows: each work item forms its row's factors once.
struct ModeWeightsStage {
  static constexpr int slots = mode_weight_count;
  static constexpr int table = mode_coeff_count;
  static constexpr int factors = mode_factor_count;
  KOKKOS_INLINE_FUNCTION static void prepare(const double* t, double* f) { mode_weight_factors(t, f); }
  template <int S>
  KOKKOS_INLINE_FUNCTION static void at(const double* f, double* re, double* im, double v, double lnv) {
    mode_weights_at<S>(f, re, im, v, lnv);
  }
};

// Fills out (B, 8, N) from v (B, N) and thetas (B, 3), checked by plan_rows, from each row's
// table.
template <class Space>
void pn4_weights_batch(const Space& space, const RowShape& shape, const double* v_in, const double* thetas_in,
                       std::complex<double>* out) {
  weight_rows<ModeWeightsStage>(space, pn4_weights_batch_label, pn4_weights_batch_sample_ns, shape, v_in, thetas_in,
                                out, weight_tables);
}

}  // namespace dzz::pn
