#pragma once
// Per-node steps of the start-time solve: the stencil contraction and the x -> f22 map.
//
// A contraction adds its rounded products in increasing order from +0.0; when the length is
// odd its last term is one fused multiply-add.  Only the product loop may be vectorised: the
// additions stay one after another, so the bits do not depend on how the products are formed.
#include <Kokkos_Core.hpp>

#include <cmath>
#include <cstdint>
#include <numbers>

namespace dzz::glue::detail {

struct StencilSums {
  double tau, x;
};

// sum over o < O of v[o] * ct[o], and of v[o] * cx[o], each in the rounding order above; the
// two chains are interleaved only so that their additions overlap.
KOKKOS_INLINE_FUNCTION StencilSums stencil_sums(const double* v, const double* ct, const double* cx, std::int64_t O) {
  const std::int64_t even = O - (O & 1);
  double tau = 0.0, x = 0.0;
  for (std::int64_t o = 0; o < even; ++o) {
    const double pt = v[o] * ct[o];
    const double px = v[o] * cx[o];
    tau = tau + pt;
    x = x + px;
  }
  if (O & 1) {
    tau = std::fma(v[even], ct[even], tau);
    x = std::fma(v[even], cx[even], x);
  }
  return {.tau = tau, .x = x};
}

inline constexpr double x_floor = 1e-8;

// f22 = max(x, 1e-8)^1.5 / pi; a NaN x takes the floor.
KOKKOS_INLINE_FUNCTION double f22_of_x(double x) {
  const double xc = x > x_floor ? x : x_floor;
  return std::pow(xc, 1.5) / std::numbers::pi;
}

inline constexpr double low_reach_factor = 1.000000000001;

// Node 0's frequency exceeds f_min by more than a relative 1e-12.
KOKKOS_INLINE_FUNCTION bool below_reach(double f22_first, double f_min) {
  const double limit = f_min * low_reach_factor;
  return f22_first > limit;
}

}  // namespace dzz::glue::detail
