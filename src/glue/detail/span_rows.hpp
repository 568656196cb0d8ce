#pragma once
// Per-row and per-sample steps of the span packing plan.
//
// Every comparison is ordered, so a NaN on either side makes it false; the clips below are
// written as the two comparisons they are, in their order, so a NaN sample becomes the lower
// bound and a NaN upper bound wins over everything.
#include <Kokkos_Core.hpp>

#include <cstdint>

namespace dzz::glue::detail {

// The first index in [0, n) where `below(mid)` stops holding, by bisection from [0, n):
// for a test that holds on a prefix, the length of that prefix.
template <class Below>
KOKKOS_INLINE_FUNCTION std::int64_t bisect(std::int64_t n, const Below& below) {
  std::int64_t lo = 0, hi = n;
  while (lo < hi) {
    const std::int64_t mid = lo + ((hi - lo) >> 1);
    if (below(mid))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The steps bisect takes at most over n items (one more than the halvings): for work estimates.
constexpr std::int64_t bisect_steps(std::int64_t n) {
  std::int64_t steps = 1;
  for (; n > 1; n = (n + 1) / 2) ++steps;
  return steps;
}

struct RowWindow {
  std::int64_t n0, n1;
};

// Row window of an N-sample row: n0 the first sample not below tau0 - tol, u the first above
// mr_hi + tol (a NaN sample counts as inside); an empty window still keeps one column.
template <class Row>
KOKKOS_INLINE_FUNCTION RowWindow row_window(const Row& t, std::int64_t N, double tau0, double mr_hi, double tol) {
  const double start = tau0 - tol;
  const double end = mr_hi + tol;
  const std::int64_t n0 = bisect(N, [&](std::int64_t i) { return t(i) < start; });
  const std::int64_t u = bisect(N, [&](std::int64_t i) { return !(t(i) > end); });
  return {.n0 = n0, .n1 = n0 < u ? u : n0 + 1};
}

// Packed columns [c0, c1) of a row with window [n0, n1): its samples from n0 on, then its last
// sample, t[n1 - 1] (t[N - 1] when the window runs to the end), repeated; t_eval is each
// packed time clipped to [tau0, mr_hi].
template <class Clip>
KOKKOS_INLINE_FUNCTION void gather_columns(const double* t, std::int64_t N, std::int64_t n0, std::int64_t n1,
                                           std::int64_t c0, std::int64_t c1, const Clip& clip_eval, double* pack,
                                           double* eval) {
  const std::int64_t last = n1 < N ? n1 - 1 : N - 1;
  const std::int64_t distinct = last - n0 + 1 > 0 ? last - n0 + 1 : 0;  // columns before the repeats
  const std::int64_t split = c1 < distinct ? c1 : distinct;
  for (std::int64_t j = c0; j < split; ++j) {
    const double x = t[n0 + j];
    pack[j] = x;
    eval[j] = clip_eval(x);
  }
  const double x = t[last];
  const double v = clip_eval(x);
  for (std::int64_t j = split > c0 ? split : c0; j < c1; ++j) {
    pack[j] = x;
    eval[j] = v;
  }
}

// x clipped to [lo, hi]: max by `x > lo`, then min by `v < hi`.
KOKKOS_INLINE_FUNCTION double clip(double x, double lo, double hi) {
  const double v = x > lo ? x : lo;
  return v < hi ? v : hi;
}

}  // namespace dzz::glue::detail
