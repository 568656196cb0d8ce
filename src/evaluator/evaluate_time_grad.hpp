/*
 * Evaluates time samples in two launches and writes values, fixed-time gradients and phases.
 * plan_evaluate_time_grad runs every check before anything is staged, and evaluate_time_grad must
 * be given its result. The launcher stages the times and all three outputs through the evaluator's
 * pool. The inversion launch writes the phases into the staged phase buffer. The pieces launch
 * then reads that same buffer row by row and fills values and gradients. All three outputs are
 * copied back at the end.
 */
#pragma once
// evaluate_time_grad(t, ...): the phases of time samples by inversion of the time map, then
// the pieces and their fixed-time gradients at them.  Rewind rates and mixing do not apply.
#include <Kokkos_Core.hpp>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "evaluator/batch_evaluator.hpp"
#include "evaluator/detail/chunks.hpp"
#include "evaluator/detail/eval_tile.hpp"
#include "evaluator/detail/grad_tile.hpp"
#include "evaluator/detail/tau_inversion.hpp"

namespace dzz::evaluator {

inline constexpr const char* evaluate_time_grad_label = "evaluate_time_grad";
inline constexpr const char* evaluate_time_grad_pieces_label = "evaluate_time_grad_pieces";

// Carries the checked sample shape plus tau_piece and warm_start. It has no out_lo, so every piece
// is always written.
struct TimeGradPlan {
  PhaseShape shape;
  int tau_piece = 0, warm_start = 0;
};

template <class Space, class T>
TimeGradPlan plan_evaluate_time_grad(const BatchEvaluatorT<T, Space>& ev, const ArrayArg<T>& t, int tau_piece,
                                     int warm_start) {
  // Checks run in the order callers see them: evaluator state first, then the shape of t, then
  // whether the result sizes fit.
  ev.require_gradients();
  ev.require_tau_piece(tau_piece);
  const PhaseShape shape = check_phases(ev.B(), t, "t", t_message);
  ev.require_evaluable();
  ev.require_gradient_results(shape.N);
  // The phase buffer holds B·N entries and must be indexable on its own, apart from the gradient
  // results.
  require_indexable(std::int64_t{ev.B()} * shape.N, "the phases");
  return {.shape = shape, .tau_piece = tau_piece, .warm_start = warm_start};
}

// Fills values (B, P, N), fixed-time gradients (B, D, P, N) and phases (B, N).
template <class Space, class T>
void evaluate_time_grad(const Space& space, BatchEvaluatorT<T, Space>& ev, const ArrayArg<T>& t,
                        const TimeGradPlan& plan, std::complex<T>* values, std::complex<T>* grads, T* phases) {
  static_assert(std::is_floating_point_v<T>, "evaluate_time_grad runs on double or float fits");
  const EvalConfig<T> c = ev.config();
  const int N = plan.shape.N, rows = plan.shape.rows, tau_piece = plan.tau_piece;
  auto times = stage_in(ev.pool(), in_t_slot, t.data, rows, N);
  auto val = stage_out(ev.pool(), out_val_slot, values, c.B, c.P, N);
  auto grd = stage_out(ev.pool(), out_grad_slot, grads, c.B, c.D, c.P, N);
  // The phases are not optional here, because the pieces launch reads them back from this buffer.
  auto phi_out = stage_out(ev.pool(), out_phi_slot, phases, c.B, N);
  const T* phi = phi_out.view.data;
  T* v = reinterpret_cast<T*>(val.view.data);
  T* g = reinterpret_cast<T*>(grd.view.data);

  // P >= 1 (tau_piece is one of the pieces), so both launches have work exactly when B·N > 0.
  const std::int64_t samples = std::int64_t{c.B} * N;
  if (samples != 0) {
    // The inversion comes first, since its phases are what the tiles evaluate at.
    launch_inversion(space, evaluate_time_grad_label, c, tau_piece, plan.warm_start, times.data, rows, N,
                     phi_out.view.data, ev.counter());
    // Computed once for the whole launch and passed unchanged to every tile.
    const int mmax = max_abs_m(c, 0);
    // Each sample costs P pieces times (value plus D gradients). For example, B·N = 200, P = 3 and
    // D = 4 give 3000 units, and saturation keeps huge sizes from overflowing.
    const std::int64_t work = tile_work_ns(c, saturated_product(saturated_product(samples, c.P), c.D + 1));
    for_each_chunk(launch_space(space, work), evaluate_time_grad_pieces_label, c.B, N,
                   [=](int b, int s_begin, int s_end) {
                     const T* phi_row = phi + static_cast<std::ptrdiff_t>(b) * N;
                     // Splits this chunk of row b at the element breaks into runs (e, j0, n) that
                     // each lie in one element.
                     walk_runs(c.breaks, c.E, phi_row, s_begin, s_end, grad_lanes, [&](int e, int j0, int n) {
                       // Turns the run length into a compile-time lane count, so the tile is
                       // instantiated per width.
                       with_lanes<grad_lanes>(n, [&](auto lanes) {
                         eval_time_grad_tile<decltype(lanes)::value>(c, b, tau_piece, e, phi_row, j0, n, v, g, N, mmax);
                       });
                     });
                   });
  }
  // The copies run even with no samples, so empty outputs take the same path.
  copy_back(val);
  copy_back(grd);
  copy_back(phi_out);
}

// The evaluator classes' instantiations are compiled once, in evaluate_time_grad.cpp.
extern template void evaluate_time_grad<ParallelSpace, double>(const ParallelSpace&,
                                                               BatchEvaluatorT<double, ParallelSpace>&,
                                                               const ArrayArg<double>&, const TimeGradPlan&,
                                                               std::complex<double>*, std::complex<double>*, double*);
extern template void evaluate_time_grad<ParallelSpace, float>(const ParallelSpace&,
                                                              BatchEvaluatorT<float, ParallelSpace>&,
                                                              const ArrayArg<float>&, const TimeGradPlan&,
                                                              std::complex<float>*, std::complex<float>*, float*);

}  // namespace dzz::evaluator
