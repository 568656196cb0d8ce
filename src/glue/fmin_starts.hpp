#pragma once
// fmin_starts: per row, the start time tau at which f22 reaches f_min_geo.
//
// "fmin_starts.stencil" contracts the tau and x coefficients of each stencil node's element
// with the node's weights and maps x to f22 = x^1.5 / pi, into two (B, S) scratch slots;
// "fmin_starts.solve" inverts f22 -> tau per row with the fused np.interp, records node 0's
// frequency and flags rows whose f_min lies below the stencil's reach.
#include <Kokkos_Core.hpp>

#include <cstdint>

#include "glue/detail/span_rows.hpp"
#include "glue/detail/stencil.hpp"
#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "module/numpy_interp.hpp"
#include "module/staging.hpp"

namespace dzz::glue {

inline constexpr const char* fmin_stencil_label = "fmin_starts.stencil";
inline constexpr const char* fmin_solve_label = "fmin_starts.solve";

inline constexpr const char* fs_c_tau_slot = "glue.fmin_starts.c_tau";
inline constexpr const char* fs_c_x_slot = "glue.fmin_starts.c_x";
inline constexpr const char* fs_kidx_slot = "glue.fmin_starts.kidx";
inline constexpr const char* fs_v_slot = "glue.fmin_starts.v";
inline constexpr const char* fs_f_min_slot = "glue.fmin_starts.f_min";
inline constexpr const char* fs_taug_slot = "glue.fmin_starts.taug";
inline constexpr const char* fs_f22_slot = "glue.fmin_starts.f22";
inline constexpr const char* fs_starts_slot = "glue.fmin_starts.starts";
inline constexpr const char* fs_first_slot = "glue.fmin_starts.first";

// One-thread cost, from the _serial twin over B = 1024 and 8192 rows, S = 16 and 256 nodes, O = 1
// and 12 orders: a row costs 16-25 ns per stencil node whatever O up to 12 (the x^1.5 dominates),
// its solve included; the solve, one bisection over the S nodes, is taken as 8 ns a step.
inline constexpr double fmin_stencil_node_ns = 20.0;
inline constexpr double fmin_solve_step_ns = 8.0;

struct FminShape {
  std::int64_t B = 0, E = 0, O = 0, S = 0;
};

struct FminArgs {
  ArrayArg<double> C_tau, C_x;
  ArrayArg<int> kidx;
  ArrayArg<double> V, f_min_geo;
};

// Every host check, in order; returns (B, E, O, S).
inline FminShape plan_fmin_starts(const FminArgs& a) {
  const std::int64_t B = extent(a.C_tau, 0), E = extent(a.C_tau, 1), O = extent(a.C_tau, 2);
  const std::int64_t S = extent(a.kidx, 0);
  if (extent(a.C_x, 0) != B || extent(a.C_x, 1) != E || extent(a.C_x, 2) != O)
    throw std::invalid_argument("C_x must match C_tau's shape");
  if (extent(a.V, 0) != S || extent(a.V, 1) != O)
    throw std::invalid_argument("V must be (S, O) matching kidx and C_tau");
  if (extent(a.f_min_geo, 0) != B) throw std::invalid_argument("f_min_geo must be (B,)");
  if (S < 2) throw std::invalid_argument("the phi stencil needs >= 2 nodes");
  // The interpolation indexes a row of S nodes with int.
  require_indexable(S, "kidx");
  require_count(a.C_tau, B * E * O, "C_tau must be (B, E, O)");
  require_count(a.C_x, B * E * O, "C_x must match C_tau's shape");
  require_count(a.kidx, S, "kidx must be (S,)");
  require_count(a.V, S * O, "V must be (S, O) matching kidx and C_tau");
  require_count(a.f_min_geo, B, "f_min_geo must be (B,)");
  for (std::int64_t s = 0; s < S; ++s) {
    const int k = value_at(a.kidx, s);
    if (k < 0 || k >= E) throw std::invalid_argument("kidx entries must lie in [0, E)");
  }
  return {.B = B, .E = E, .O = O, .S = S};
}

// Fills starts, f22_first (B,) and low_flag (B,), allocated by the caller after the plan.
template <class Space>
void fmin_starts(const Space& space, WorkspacePool& pool, const FminShape& s, const FminArgs& a, double* starts,
                 double* f22_first, unsigned char* low_flag) {
  using Index = Kokkos::IndexType<std::int64_t>;
  const std::int64_t B = s.B, E = s.E, O = s.O, S = s.S;
  const auto c_tau = stage_in(pool, fs_c_tau_slot, a.C_tau.data, B, E, O);
  const auto c_x = stage_in(pool, fs_c_x_slot, a.C_x.data, B, E, O);
  const auto kidx = stage_in(pool, fs_kidx_slot, a.kidx.data, S);
  const auto V = stage_in(pool, fs_v_slot, a.V.data, S, O);
  const auto f_min = stage_in(pool, fs_f_min_slot, a.f_min_geo.data, B);
  const auto taug = staged_view(pool.get<double>(fs_taug_slot, B * S), B, S);
  const auto f22 = staged_view(pool.get<double>(fs_f22_slot, B * S), B, S);
  const auto st = stage_out(pool, fs_starts_slot, starts, B);
  const auto f0 = stage_out(pool, fs_first_slot, f22_first, B);
  const auto flag = staged_view(low_flag, B);
  const auto start = st.view, first = f0.view;

  const Space stencil_space = launch_space(space, work_ns(saturated_product(B, S), fmin_stencil_node_ns));
  const Space solve_space =
      launch_space(space, work_ns(saturated_product(B, detail::bisect_steps(S)), fmin_solve_step_ns));

  Kokkos::parallel_for(
      fmin_stencil_label, Kokkos::MDRangePolicy<Space, Kokkos::Rank<2>, Index>(stencil_space, {0, 0}, {B, S}),
      KOKKOS_LAMBDA(std::int64_t b, std::int64_t n) {
        const std::int64_t k = kidx(n);
        const std::int64_t at = (b * E + k) * O;
        const auto sums = detail::stencil_sums(V.data + n * O, c_tau.data + at, c_x.data + at, O);
        taug(b, n) = sums.tau;
        f22(b, n) = detail::f22_of_x(sums.x);
      });
  Kokkos::parallel_for(
      fmin_solve_label, Kokkos::RangePolicy<Space, Index>(solve_space, 0, B), KOKKOS_LAMBDA(std::int64_t b) {
        const double* xp = f22.data + b * S;
        const double* fp = taug.data + b * S;
        first(b) = xp[0];
        flag(b) = detail::below_reach(xp[0], f_min(b)) ? 1 : 0;
        start(b) = numpy_interp<InterpForm::fused>(f_min(b), xp, fp, static_cast<std::int32_t>(S));
      });
  copy_back(st);
  copy_back(f0);
}

}  // namespace dzz::glue
