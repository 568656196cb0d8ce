#pragma once
// evaluate_grad(phi): values and fixed-phase gradients along every uploaded direction.
// Rewind rates and mixing do not apply.
#include <Kokkos_Core.hpp>
#include <complex>
#include <cstddef>
#include <type_traits>

#include "evaluator/batch_evaluator.hpp"
#include "evaluator/detail/chunks.hpp"
#include "evaluator/detail/eval_tile.hpp"
#include "evaluator/detail/grad_tile.hpp"

namespace dzz::evaluator {

inline constexpr const char* evaluate_grad_label = "evaluate_grad";

template <class Space, class T>
PhaseShape plan_evaluate_grad(const BatchEvaluatorT<T, Space>& ev, const ArrayArg<T>& phi) {
  ev.require_gradients();
  const PhaseShape shape = check_phases(ev.B(), phi, "phi", phi_message);
  ev.require_evaluable();
  ev.require_gradient_results(shape.N);
  return shape;
}

// Fills values (B, P, N) and gradients (B, D, P, N), allocated by the caller.
template <class Space, class T>
void evaluate_grad(const Space& space, BatchEvaluatorT<T, Space>& ev, const ArrayArg<T>& phi, const PhaseShape& shape,
                   std::complex<T>* values, std::complex<T>* grads) {
  static_assert(std::is_floating_point_v<T>, "evaluate_grad runs on double or float fits");
  const EvalConfig<T> c = ev.config();
  const int N = shape.N, rows = shape.rows;
  auto ph = stage_in(ev.pool(), in_phi_slot, phi.data, rows, N);
  auto val = stage_out(ev.pool(), out_val_slot, values, c.B, c.P, N);
  auto grd = stage_out(ev.pool(), out_grad_slot, grads, c.B, c.D, c.P, N);
  const T* phis = ph.data;
  T* v = reinterpret_cast<T*>(val.view.data);
  T* g = reinterpret_cast<T*>(grd.view.data);
  const int mmax = max_abs_m(c, 0);
  // The value and each direction's gradient cost a tile value each; an empty result launches nothing.
  const std::int64_t count = saturated_product(std::int64_t{c.B} * c.P, N);
  if (count != 0)
    for_each_chunk(launch_space(space, tile_work_ns(c, saturated_product(count, c.D + 1))), evaluate_grad_label, c.B, N,
                   [=](int b, int s_begin, int s_end) {
                     const T* phi_row = phis + static_cast<std::ptrdiff_t>(rows == 1 ? 0 : b) * N;
                     walk_runs(c.breaks, c.E, phi_row, s_begin, s_end, grad_lanes, [&](int e, int j0, int n) {
                       with_lanes<grad_lanes>(n, [&](auto lanes) {
                         eval_grad_tile<decltype(lanes)::value>(c, b, e, phi_row, j0, n, v, g, N, mmax);
                       });
                     });
                   });
  copy_back(val);
  copy_back(grd);
}

// The evaluator classes' instantiations are compiled once, in evaluate_grad.cpp.
extern template void evaluate_grad<ParallelSpace, double>(const ParallelSpace&, BatchEvaluatorT<double, ParallelSpace>&,
                                                          const ArrayArg<double>&, const PhaseShape&,
                                                          std::complex<double>*, std::complex<double>*);
extern template void evaluate_grad<ParallelSpace, float>(const ParallelSpace&, BatchEvaluatorT<float, ParallelSpace>&,
                                                         const ArrayArg<float>&, const PhaseShape&,
                                                         std::complex<float>*, std::complex<float>*);

}  // namespace dzz::evaluator
