#pragma once
// Which grid columns a packed row lands on in the row scatter.
#include <Kokkos_Core.hpp>

#include <cstdint>

namespace dzz::glue::detail {

// The grid columns [lo, hi) that a row with window [n0, n1) receives: n0 + j for every
// j < min(n1 - n0, J) with 0 <= n0 + j < N.  Empty (lo = hi) when nothing is placed.
struct PlacedRun {
  std::int64_t lo, hi;
};

KOKKOS_INLINE_FUNCTION PlacedRun placed_run(std::int64_t n0, std::int64_t n1, std::int64_t J, std::int64_t N) {
  const std::int64_t width = n1 - n0 < J ? n1 - n0 : J;
  const std::int64_t lo = n0 > 0 ? n0 : 0;
  std::int64_t hi = n0 + width < N ? n0 + width : N;
  if (hi < lo) hi = lo;
  return {.lo = lo, .hi = hi};
}

}  // namespace dzz::glue::detail
