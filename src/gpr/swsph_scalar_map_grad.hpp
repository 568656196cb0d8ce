#pragma once
// swsph_scalar_map_grad: the spheroidal scalar map and its gradient in (log q, chi1z, chi2z).
#include <Kokkos_Core.hpp>
#include <cstdint>

#include "gpr/detail/scalar_map_row.hpp"
#include "gpr/swsph_scalar_map.hpp"
#include "module/exec_space.hpp"
#include "module/staging.hpp"
#include "module/workspace.hpp"

namespace dzz::gpr {

inline constexpr const char* scalar_map_grad_label = "swsph_scalar_map_grad";
inline constexpr const char* map_grad_out_slot = "gpr.swsph_scalar_map_grad.out";

// One-thread cost of a row: measured 16.1-16.4 ns per (row, training point) (nt = 10 or 30 terms,
// 100 or 500 points, B = 16 to 1000) and 2 ns per (row, term) (nt = 200, 20 points, B = 256).
inline constexpr double scalar_map_grad_point_ns = 16.3;
inline constexpr double scalar_map_grad_term_ns = 2.0;

// The checks are those of the map: plan with plan_scalar_map.
// Fills out (B, 4), allocated by the caller.  One work item per row.
template <class Space>
void scalar_map_grad(const Space& space, WorkspacePool& pool, const MapArgs& a, const MapPlan& p, double* out) {
  const MapData d = stage_map_inputs(pool, a, p);
  const auto staged = stage_out(pool, map_grad_out_slot, out, p.B, 4);
  double* o = staged.view.data;
  const Space run =
      launch_space(space, saturated_sum(work_ns(saturated_product(p.B, p.n_train), scalar_map_grad_point_ns),
                                        work_ns(saturated_product(p.B, p.nt), scalar_map_grad_term_ns)));
  Kokkos::parallel_for(
      scalar_map_grad_label, Kokkos::RangePolicy<Space, Kokkos::IndexType<std::int64_t>>(run, 0, p.B),
      KOKKOS_LAMBDA(std::int64_t i) { scalar_map_grad_row(d, static_cast<std::size_t>(i), o + 4 * i); });
  copy_back(staged);
}

}  // namespace dzz::gpr
