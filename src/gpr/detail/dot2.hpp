#pragma once
// Dot2: a dot product carried in twice the working precision, in a fixed order.
//
// Each term x*y is split exactly into its rounded product p and the product's rounding error
// e = fma(x, y, -p) (TwoProduct); the running sum s + p is split exactly into t and its
// rounding error by Knuth's TwoSum, evaluated as written:
//     t = s + p,  z = t - s,  err = (s - (t - z)) + (p - z).
// The errors accumulate in comp, and the result is comp + s.  Starting from s = comp = 0 folds
// the first term into the loop.  Every step is rounded by itself and nothing is reassociated or
// split, so the value depends only on the inputs and their order, never on the thread.
#include <Kokkos_Core.hpp>
#include <cmath>

namespace dzz::gpr {

struct Dot2 {
  double s = 0.0;
  double comp = 0.0;

  KOKKOS_INLINE_FUNCTION void add(double x, double y) {
    const double p = x * y;
    const double e = std::fma(x, y, -p);
    const double t = s + p;
    const double z = t - s;
    const double err = (s - (t - z)) + (p - z);
    comp = comp + (err + e);
    s = t;
  }

  // 0.0 for an empty sum.
  KOKKOS_INLINE_FUNCTION double result() const { return comp + s; }
};

}  // namespace dzz::gpr
