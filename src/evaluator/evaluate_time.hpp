#pragma once
// evaluate_time(t, ...): the phases of time samples by inversion of the time map, then the
// pieces at them, then the mixing pass when mixing is on.
#include <Kokkos_Core.hpp>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "evaluator/batch_evaluator.hpp"
#include "evaluator/detail/chunks.hpp"
#include "evaluator/detail/eval_tile.hpp"
#include "evaluator/detail/mix_pass.hpp"
#include "evaluator/detail/tau_inversion.hpp"

namespace dzz::evaluator {

inline constexpr const char* evaluate_time_label = "evaluate_time";
inline constexpr const char* evaluate_time_pieces_label = "evaluate_time_pieces";

struct TimePlan {
  PhaseShape shape;
  int tau_piece = 0, out_lo = 0, warm_start = 0;
};

template <class Space, class T>
TimePlan plan_evaluate_time(const BatchEvaluatorT<T, Space>& ev, const ArrayArg<T>& t, int tau_piece, int out_lo,
                            int warm_start) {
  ev.require_coefficients();
  ev.require_tau_piece(tau_piece);
  if (out_lo < 0 || out_lo > ev.P()) throw std::invalid_argument("out_lo out of range");
  if (out_lo != 0 && ev.mixing())
    throw std::invalid_argument(
        "out_lo != 0 is not supported with SWSpH mixing uploaded (set_mixing): mixing blocks index absolute "
        "pieces");
  const PhaseShape shape = check_phases(ev.B(), t, "t", t_message);
  ev.require_evaluable();
  require_indexable(std::int64_t{ev.B()} * ev.P() * shape.N, "the result");
  require_indexable(std::int64_t{ev.B()} * shape.N, "the phases");
  return {.shape = shape, .tau_piece = tau_piece, .out_lo = out_lo, .warm_start = warm_start};
}

// Fills values (B, P - out_lo, N) and, when `phases` is not null, the phases (B, N).
template <class Space, class T>
void evaluate_time(const Space& space, BatchEvaluatorT<T, Space>& ev, const ArrayArg<T>& t, const TimePlan& plan,
                   std::complex<T>* values, T* phases) {
  static_assert(std::is_floating_point_v<T>, "evaluate_time runs on double or float fits");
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

  // Each launch runs only when it has samples to write: the phases (and the counter) even when
  // no piece is asked for, the pieces when the values are not empty.
  if (std::int64_t{c.B} * N != 0)
    launch_inversion(space, evaluate_time_label, c, plan.tau_piece, plan.warm_start, times.data, rows, N, phi,
                     ev.counter());
  const std::int64_t count = saturated_product(std::int64_t{c.B} * P_out, N);
  if (count != 0) {
    for_each_chunk(launch_space(space, tile_work_ns(c, count)), evaluate_time_pieces_label, c.B, N,
                   [=](int b, int s_begin, int s_end) {
                     eval_runs(c, b, phi + static_cast<std::ptrdiff_t>(b) * N, s_begin, s_end,
                               pair_at(v, b * P_out * N), N, out_lo);
                   });
    if (c.nblk != 0) launch_mix_pass(space, c, v, N);
  }
  copy_back(val);
  if (phases != nullptr) copy_back(phi_out);
}

// The evaluator classes' instantiations are compiled once, in evaluate_time.cpp.
extern template void evaluate_time<ParallelSpace, double>(const ParallelSpace&, BatchEvaluatorT<double, ParallelSpace>&,
                                                          const ArrayArg<double>&, const TimePlan&,
                                                          std::complex<double>*, double*);
extern template void evaluate_time<ParallelSpace, float>(const ParallelSpace&, BatchEvaluatorT<float, ParallelSpace>&,
                                                         const ArrayArg<float>&, const TimePlan&, std::complex<float>*,
                                                         float*);

}  // namespace dzz::evaluator
