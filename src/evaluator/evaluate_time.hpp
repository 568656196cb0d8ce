#pragma once
// evaluate_time(t, ...) and evaluate_time_grad(t, ...): the phases of time samples by
// inversion of the time map, then the pieces (and their fixed-time gradients) at them.
#include <limits>

#include "evaluator/detail/grad_tile.hpp"
#include "evaluator/detail/tau_inversion.hpp"
#include "evaluator/evaluate.hpp"
#include "evaluator/evaluate_grad.hpp"

namespace dzz::evaluator {

inline constexpr const char* evaluate_time_label = "evaluate_time";
inline constexpr const char* evaluate_time_pieces_label = "evaluate_time_pieces";
inline constexpr const char* evaluate_time_grad_label = "evaluate_time_grad";
inline constexpr const char* evaluate_time_grad_pieces_label = "evaluate_time_grad_pieces";
inline constexpr const char* in_t_slot = "in_t";
inline constexpr const char* out_phi_slot = "out_phi";

template <class T, class Space>
void check_tau_piece(const BatchEvaluatorT<T, Space>& ev, int tau_piece) {
  if (tau_piece < 0 || tau_piece >= ev.P()) throw std::invalid_argument("tau_piece out of range");
}

// Inverts every row's times into `phi` (B, N): whole 256-sample chunks per work item, so
// chunk borders sit at the same samples whatever the thread count.
template <class Space, class T>
void launch_inversion(const Space& space, const char* label, const EvalConfig<T>& c, int tau_piece, int warm_start,
                      const T* times, int rows, int N, T* phi,
                      const Kokkos::View<std::int64_t, Kokkos::HostSpace>& counter) {
  const int R = row_chunk_count(N, c.B);
  const int chunks = std::max(1, (N + tau_chunk - 1) / tau_chunk);
  const int K = (chunks + R - 1) / R;
  const T eps = std::numeric_limits<T>::epsilon();
  std::int64_t* count = counter.data();
  Kokkos::parallel_for(
      label, Kokkos::RangePolicy<Space>(space, 0, c.B * R), KOKKOS_LAMBDA(int i) {
        const int b = i / R, q = i % R;
        const T* t_row = times + static_cast<std::ptrdiff_t>(rows == 1 ? 0 : b) * N;
        T* phi_row = phi + static_cast<std::ptrdiff_t>(b) * N;
        const int c_end = std::min(q * K + K, chunks);
        for (int ch = q * K; ch < c_end; ++ch) {
          const int k0 = ch * tau_chunk, k1 = std::min(k0 + tau_chunk, N);
          if (k0 >= k1) continue;
          if (warm_start == 0) {
            const int failed = invert_tau_chunk(c, b, tau_piece, eps, t_row, k0, k1, phi_row);
            if (failed != 0) Kokkos::atomic_add(count, std::int64_t{failed});
          } else {
            invert_tau_chunk_warm(c, b, tau_piece, eps, t_row, k0, k1, phi_row, warm_start, count);
          }
        }
      });
}

struct TimePlan {
  PhaseShape shape;
  int tau_piece = 0, out_lo = 0, warm_start = 0;
};

template <class T, class Space>
TimePlan plan_evaluate_time(const BatchEvaluatorT<T, Space>& ev, const ArrayArg<T>& t, int tau_piece, int out_lo,
                            int warm_start) {
  ev.require_coefficients();
  check_tau_piece(ev, tau_piece);
  if (out_lo < 0 || out_lo > ev.P()) throw std::invalid_argument("out_lo out of range");
  if (out_lo != 0 && ev.mixing())
    throw std::invalid_argument(
        "out_lo != 0 is not supported with SWSpH mixing uploaded (set_mixing): mixing blocks index absolute "
        "pieces");
  TimePlan plan;
  plan.shape = check_phases(ev, t, "t", "t must be (N,) or (B, N)");
  ev.require_evaluable();
  require_indexable(std::int64_t{ev.B()} * ev.P() * plan.shape.N, "the result");
  require_indexable(std::int64_t{ev.B()} * plan.shape.N, "the phases");
  plan.tau_piece = tau_piece;
  plan.out_lo = out_lo;
  plan.warm_start = warm_start;
  return plan;
}

// Fills values (B, P - out_lo, N) and, when `phases` is not null, the phases (B, N).
template <class T, class Space>
void evaluate_time(const Space& space, BatchEvaluatorT<T, Space>& ev, const ArrayArg<T>& t, const TimePlan& plan,
                   std::complex<T>* values, T* phases) {
  static_assert(std::is_floating_point_v<T>);
  const EvalConfig<T> c = ev.config();
  const int N = plan.shape.N, rows = plan.shape.rows, out_lo = plan.out_lo;
  const int P_out = c.P - out_lo;
  auto times = stage_in(ev.pool(), in_t_slot, t.data, rows, N);
  auto val = stage_out(ev.pool(), out_val_slot, values, c.B, P_out, N);
  StagedOut<T, 2> phi_out;
  if (phases != nullptr)
    phi_out = stage_out(ev.pool(), out_phi_slot, phases, c.B, N);
  else
    phi_out.view.data = ev.pool().template get<T>(out_phi_slot, static_cast<std::uint64_t>(c.B) * N);
  T* phi = phi_out.view.data;
  T* v = reinterpret_cast<T*>(val.view.data);

  launch_inversion(space, evaluate_time_label, c, plan.tau_piece, plan.warm_start, times.data, rows, N, phi,
                   ev.counter());
  for_each_chunk(space, evaluate_time_pieces_label, c.B, N, [=](int b, int s_begin, int s_end) {
    eval_runs(c, b, phi + static_cast<std::ptrdiff_t>(b) * N, s_begin, s_end, pair_at(v, b * P_out * N), N, out_lo);
  });
  if (c.nblk != 0) launch_mix_pass(space, c, v, N);
  copy_back(val);
  if (phases != nullptr) copy_back(phi_out);
}

template <class T, class Space>
TimePlan plan_evaluate_time_grad(const BatchEvaluatorT<T, Space>& ev, const ArrayArg<T>& t, int tau_piece,
                                 int warm_start) {
  require_gradients(ev);
  check_tau_piece(ev, tau_piece);
  TimePlan plan;
  plan.shape = check_phases(ev, t, "t", "t must be (N,) or (B, N)");
  ev.require_evaluable();
  require_gradient_outputs(ev, plan.shape.N);
  require_indexable(std::int64_t{ev.B()} * plan.shape.N, "the phases");
  plan.tau_piece = tau_piece;
  plan.warm_start = warm_start;
  return plan;
}

// Fills values (B, P, N), fixed-time gradients (B, D, P, N) and phases (B, N).
template <class T, class Space>
void evaluate_time_grad(const Space& space, BatchEvaluatorT<T, Space>& ev, const ArrayArg<T>& t, const TimePlan& plan,
                        std::complex<T>* values, std::complex<T>* grads, T* phases) {
  static_assert(std::is_floating_point_v<T>);
  const EvalConfig<T> c = ev.config();
  const int N = plan.shape.N, rows = plan.shape.rows, tau_piece = plan.tau_piece;
  auto times = stage_in(ev.pool(), in_t_slot, t.data, rows, N);
  auto val = stage_out(ev.pool(), out_val_slot, values, c.B, c.P, N);
  auto grd = stage_out(ev.pool(), out_grad_slot, grads, c.B, c.D, c.P, N);
  auto phi_out = stage_out(ev.pool(), out_phi_slot, phases, c.B, N);
  const T* phi = phi_out.view.data;
  T* v = reinterpret_cast<T*>(val.view.data);
  T* g = reinterpret_cast<T*>(grd.view.data);

  launch_inversion(space, evaluate_time_grad_label, c, tau_piece, plan.warm_start, times.data, rows, N,
                   phi_out.view.data, ev.counter());
  const int mmax = max_abs_m(c, 0);
  for_each_chunk(space, evaluate_time_grad_pieces_label, c.B, N, [=](int b, int s_begin, int s_end) {
    const T* phi_row = phi + static_cast<std::ptrdiff_t>(b) * N;
    walk_runs(c.breaks, c.E, phi_row, s_begin, s_end, grad_lanes, [&](int e, int j0, int n) {
      with_lanes<grad_lanes>(n, [&](auto lanes) {
        eval_time_grad_tile<decltype(lanes)::value>(c, b, tau_piece, e, phi_row, j0, n, v, g, N, mmax);
      });
    });
  });
  copy_back(val);
  copy_back(grd);
  copy_back(phi_out);
}

}  // namespace dzz::evaluator
