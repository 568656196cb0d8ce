#pragma once
// evaluate(phi): element fits at phase samples, then the mixing pass when mixing is on.
#include <Kokkos_Core.hpp>

#include <algorithm>

#include "evaluator/batch_evaluator.hpp"
#include "evaluator/detail/eval_tile.hpp"

namespace dzz::evaluator {

inline constexpr const char* evaluate_label = "evaluate";
inline constexpr const char* mixing_label = "swsph_mixing";
inline constexpr const char* in_phi_slot = "in_phi";
inline constexpr const char* out_val_slot = "out_val";

// Chunks per batch row: at most one per 256 samples, about four work items per thread.
inline int row_chunk_count(int N, int B) {
  std::int64_t T = Kokkos::OpenMP().concurrency();
  if (T < 1) T = 1;
  const std::int64_t Q = std::max<std::int64_t>(1, (std::int64_t{N} + 255) / 256);
  const std::int64_t I = std::max<std::int64_t>(1, (std::int64_t{B} + 4 * T - 1) / B);
  return static_cast<int>(std::min(Q, I));
}

// The phase grid of one call: shared by all rows (rows = 1) or one per row.
struct PhaseShape {
  int rows = 0;
  int N = 0;
};

template <class T, class Space>
PhaseShape check_phases(const BatchEvaluatorT<T, Space>& ev, const ArrayArg<T>& phi, const char* name,
                        const char* message) {
  if (phi.ndim() == 1) {
    require_indexable(phi.shape[0], name);
    return {1, static_cast<int>(phi.shape[0])};
  }
  if (phi.ndim() != 2 || phi.shape[0] != ev.B()) throw std::invalid_argument(message);
  require_indexable(phi.count(), name);
  return {ev.B(), static_cast<int>(phi.shape[1])};
}

// Runs body(b, s_begin, s_end) over every non-empty chunk of every row.
template <class Space, class Body>
void for_each_chunk(const Space& space, const char* label, int B, int N, const Body& body) {
  const int R = row_chunk_count(N, B);
  const int S = (N + R - 1) / R;
  Kokkos::parallel_for(
      label, Kokkos::RangePolicy<Space>(space, 0, B * R), KOKKOS_LAMBDA(int i) {
        const int b = i / R, c = i % R;
        const int s_begin = c * S;
        const int s_end = std::min(s_begin + S, N);
        if (s_begin < s_end) body(b, s_begin, s_end);
      });
}

template <class Space, class T>
void launch_mix_pass(const Space& space, const EvalConfig<T>& cfg, T* out, int N) {
  static_assert(std::is_floating_point_v<T>);
  const EvalConfig<T> c = cfg;
  for_each_chunk(space, mixing_label, c.B, N, [=](int b, int s_begin, int s_end) {
    T* row = pair_at(out, b * c.P * N);
    for (int s = s_begin; s < s_end; ++s) mix_sample(c, b, row, N, s);
  });
}

// Checks the call; returns the output shape (B, P, N).
template <class T, class Space>
PhaseShape plan_evaluate(const BatchEvaluatorT<T, Space>& ev, const ArrayArg<T>& phi) {
  ev.require_coefficients();
  const PhaseShape shape = check_phases(ev, phi, "phi", "phi must be (N,) or (B, N)");
  ev.require_evaluable();
  require_indexable(std::int64_t{ev.B()} * ev.P() * shape.N, "the result");
  return shape;
}

// Fills `out` (B, P, N), allocated by the caller after plan_evaluate.
template <class T, class Space>
void evaluate(const Space& space, BatchEvaluatorT<T, Space>& ev, const ArrayArg<T>& phi, const PhaseShape& shape,
              std::complex<T>* out) {
  static_assert(std::is_floating_point_v<T>);
  const EvalConfig<T> c = ev.config();
  const int N = shape.N, rows = shape.rows;
  auto ph = stage_in(ev.pool(), in_phi_slot, phi.data, rows, N);
  auto staged = stage_out(ev.pool(), out_val_slot, out, c.B, c.P, N);
  const T* phis = ph.data;
  T* o = reinterpret_cast<T*>(staged.view.data);
  for_each_chunk(space, evaluate_label, c.B, N, [=](int b, int s_begin, int s_end) {
    const T* phi_row = phis + static_cast<std::ptrdiff_t>(rows == 1 ? 0 : b) * N;
    eval_runs(c, b, phi_row, s_begin, s_end, pair_at(o, b * c.P * N), N, 0);
  });
  if (c.nblk != 0) launch_mix_pass(space, c, o, N);
  copy_back(staged);
}

}  // namespace dzz::evaluator
