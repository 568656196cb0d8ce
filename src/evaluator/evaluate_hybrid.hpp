#pragma once
// evaluate_hybrid: one extension pack's modes on the caller's time grid.
#include <Kokkos_Core.hpp>
#include <complex>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "evaluator/batch_evaluator.hpp"
#include "evaluator/detail/chunks.hpp"
#include "evaluator/detail/hybrid_tile.hpp"
#include "module/array_arg.hpp"
#include "module/staging.hpp"
#include "module/workspace.hpp"

namespace dzz::evaluator {

inline constexpr const char* hybrid_label = "hybrid_synthesis";
inline constexpr const char* hyb_t_knots_slot = "evaluator.evaluate_hybrid.t_knots";
inline constexpr const char* hyb_phi_knots_slot = "evaluator.evaluate_hybrid.phi_knots";
inline constexpr const char* hyb_phi_c_slot = "evaluator.evaluate_hybrid.phi_c";
inline constexpr const char* hyb_mode_c_slot = "evaluator.evaluate_hybrid.mode_c";
inline constexpr const char* hyb_m_slot = "evaluator.evaluate_hybrid.m";
inline constexpr const char* hyb_t_slot = "evaluator.evaluate_hybrid.t";
inline constexpr const char* hyb_w_slot = "evaluator.evaluate_hybrid.w";
inline constexpr const char* hyb_out_slot = "evaluator.evaluate_hybrid.out";
inline constexpr const char* hyb_phi_of_t_slot = "evaluator.evaluate_hybrid.phi_of_t";

// The evaluator's bound on |m|: the powers of the phase factor cost up to |m| multiplications.
// m may arrive unaligned, so each value is copied out before it is compared.
inline void require_m_range(const ArrayArg<int>& m) {
  for (std::int64_t q = 0; q < m.count(); ++q) {
    int v;
    std::memcpy(&v, m.data + q, sizeof v);
    if (v < -m_limit || v > m_limit) throw std::invalid_argument(BatchEvaluatorT<double, ParallelSpace>::m_message());
  }
}

// The sizes of one call: n knots, K modes, N samples, strain width W.
struct HybridPlan {
  int n = 0, K = 0, N = 0, W = 0;
  bool weighted = false;
};

// Every check, in the order callers see them; `weights` is null when none were given.
inline HybridPlan plan_evaluate_hybrid(const ArrayArg<double>& t_knots, const ArrayArg<double>& phi_coefs,
                                       const ArrayArg<double>& phi_knots,
                                       const ArrayArg<std::complex<double>>& mode_coefs, const ArrayArg<int>& m,
                                       const ArrayArg<double>& t, const ArrayArg<double>* weights, int n_out) {
  if (t_knots.ndim() != 1 || phi_knots.ndim() != 1) throw std::invalid_argument("t_knots and phi_knots must be (n,)");
  const std::int64_t n = t_knots.shape[0];
  if (n < 2 || phi_knots.shape[0] != n) throw std::invalid_argument("t_knots and phi_knots must share n >= 2");
  require_indexable(t_knots, "t_knots");
  if (phi_coefs.ndim() != 2 || phi_coefs.shape[0] != 4 || phi_coefs.shape[1] != n - 1)
    throw std::invalid_argument("phi_coefs must be (4, n-1)");
  require_indexable(phi_coefs, "phi_coefs");
  if (mode_coefs.ndim() != 3 || mode_coefs.shape[1] != 4 || mode_coefs.shape[2] != n - 1)
    throw std::invalid_argument("mode_coefs must be (K, 4, n-1)");
  require_indexable(mode_coefs, "mode_coefs");
  const std::int64_t K = mode_coefs.shape[0];
  if (m.ndim() != 1 || m.shape[0] != K) throw std::invalid_argument("m must be (K,)");
  require_m_range(m);
  if (t.ndim() != 1) throw std::invalid_argument("t must be (N,)");
  require_indexable(t, "t");
  const std::int64_t N = t.shape[0];
  // Checked before anything is staged: a short weights buffer must never be copied.
  if (weights != nullptr && (weights->ndim() != 1 || weights->shape[0] != N))
    throw std::invalid_argument("weights must be (N,), matching t");
  if (n_out != 0 && n_out < N) throw std::invalid_argument("n_out must be 0 or >= len(t)");
  const std::int64_t W = n_out > N ? n_out : N;
  require_indexable(K * W, "strain");
  return {.n = static_cast<int>(n),
          .K = static_cast<int>(K),
          .N = static_cast<int>(N),
          .W = static_cast<int>(W),
          .weighted = weights != nullptr};
}

// The one-thread time of one sample, hybrid_sample_ns, plus hybrid_mode_ns for each of its K
// modes.  Measured at KOKKOS_NUM_THREADS=1 (medians of 7, the VM shared with other builds), sorted
// times: 32.6 ns a sample at (n, K, N) = (200, 8, 32768), 18.8 at (50, 2, 65536).
inline constexpr double hybrid_sample_ns = 10.0;
inline constexpr double hybrid_mode_ns = 3.0;

// Fills strain (K, W) and phi_of_t (N,), allocated by the caller after the plan.
template <class Space>
void evaluate_hybrid(const Space& space, WorkspacePool& pool, const HybridPlan& plan, const ArrayArg<double>& t_knots,
                     const ArrayArg<double>& phi_coefs, const ArrayArg<double>& phi_knots,
                     const ArrayArg<std::complex<double>>& mode_coefs, const ArrayArg<int>& m, double phase_sign,
                     const ArrayArg<double>& t, const ArrayArg<double>* weights, std::complex<double>* strain,
                     double* phi_of_t) {
  const int n = plan.n, K = plan.K, N = plan.N, W = plan.W;
  const auto tk = stage_in(pool, hyb_t_knots_slot, t_knots.data, n);
  const auto pk = stage_in(pool, hyb_phi_knots_slot, phi_knots.data, n);
  const auto pc = stage_in(pool, hyb_phi_c_slot, phi_coefs.data, 4, n - 1);
  const auto mc = stage_in(pool, hyb_mode_c_slot, mode_coefs.data, K, 4, n - 1);
  const auto ms = stage_in(pool, hyb_m_slot, m.data, K);
  const auto ts = stage_in(pool, hyb_t_slot, t.data, N);
  const double* w = plan.weighted ? stage_in(pool, hyb_w_slot, weights->data, N).data : nullptr;
  auto out = stage_out(pool, hyb_out_slot, strain, K, W);
  auto phi_out = stage_out(pool, hyb_phi_of_t_slot, phi_of_t, N);

  // Columns beyond the samples are exact zeros.
  for (int q = 0; q < K; ++q)
    for (int j = N; j < W; ++j) out.view(q, j) = std::complex<double>(0.0, 0.0);

  const hybrid::RowArgs a{.row = {.t_knots = tk.data,
                                  .phi_knots = pk.data,
                                  .phi_c = pc.data,
                                  .mode_c = reinterpret_cast<const double*>(mc.data),
                                  .n = n,
                                  .stride = n - 1},
                          .m = ms.data,
                          .K = K,
                          .phase_sign = phase_sign,
                          .t = ts.data,
                          .weights = w,
                          .phi_of_t = phi_out.view.data,
                          .strain = reinterpret_cast<double*>(out.view.data),
                          .W = W};
  // Chunks of chunk_samples whatever the thread count, since each starts its segment hints afresh.
  // Host launches are complete on return: the results are copied back without a fence.
  const std::int64_t work =
      saturated_sum(work_ns(N, hybrid_sample_ns), work_ns(saturated_product(N, K), hybrid_mode_ns));
  if (N != 0)
    for_each_fixed_chunk(launch_space(space, work), hybrid_label, 1, N, hybrid::chunk_samples,
                         [=](int, int k0, int k1) { hybrid::synthesis_chunk(a, k0, k1); });
  copy_back(out);
  copy_back(phi_out);
}

// Compiled once, in evaluate_hybrid.cpp.
extern template void evaluate_hybrid<ParallelSpace>(const ParallelSpace&, WorkspacePool&, const HybridPlan&,
                                                    const ArrayArg<double>&, const ArrayArg<double>&,
                                                    const ArrayArg<double>&, const ArrayArg<std::complex<double>>&,
                                                    const ArrayArg<int>&, double, const ArrayArg<double>&,
                                                    const ArrayArg<double>*, std::complex<double>*, double*);

}  // namespace dzz::evaluator
