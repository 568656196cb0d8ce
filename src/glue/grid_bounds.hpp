#pragma once
// grid_bounds: the earliest start and latest end time over a batch, and the first rows that
// leave [t_first, t_last] by more than 1e-12.  One loop on the calling thread: the result is
// a handful of scalars that the caller needs at once, so no kernel is launched.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "module/array_arg.hpp"
#include "module/staging.hpp"

namespace dzz::glue {

inline constexpr const char* gb_tau_start_slot = "glue.grid_bounds.tau_start";
inline constexpr const char* gb_msec_slot = "glue.grid_bounds.msec";
inline constexpr const char* gb_tc_slot = "glue.grid_bounds.tc";

struct GridBoundsArgs {
  ArrayArg<double> tau_start, msec, tc;
  double mr_hi, t_first, t_last;
  bool check;
};

struct GridBounds {
  double t_lo_min, t_hi_max;
  std::int64_t bad_lo, bad_hi;
};

inline constexpr double window_slack = 1e-12;

// Every host check, in order; returns B.
inline std::int64_t plan_grid_bounds(const GridBoundsArgs& a) {
  const std::int64_t B = extent(a.tau_start, 0);
  if (extent(a.msec, 0) != B) throw std::invalid_argument("tau_start/msec/tc must share (B,)");
  if (extent(a.tc, 0) != B) throw std::invalid_argument("tau_start/msec/tc must share (B,)");
  require_count(a.tau_start, B, "tau_start/msec/tc must share (B,)");
  require_count(a.msec, B, "tau_start/msec/tc must share (B,)");
  require_count(a.tc, B, "tau_start/msec/tc must share (B,)");
  return B;
}

inline GridBounds grid_bounds(WorkspacePool& pool, std::int64_t B, const GridBoundsArgs& a) {
  const auto tau_start = stage_in(pool, gb_tau_start_slot, a.tau_start.data, B);
  const auto msec = stage_in(pool, gb_msec_slot, a.msec.data, B);
  const auto tc = stage_in(pool, gb_tc_slot, a.tc.data, B);
  GridBounds r{.t_lo_min = std::numeric_limits<double>::infinity(),
               .t_hi_max = -std::numeric_limits<double>::infinity(),
               .bad_lo = -1,
               .bad_hi = -1};
  if (B <= 0) return r;
  const double lo_thr = a.t_first - window_slack;
  const double hi_thr = window_slack + a.t_last;
  std::int64_t bad_lo = B, bad_hi = B;
  for (std::int64_t b = 0; b < B; ++b) {
    const double t_lo = std::fma(msec(b), tau_start(b), tc(b));
    const double t_hi = std::fma(msec(b), a.mr_hi, tc(b));
    if (t_lo < r.t_lo_min) r.t_lo_min = t_lo;
    if (t_hi > r.t_hi_max) r.t_hi_max = t_hi;
    if (a.check) {
      if (lo_thr > t_lo && b < bad_lo) bad_lo = b;
      if (t_hi > hi_thr && b < bad_hi) bad_hi = b;
    }
  }
  if (a.check) {
    r.bad_lo = bad_lo == B ? -1 : bad_lo;
    r.bad_hi = bad_hi == B ? -1 : bad_hi;
  }
  return r;
}

}  // namespace dzz::glue
