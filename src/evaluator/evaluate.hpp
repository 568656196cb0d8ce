#pragma once
// evaluate(phi): element fits at phase samples, then the mixing pass when mixing is on.
#include <Kokkos_Core.hpp>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "evaluator/batch_evaluator.hpp"
#include "evaluator/detail/chunks.hpp"
#include "evaluator/detail/eval_tile.hpp"
#include "evaluator/detail/mix_pass.hpp"

namespace dzz::evaluator {

inline constexpr const char* evaluate_label = "evaluate";

// Checks the call; returns the output shape (B, P, N).
template <class Space, class T>
PhaseShape plan_evaluate(const BatchEvaluatorT<T, Space>& ev, const ArrayArg<T>& phi) {
  ev.require_coefficients();
  const PhaseShape shape = check_phases(ev.B(), phi, "phi", phi_message);
  ev.require_evaluable();
  require_indexable(std::int64_t{ev.B()} * ev.P() * shape.N, "the result");
  return shape;
}

// Fills `out` (B, P, N), allocated by the caller after plan_evaluate.
template <class Space, class T>
void evaluate(const Space& space, BatchEvaluatorT<T, Space>& ev, const ArrayArg<T>& phi, const PhaseShape& shape,
              std::complex<T>* out) {
  static_assert(std::is_floating_point_v<T>, "evaluate runs on double or float fits");
  const EvalConfig<T> c = ev.config();
  const int N = shape.N, rows = shape.rows;
  auto ph = stage_in(ev.pool(), in_phi_slot, phi.data, rows, N);
  auto staged = stage_out(ev.pool(), out_val_slot, out, c.B, c.P, N);
  const T* phis = ph.data;
  T* o = reinterpret_cast<T*>(staged.view.data);
  // An empty result launches nothing: B·R items of nothing would still be walked.
  const std::int64_t count = saturated_product(std::int64_t{c.B} * c.P, N);
  if (count != 0) {
    for_each_chunk(launch_space(space, tile_work_ns(c, count)), evaluate_label, c.B, N,
                   [=](int b, int s_begin, int s_end) {
                     const T* phi_row = phis + static_cast<std::ptrdiff_t>(rows == 1 ? 0 : b) * N;
                     eval_runs(c, b, phi_row, s_begin, s_end, pair_at(o, b * c.P * N), N, 0);
                   });
    if (c.nblk != 0) launch_mix_pass(space, c, o, N);
  }
  copy_back(staged);
}

// The evaluator classes' instantiations are compiled once, in evaluate.cpp.
extern template void evaluate<ParallelSpace, double>(const ParallelSpace&, BatchEvaluatorT<double, ParallelSpace>&,
                                                     const ArrayArg<double>&, const PhaseShape&, std::complex<double>*);
extern template void evaluate<ParallelSpace, float>(const ParallelSpace&, BatchEvaluatorT<float, ParallelSpace>&,
                                                    const ArrayArg<float>&, const PhaseShape&, std::complex<float>*);

}  // namespace dzz::evaluator
