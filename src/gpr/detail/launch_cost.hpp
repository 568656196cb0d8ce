#pragma once
// The estimated one-thread time of a GPR launch, which launch_space weighs against the team's
// wake-up: a count of items (a saturated product of extents) times the measured cost of one.
#include <climits>
#include <cstdint>

namespace dzz::gpr::detail {

// items x ns_per_item in nanoseconds, saturated at INT64_MAX: never wraps, whatever the extents.
constexpr std::int64_t work_ns(std::int64_t items, double ns_per_item) {
  const double t = static_cast<double>(items) * ns_per_item;
  return t >= 9.0e18 ? INT64_MAX : static_cast<std::int64_t>(t);
}

// a + b for non-negative estimates, saturated at INT64_MAX.
constexpr std::int64_t saturated_sum(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? INT64_MAX : r;
}

}  // namespace dzz::gpr::detail
