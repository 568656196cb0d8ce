#pragma once
// evaluate_hybrid_batch: the hybrid synthesis of every row of a ragged pack in one launch.
//
// Row b owns knots [offsets[b], offsets[b + 1]) and coefficient columns
// [coffsets[b], coffsets[b + 1]) of the flat arrays.  Each row runs evaluate_hybrid's chunks of
// chunk_samples, tile by tile with their segment hints, on its slices, so row b is bitwise
// evaluate_hybrid on row b's slices (no weights, n_out = 0); only the phases are not kept.
#include <Kokkos_Core.hpp>
#include <complex>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "evaluator/detail/chunks.hpp"
#include "evaluator/detail/hybrid_tile.hpp"
#include "evaluator/evaluate_hybrid.hpp"
#include "module/array_arg.hpp"
#include "module/staging.hpp"
#include "module/workspace.hpp"

namespace dzz::evaluator {

inline constexpr const char* hybrid_batch_label = "hybrid_synthesis_batch";
inline constexpr const char* hybb_t_knots_slot = "evaluator.evaluate_hybrid_batch.t_knots";
inline constexpr const char* hybb_phi_knots_slot = "evaluator.evaluate_hybrid_batch.phi_knots";
inline constexpr const char* hybb_off_slot = "evaluator.evaluate_hybrid_batch.off";
inline constexpr const char* hybb_coff_slot = "evaluator.evaluate_hybrid_batch.coff";
inline constexpr const char* hybb_phi_c_slot = "evaluator.evaluate_hybrid_batch.phi_c";
inline constexpr const char* hybb_mode_c_slot = "evaluator.evaluate_hybrid_batch.mode_c";
inline constexpr const char* hybb_m_slot = "evaluator.evaluate_hybrid_batch.m";
inline constexpr const char* hybb_t_slot = "evaluator.evaluate_hybrid_batch.t";
inline constexpr const char* hybb_out_slot = "evaluator.evaluate_hybrid_batch.out";

// The sizes of one call: T knots, B rows, C columns, K modes, J samples per row.
struct HybridBatchPlan {
  int T = 0, B = 0, C = 0, K = 0, J = 0;
};

namespace hybrid {

// Entry i of an int64 argument, which the binding layer may hand over unaligned.
inline std::int64_t entry(const ArrayArg<std::int64_t>& a, std::int64_t i) {
  std::int64_t v;
  std::memcpy(&v, a.data + i, sizeof v);
  return v;
}

}  // namespace hybrid

// Every check, in the order callers see them, before anything is staged or allocated.
inline HybridBatchPlan plan_evaluate_hybrid_batch(
    const ArrayArg<double>& t_knots, const ArrayArg<std::int64_t>& offsets, const ArrayArg<double>& phi_coefs,
    const ArrayArg<std::int64_t>& coffsets, const ArrayArg<double>& phi_knots,
    const ArrayArg<std::complex<double>>& mode_coefs, const ArrayArg<int>& m, const ArrayArg<double>& t) {
  if (t_knots.ndim() != 1 || phi_knots.ndim() != 1) throw std::invalid_argument("t_knots and phi_knots must be (T,)");
  const std::int64_t T = t_knots.shape[0];
  if (phi_knots.shape[0] != T) throw std::invalid_argument("t_knots and phi_knots must share T");
  require_indexable(t_knots, "t_knots");
  if (offsets.ndim() != 1 || coffsets.ndim() != 1 || offsets.shape[0] != coffsets.shape[0] || offsets.shape[0] < 2)
    throw std::invalid_argument("offsets/coffsets must be (B+1,)");
  require_indexable(offsets, "offsets");
  const std::int64_t B = offsets.shape[0] - 1;
  if (phi_coefs.ndim() != 2 || phi_coefs.shape[0] != 4) throw std::invalid_argument("phi_coefs must be (4, C)");
  require_indexable(phi_coefs, "phi_coefs");
  const std::int64_t C = phi_coefs.shape[1];
  if (mode_coefs.ndim() != 3 || mode_coefs.shape[1] != 4 || mode_coefs.shape[2] != C)
    throw std::invalid_argument("mode_coefs must be (K, 4, C)");
  require_indexable(mode_coefs, "mode_coefs");
  const std::int64_t K = mode_coefs.shape[0];
  if (m.ndim() != 1 || m.shape[0] != K) throw std::invalid_argument("m must be (K,)");
  require_m_range(m);
  if (t.ndim() != 2 || t.shape[0] != B) throw std::invalid_argument("t must be (B, J)");
  require_indexable(t, "t");
  const std::int64_t J = t.shape[1];

  // Every offset lies in its array before any difference is taken, so none overflows.
  using hybrid::entry;
  const char* prefix = "offsets/coffsets are not a prefix sum of the flat pack lengths";
  if (entry(offsets, 0) != 0 || entry(coffsets, 0) != 0 || entry(offsets, B) != T || entry(coffsets, B) != C)
    throw std::invalid_argument(prefix);
  for (std::int64_t b = 0; b <= B; ++b) {
    const std::int64_t o = entry(offsets, b), c = entry(coffsets, b);
    if (o < 0 || o > T || c < 0 || c > C) throw std::invalid_argument(prefix);
  }
  for (std::int64_t b = 1; b <= B; ++b) {
    const std::int64_t n = entry(offsets, b) - entry(offsets, b - 1);
    if (n < 2 || entry(coffsets, b) - entry(coffsets, b - 1) != n - 1)
      throw std::invalid_argument(
          "every row needs n_b >= 2 knots and exactly n_b - 1 coefficient columns (declined rows must be dropped "
          "before the launch)");
  }
  require_indexable(B * K * J, "strain");
  return {.T = static_cast<int>(T),
          .B = static_cast<int>(B),
          .C = static_cast<int>(C),
          .K = static_cast<int>(K),
          .J = static_cast<int>(J)};
}

// The one-thread time of one (row, sample), hybrid_batch_sample_ns, plus hybrid_batch_mode_ns for
// each of its K modes.  Measured at KOKKOS_NUM_THREADS=1 (medians of 7 to 21, the VM shared with
// other builds): 14.8 ns a sample and 2.3 ns a mode on rows of 200 knots at sorted times (the
// bench's LAUNCH_ESTIMATES); 41 ns a sample at K = 6 on the chain's packs (B = 4 rows of about
// 2000 knots, 2264 sorted times each); 44 ns at K = 2 on rows of 12 knots at half-shuffled times.
inline constexpr double hybrid_batch_sample_ns = 20.0;
inline constexpr double hybrid_batch_mode_ns = 2.5;

// Fills strain (B, K, J), allocated by the caller after the plan.
template <class Space>
void evaluate_hybrid_batch(const Space& space, WorkspacePool& pool, const HybridBatchPlan& plan,
                           const ArrayArg<double>& t_knots, const ArrayArg<std::int64_t>& offsets,
                           const ArrayArg<double>& phi_coefs, const ArrayArg<std::int64_t>& coffsets,
                           const ArrayArg<double>& phi_knots, const ArrayArg<std::complex<double>>& mode_coefs,
                           const ArrayArg<int>& m, double phase_sign, const ArrayArg<double>& t,
                           std::complex<double>* strain) {
  const int T = plan.T, B = plan.B, C = plan.C, K = plan.K, J = plan.J;
  const double* tk = stage_in(pool, hybb_t_knots_slot, t_knots.data, T).data;
  const double* pk = stage_in(pool, hybb_phi_knots_slot, phi_knots.data, T).data;
  const std::int64_t* off = stage_in(pool, hybb_off_slot, offsets.data, B + 1).data;
  const std::int64_t* coff = stage_in(pool, hybb_coff_slot, coffsets.data, B + 1).data;
  const double* pc = stage_in(pool, hybb_phi_c_slot, phi_coefs.data, 4, C).data;
  const double* mc = reinterpret_cast<const double*>(stage_in(pool, hybb_mode_c_slot, mode_coefs.data, K, 4, C).data);
  const int* ms = stage_in(pool, hybb_m_slot, m.data, K).data;
  const double* ts = stage_in(pool, hybb_t_slot, t.data, B, J).data;
  auto out = stage_out(pool, hybb_out_slot, strain, B, K, J);
  double* o = reinterpret_cast<double*>(out.view.data);

  // No samples, no launch; host launches are complete on return, so no fence before the copy.
  const std::int64_t samples = std::int64_t{B} * J;
  if (samples == 0) {
    copy_back(out);
    return;
  }
  const std::int64_t work = saturated_sum(work_ns(samples, hybrid_batch_sample_ns),
                                          work_ns(saturated_product(samples, K), hybrid_batch_mode_ns));
  // A row's chunks go to several work items, so a few rows still feed every thread; the chunk borders
  // are evaluate_hybrid's whatever the thread count.
  for_each_fixed_chunk(launch_space(space, work), hybrid_batch_label, B, J, hybrid::chunk_samples,
                       [=](int b, int k0, int k1) {
                         const std::ptrdiff_t kb = off[b], cb = coff[b];
                         const hybrid::RowArgs a{.row = {.t_knots = tk + kb,
                                                         .phi_knots = pk + kb,
                                                         .phi_c = pc + cb,
                                                         .mode_c = mc + 2 * cb,
                                                         .n = static_cast<int>(off[b + 1] - kb),
                                                         .stride = C},
                                                 .m = ms,
                                                 .K = K,
                                                 .phase_sign = phase_sign,
                                                 .t = ts + std::ptrdiff_t{b} * J,
                                                 .strain = o + 2 * std::ptrdiff_t{b} * K * J,
                                                 .W = J};
                         hybrid::synthesis_chunk(a, k0, k1);
                       });
  copy_back(out);
}

// Compiled once, in evaluate_hybrid.cpp.
extern template void evaluate_hybrid_batch<ParallelSpace>(const ParallelSpace&, WorkspacePool&, const HybridBatchPlan&,
                                                          const ArrayArg<double>&, const ArrayArg<std::int64_t>&,
                                                          const ArrayArg<double>&, const ArrayArg<std::int64_t>&,
                                                          const ArrayArg<double>&,
                                                          const ArrayArg<std::complex<double>>&, const ArrayArg<int>&,
                                                          double, const ArrayArg<double>&, std::complex<double>*);

}  // namespace dzz::evaluator
