#pragma once
// np.interp of one abscissa, callable from any kernel body (glue and swsph alike).
//
// The search mirrors NumPy's binary_search_with_guess for a fresh guess: the probes at 1, 2
// and 3, then a bisection of [3, n), narrowed to [3, 9) when the table has 11 points or more
// and x lies below xp[9].  For a non-decreasing xp the probes and the window only change which
// entries are read, never the interval j.  The line is evaluated in slope form from the left
// end, and again from the right end when that gives NaN (an infinite end point).
//
// Two forms, fixed by each caller at compile time:
// - verbatim: NumPy's own arithmetic (a NaN x is returned as it is; product and sum rounded
//   apart), so results are np.interp's bits;
// - fused: no NaN test on x, and the final multiply-add fused into one rounding.
#include <Kokkos_Core.hpp>

#include <cmath>
#include <cstdint>

namespace dzz {

enum class InterpForm { verbatim, fused };

namespace interp_detail {

// The interval index j with xp[j] <= x < xp[j + 1] (NumPy's search, ordered comparisons).
KOKKOS_INLINE_FUNCTION std::int32_t interp_interval(double x, const double* xp, std::int32_t n) {
  std::int32_t lo = 0, hi = n;
  if (n >= 4) {
    if (x < xp[1]) return 0;
    if (x < xp[2]) return 1;
    if (x < xp[3]) return 2;
    lo = 3;
    hi = (n >= 11 && x < xp[9]) ? 9 : n;
  }
  while (lo < hi) {
    const std::int32_t mid = lo + (hi - lo) / 2;
    if (x >= xp[mid])
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo - 1;
}

}  // namespace interp_detail

template <InterpForm Form>
KOKKOS_INLINE_FUNCTION double numpy_interp(double x, const double* xp, const double* fp, std::int32_t n) {
  if constexpr (Form == InterpForm::verbatim) {
    if (std::isnan(x)) return x;
  }
  if (x > xp[n - 1]) return fp[n - 1];
  if (x < xp[0]) return fp[0];

  const std::int32_t j = interp_detail::interp_interval(x, xp, n);
  if (j == -1) return fp[0];
  if (j == n - 1) return fp[n - 1];
  if (x == xp[j]) return fp[j];

  const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
  double r;
  if constexpr (Form == InterpForm::verbatim) {
    const double d = x - xp[j];
    const double p = d * slope;
    r = p + fp[j];
  } else {
    r = std::fma(x - xp[j], slope, fp[j]);
  }
  if (!std::isnan(r)) return r;

  if constexpr (Form == InterpForm::verbatim) {
    const double e = x - xp[j + 1];
    const double p = e * slope;
    r = p + fp[j + 1];
  } else {
    r = std::fma(slope, x - xp[j + 1], fp[j + 1]);
  }
  if (!std::isnan(r)) return r;
  if (fp[j] == fp[j + 1]) return fp[j];
  return r;
}

}  // namespace dzz
