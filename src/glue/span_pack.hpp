#pragma once
// span_pack: the in-span packing plan of a batch's time grids.
//
// Three kernels with two reductions on the calling thread between them: the row windows
// (n0, n1), then J = the widest window; the packed grid and its clip, then i0 = the first
// packed column at or after the blend start over all rows; then the merger-ringdown tail.
// The two reductions size the next results, so the binding allocates between the steps.  The
// gather and tail kernels cut each row into runs of columns with the frame's chunk plan, so a few
// rows still spread over the team; each run owns its columns.
#include <Kokkos_Core.hpp>

#include <algorithm>
#include <cstdint>

#include "glue/detail/span_rows.hpp"
#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "module/staging.hpp"

namespace dzz::glue {

inline constexpr const char* span_bounds_label = "span_pack.bounds";
inline constexpr const char* span_gather_label = "span_pack.gather";
inline constexpr const char* span_tail_label = "span_pack.tail";

inline constexpr const char* sp_t_geo_slot = "glue.span_pack.t_geo";
inline constexpr const char* sp_tau0_slot = "glue.span_pack.tau0";
inline constexpr const char* sp_n0_slot = "glue.span_pack.n0";
inline constexpr const char* sp_n1_slot = "glue.span_pack.n1";
inline constexpr const char* sp_pack_slot = "glue.span_pack.pack";
inline constexpr const char* sp_eval_slot = "glue.span_pack.eval";
inline constexpr const char* sp_tail_slot = "glue.span_pack.tail";

// One-thread cost, from the _serial twin: a row's bounds cost 55 ns at N = 64 and 250 ns at
// N = 4096 (B = 8192 rows; two bisections, the longer rows missing the cache), so 6 ns per
// bisection step; the chain's calls (B = 4 to 256 rows of 2408 samples, every column in the tail)
// cost 0.8-1.5 ns per packed column for the gather and the tail together, split 1 : 0.5.
inline constexpr double span_bounds_step_ns = 6.0;
inline constexpr double span_gather_column_ns = 1.0;
inline constexpr double span_tail_column_ns = 0.5;

// Runs of the gather's and the tail's chunk plans: about four per thread in all, none shorter than
// 512 columns (a run costs its fetch and window arithmetic beside 0.25-0.5 us of columns).
inline constexpr std::int64_t span_runs_per_thread = 4;
inline constexpr std::int64_t span_min_run_columns = 512;

struct SpanPackShape {
  std::int64_t B = 0, N = 0;
};

struct SpanPackBounds {
  double mr_lo, mr_hi, b0, tol;
};

// Every host check, in order; returns (B, N).
inline SpanPackShape plan_span_pack(const ArrayArg<double>& t_geo, const ArrayArg<double>& tau0) {
  const std::int64_t B = extent(t_geo, 0), N = extent(t_geo, 1);
  if (extent(tau0, 0) != B) throw std::invalid_argument("tau0 must be (B,)");
  if (B <= 0 || N <= 0) throw std::invalid_argument("t_geo must be non-empty");
  // n1 reaches N + 1, and n1 is int32.
  if (N >= index_limit - 1) throw std::invalid_argument("t_geo is too large");
  require_count(tau0, B, "tau0 must be (B,)");
  require_count(t_geo, B * N, "t_geo must be non-empty");
  return {.B = B, .N = N};
}

template <class Space>
class SpanPack {
 public:
  using Index = Kokkos::IndexType<std::int64_t>;
  using Rows = Kokkos::RangePolicy<Space, Index>;

  // Stages the inputs.
  SpanPack(const Space& space, WorkspacePool& pool, const SpanPackShape& shape, const double* t_geo, const double* tau0,
           const SpanPackBounds& bounds)
      : space_(space), pool_(pool), B_(shape.B), N_(shape.N), bounds_(bounds) {
    t_geo_ = stage_in(pool_, sp_t_geo_slot, t_geo, B_, N_);
    tau0_ = stage_in(pool_, sp_tau0_slot, tau0, B_);
  }

