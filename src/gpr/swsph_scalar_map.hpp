#pragma once
// swsph_scalar_map: the spheroidal scalar map for a batch of source points, and the checks and
// staging it shares with its gradient.
#include <Kokkos_Core.hpp>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "gpr/detail/scalar_map_row.hpp"
#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "module/staging.hpp"
#include "module/workspace.hpp"

namespace dzz::gpr {

inline constexpr const char* scalar_map_label = "swsph_scalar_map";

// One-thread cost of a row: measured 11.3-11.5 ns per (row, training point) (nt = 10 or 30 terms,
// 100 or 500 points, B = 16 to 1000) and 0.8 ns per (row, term) (nt = 200, 20 points, B = 256).
inline constexpr double scalar_map_point_ns = 11.5;
inline constexpr double scalar_map_term_ns = 1.0;

// Pool slots of the staged inputs, shared by the map and its gradient (one call stages them at a
// time); each has its own output slot.
inline constexpr const char* map_thetas_slot = "gpr.swsph_scalar_map.thetas";
inline constexpr const char* map_terms_slot = "gpr.swsph_scalar_map.terms";
inline constexpr const char* map_trend_slot = "gpr.swsph_scalar_map.trend";
inline constexpr const char* map_alpha_slot = "gpr.swsph_scalar_map.alpha";
inline constexpr const char* map_U_slot = "gpr.swsph_scalar_map.U";
inline constexpr const char* map_ls_slot = "gpr.swsph_scalar_map.ls";
inline constexpr const char* map_out_slot = "gpr.swsph_scalar_map.out";

// The arguments of both maps.  `terms_narrowed`: the int32 conversion of terms would have
// wrapped a value, so terms.data is null and only its shape is known.
struct MapArgs {
  ArrayArg<double> thetas;
  ArrayArg<int> terms;
  bool terms_narrowed = false;
  ArrayArg<double> trend, alpha, U, ls;
  double L0 = 1.0, chi_lo = 0.0, chi_hi = 0.0, A0 = 1.0;
  int degree = 0;
};

struct MapPlan {
  std::int64_t B = 0;
  int nt = 0;
  int n_train = 0;
  double span = 1.0;
};

namespace map_detail {

// A non-empty first axis followed by an empty one: the array holds fewer values than its first
// extent, which is all the kernels read of it.
template <class T>
bool empty_beyond_first(const ArrayArg<T>& a) {
  if (a.shape[0] == 0) return false;
  for (int k = 1; k < a.ndim(); ++k)
    if (a.shape[k] == 0) return true;
  return false;
}

[[noreturn]] inline void fail(const char* message) { throw std::invalid_argument(message); }

}  // namespace map_detail

// Every check, in order; nothing is read beyond the shapes until the shapes are sound.
inline MapPlan plan_scalar_map(const MapArgs& a) {
  using map_detail::empty_beyond_first;
  using map_detail::fail;
  constexpr const char* mismatch = "trend/alpha do not match terms/U";
  if (a.thetas.ndim() != 2 || a.thetas.shape[1] != 3) fail("thetas must be (B, 3) with log q in col 0");
  if (a.U.ndim() != 2 || a.U.shape[1] != 3) fail("U must be (n_train, 3)");
  if (static_cast<unsigned>(a.degree) > 7u) fail("degree must be 0..7");
  const std::int64_t nt = extent(a.terms, 0);
  if (extent(a.trend, 0) != nt) fail(mismatch);
  const std::int64_t n_train = a.U.shape[0];
  if (extent(a.alpha, 0) != n_train) fail(mismatch);
  if (extent(a.ls, 0) != 3) fail("ls must be (3,)");

  // Beyond the first extents: every read stays inside its array and every table slot read is
  // one the row writes.
  if (a.terms.ndim() != 2 || a.terms.shape[1] != 3) fail("terms must be (nt, 3)");
  if (empty_beyond_first(a.trend) || empty_beyond_first(a.alpha)) fail(mismatch);
  if (empty_beyond_first(a.ls)) fail("ls must be (3,)");
  require_extents(a.terms.shape, "terms");
  require_extents(a.U.shape, "U");
  if (a.terms_narrowed) fail("terms entries must be in 0..degree");
  // terms is staged only later, so its buffer may still be misaligned: read each entry bytewise.
  const auto* term_bytes = reinterpret_cast<const unsigned char*>(a.terms.data);
  for (std::int64_t i = 0; i < 3 * nt; ++i) {
    int entry;
    std::memcpy(&entry, term_bytes + i * sizeof(int), sizeof entry);
    if (entry < 0 || entry > a.degree) fail("terms entries must be in 0..degree");
  }
  require_axes(a.trend, {nt}, "trend");
  require_axes(a.alpha, {n_train}, "alpha");
  require_axes(a.ls, {3}, "ls");

  MapPlan p;
  p.B = a.thetas.shape[0];
  p.nt = static_cast<int>(nt);
  p.n_train = static_cast<int>(n_train);
  p.span = chi_span(a.chi_lo, a.chi_hi);
  return p;
}

// Views the inputs where they lie, or copies the misaligned ones into their slots.
inline MapData stage_map_inputs(WorkspacePool& pool, const MapArgs& a, const MapPlan& p) {
  return {.thetas = stage_in(pool, map_thetas_slot, a.thetas.data, p.B, 3).data,
          .terms = stage_in(pool, map_terms_slot, a.terms.data, p.nt, 3).data,
          .trend = stage_in(pool, map_trend_slot, a.trend.data, p.nt).data,
          .alpha = stage_in(pool, map_alpha_slot, a.alpha.data, p.n_train).data,
          .U = stage_in(pool, map_U_slot, a.U.data, p.n_train, 3).data,
          .ls = stage_in(pool, map_ls_slot, a.ls.data, 3).data,
          .L0 = a.L0,
          .chi_lo = a.chi_lo,
          .span = p.span,
          .A0 = a.A0,
          .degree = a.degree,
          .nt = p.nt,
          .n_train = p.n_train};
}

// Fills out (B,), allocated by the caller after plan_scalar_map.  One work item per row.
template <class Space>
void scalar_map(const Space& space, WorkspacePool& pool, const MapArgs& a, const MapPlan& p, double* out) {
  const MapData d = stage_map_inputs(pool, a, p);
  const auto staged = stage_out(pool, map_out_slot, out, p.B);
  double* o = staged.view.data;
  const Space run = launch_space(space, saturated_sum(work_ns(saturated_product(p.B, p.n_train), scalar_map_point_ns),
                                                      work_ns(saturated_product(p.B, p.nt), scalar_map_term_ns)));
  Kokkos::parallel_for(
      scalar_map_label, Kokkos::RangePolicy<Space, Kokkos::IndexType<std::int64_t>>(run, 0, p.B),
      KOKKOS_LAMBDA(std::int64_t i) { o[i] = scalar_map_row(d, static_cast<std::size_t>(i)); });
  copy_back(staged);
}

}  // namespace dzz::gpr
