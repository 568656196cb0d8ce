#pragma once
// evaluate_grad(phi): values and fixed-phase gradients along every uploaded direction.
// Rewind rates and mixing do not apply.
#include "evaluator/detail/grad_tile.hpp"
#include "evaluator/evaluate.hpp"

namespace dzz::evaluator {

inline constexpr const char* evaluate_grad_label = "evaluate_grad";
inline constexpr const char* out_grad_slot = "out_grad";

template <class T, class Space>
void require_gradients(const BatchEvaluatorT<T, Space>& ev) {
  ev.require_coefficients();
  if (ev.D() == 0) throw std::runtime_error("set_gradient_coefficients first");
}

template <class T, class Space>
void require_gradient_outputs(const BatchEvaluatorT<T, Space>& ev, int N) {
  require_indexable(std::int64_t{ev.B()} * ev.P() * N, "the result");
  require_indexable(std::int64_t{ev.B()} * ev.D() * ev.P() * N, "the gradient result");
}

template <class T, class Space>
PhaseShape plan_evaluate_grad(const BatchEvaluatorT<T, Space>& ev, const ArrayArg<T>& phi) {
  require_gradients(ev);
  const PhaseShape shape = check_phases(ev, phi, "phi", "phi must be (N,) or (B, N)");
  ev.require_evaluable();
  require_gradient_outputs(ev, shape.N);
  return shape;
}

// Fills values (B, P, N) and gradients (B, D, P, N), allocated by the caller.
template <class T, class Space>
void evaluate_grad(const Space& space, BatchEvaluatorT<T, Space>& ev, const ArrayArg<T>& phi, const PhaseShape& shape,
                   std::complex<T>* values, std::complex<T>* grads) {
  static_assert(std::is_floating_point_v<T>);
  const EvalConfig<T> c = ev.config();
  const int N = shape.N, rows = shape.rows;
  auto ph = stage_in(ev.pool(), in_phi_slot, phi.data, rows, N);
  auto val = stage_out(ev.pool(), out_val_slot, values, c.B, c.P, N);
  auto grd = stage_out(ev.pool(), out_grad_slot, grads, c.B, c.D, c.P, N);
  const T* phis = ph.data;
  T* v = reinterpret_cast<T*>(val.view.data);
  T* g = reinterpret_cast<T*>(grd.view.data);
  const int mmax = max_abs_m(c, 0);
  for_each_chunk(space, evaluate_grad_label, c.B, N, [=](int b, int s_begin, int s_end) {
    const T* phi_row = phis + static_cast<std::ptrdiff_t>(rows == 1 ? 0 : b) * N;
    walk_runs(c.breaks, c.E, phi_row, s_begin, s_end, grad_lanes, [&](int e, int j0, int n) {
      with_lanes<grad_lanes>(
          n, [&](auto lanes) { eval_grad_tile<decltype(lanes)::value>(c, b, e, phi_row, j0, n, v, g, N, mmax); });
    });
  });
  copy_back(val);
  copy_back(grd);
}

}  // namespace dzz::evaluator
