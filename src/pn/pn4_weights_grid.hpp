#pragma once
// pn4_weights_grid: the eight mode weights of one source point at N values of v, (8, N).
#include <Kokkos_Core.hpp>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>

#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "module/staging.hpp"
#include "pn/detail/pn4_series.hpp"
#include "pn/weight_rows.hpp"

namespace dzz::pn {

inline constexpr const char* pn4_weights_grid_label = "pn4_weights_grid";

// One sample on one core: 24 ns at N = 4096, 25 ns at N = 65536, the best of 30 calls at one
// thread.
inline constexpr double pn4_weights_grid_sample_ns = 25.0;

// Checks v (N,); returns N.
inline std::int64_t plan_weights_grid(const ArrayArg<double>& v) {
  if (v.ndim() != 1) throw std::invalid_argument("v must be (N,)");
  require_extents(v.shape, "v");
  return v.shape[0];
}

// Fills out (8, N): v staged, the table and its factors on the calling thread, then one work item per
// sample through the same series as the batch kernel, so column n is pn4_probe2(v[n], ...) and
// row b of pn4_weights_batch bit for bit.  The samples are dealt in pieces sized to the team, or
// run on the calling thread when there are too few to repay waking it.
template <class Space>
void pn4_weights_grid(const Space& team, const double* v_in, std::int64_t N, double q, double chi1z, double chi2z,
                      std::complex<double>* out) {
  CallScratch scratch;
  const double* v = stage_in(scratch, pn_v_slot, v_in, N).data;
  double table[mode_coeff_count];
  mode_coeffs(table, q, chi1z, chi2z);
  std::array<double, mode_factor_count> factors;
  mode_weight_factors(table, factors.data());
  const Space space = launch_space(team, work_ns(N, pn4_weights_grid_sample_ns));
  Kokkos::parallel_for(
      pn4_weights_grid_label, dealt_range(space, 0, N), KOKKOS_LAMBDA(std::int64_t n) {
        double re[mode_weight_count], im[mode_weight_count];
        mode_weights_at<1>(factors.data(), re, im, v[n], std::log(v[n]));
        for (int j = 0; j < mode_weight_count; ++j) out[j * N + n] = {re[j], im[j]};
      });
  space.fence();  // the staged v goes out of scope
}

}  // namespace dzz::pn