  // "span_pack.bounds" into n0 and n1 (B,); returns J.
  std::int64_t bounds(int* n0, int* n1) {
    n0_ = stage_out(pool_, sp_n0_slot, n0, B_);
    n1_ = stage_out(pool_, sp_n1_slot, n1, B_);
    const auto t = t_geo_;
    const auto tau0 = tau0_;
    const auto w0 = n0_.view, w1 = n1_.view;
    const std::int64_t N = N_;
    const double mr_hi = bounds_.mr_hi, tol = bounds_.tol;
    Kokkos::parallel_for(
        span_bounds_label,
        Rows(launch_space(space_, work_ns(saturated_product(B_, 2 * detail::bisect_steps(N_)), span_bounds_step_ns)), 0,
             B_),
        KOKKOS_LAMBDA(std::int64_t b) {
          const auto w = detail::row_window([&](std::int64_t i) { return t(b, i); }, N, tau0(b), mr_hi, tol);
          w0(b) = static_cast<int>(w.n0);
          w1(b) = static_cast<int>(w.n1);
        });
    J_ = 0;
    for (std::int64_t b = 0; b < B_; ++b) J_ = std::max<std::int64_t>(J_, std::int64_t{w1(b)} - w0(b));
    return J_;
  }

  // "span_pack.gather" into tg_pack and t_eval (B, J); returns i0.
  std::int64_t gather(double* tg_pack, double* t_eval) {
    pack_ = stage_out(pool_, sp_pack_slot, tg_pack, B_, J_);
    eval_ = stage_out(pool_, sp_eval_slot, t_eval, B_, J_);
    const auto t = t_geo_;
    const auto tau0 = tau0_;
    const auto w0 = n0_.view, w1 = n1_.view;
    const auto pk = pack_.view, ev = eval_.view;
    const std::int64_t N = N_, J = J_;
    const double mr_hi = bounds_.mr_hi;
    const Space gather_space = launch_space(space_, work_ns(saturated_product(B_, J), span_gather_column_ns));
    const ChunkPlan runs(gather_space, B_, J, span_min_run_columns, span_runs_per_thread);
    Kokkos::parallel_for(
        span_gather_label, runs.policy(gather_space), KOKKOS_LAMBDA(std::int64_t i) {
          const auto item = runs.item(i);
          const std::int64_t b = item.row;
          const double lo = tau0(b);
          detail::gather_columns(
              t.data + b * N, N, w0(b), w1(b), item.begin, item.end,
              [=](double x) { return detail::clip(x, lo, mr_hi); }, pk.data + b * J, ev.data + b * J);
        });
    i0_ = J_;
    const double b0 = bounds_.b0;
    for (std::int64_t b = 0; b < B_; ++b)
      i0_ = std::min(i0_, detail::bisect(J_, [&](std::int64_t j) { return ev(b, j) < b0; }));
    return i0_;
  }

  // "span_pack.tail" into tail (B, J - i0), launched only when it has columns.
  void tail(double* tail) {
    tail_ = stage_out(pool_, sp_tail_slot, tail, B_, J_ - i0_);
    if (J_ - i0_ <= 0) return;
    const auto ev = eval_.view, tl = tail_.view;
    const std::int64_t J = J_, i0 = i0_, width = J_ - i0_;
    const double mr_lo = bounds_.mr_lo, mr_hi = bounds_.mr_hi;
    const Space tail_space = launch_space(space_, work_ns(saturated_product(B_, width), span_tail_column_ns));
    const ChunkPlan runs(tail_space, B_, width, span_min_run_columns, span_runs_per_thread);
    Kokkos::parallel_for(
        span_tail_label, runs.policy(tail_space), KOKKOS_LAMBDA(std::int64_t i) {
          const auto item = runs.item(i);
          const double* src = ev.data + item.row * J + i0;
          double* dst = tl.data + item.row * width;
          for (std::int64_t j = item.begin; j < item.end; ++j) dst[j] = detail::clip(src[j], mr_lo, mr_hi);
        });
  }

  // Outputs written in pool slots go to their arrays, in result order.
  void copy_back() const {
    dzz::copy_back(pack_);
    dzz::copy_back(eval_);
    dzz::copy_back(tail_);
    dzz::copy_back(n0_);
    dzz::copy_back(n1_);
  }

 private:
  Space space_;
  WorkspacePool& pool_;
  std::int64_t B_, N_, J_ = 0, i0_ = 0;
  SpanPackBounds bounds_;
  StagedView<const double, 2> t_geo_;
  StagedView<const double, 1> tau0_;
  StagedOut<int, 1> n0_, n1_;
  StagedOut<double, 2> pack_, eval_, tail_;
};

}  // namespace dzz::glue
