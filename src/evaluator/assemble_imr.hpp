#pragma once
// assemble_imr64 / assemble_imr32: inspiral and merger-ringdown modes of a batch joined by a
// raised-cosine blend, masked in time and summed with their reflections into (hp, hc).
#include <Kokkos_Core.hpp>
#include <algorithm>
#include <complex>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <type_traits>

#include "evaluator/detail/assemble_imr.hpp"
#include "evaluator/detail/chunks.hpp"
#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "module/staging.hpp"

namespace dzz::evaluator {

inline constexpr const char* assemble_imr_label = "assemble_imr";

// Slot keys, used only for buffers not aligned to their element size.
inline constexpr const char* asm_h_insp_slot = "evaluator.assemble_imr.h_insp";
inline constexpr const char* asm_h_mr_slot = "evaluator.assemble_imr.h_mr";
inline constexpr const char* asm_t_slot = "evaluator.assemble_imr.t";
inline constexpr const char* asm_tau0_slot = "evaluator.assemble_imr.tau0";
inline constexpr const char* asm_tstart_slot = "evaluator.assemble_imr.tstart";
inline constexpr const char* asm_tauend_slot = "evaluator.assemble_imr.tauend";
inline constexpr const char* asm_idx_slot = "evaluator.assemble_imr.idx";
inline constexpr const char* asm_jdx_slot = "evaluator.assemble_imr.jdx";
inline constexpr const char* asm_wp_slot = "evaluator.assemble_imr.wp";
inline constexpr const char* asm_wm_slot = "evaluator.assemble_imr.wm";
inline constexpr const char* asm_hp_slot = "evaluator.assemble_imr.hp";
inline constexpr const char* asm_hc_slot = "evaluator.assemble_imr.hc";

template <class T>
struct AssembleArgs {
  ArrayArg<std::complex<T>> h_insp;
  ArrayArg<int> idx;
  ArrayArg<std::complex<T>> h_mr;
  ArrayArg<int> jdx;
  int i0 = 0;
  ArrayArg<T> t_geo, tau0, t_start, tau_end;
  double mr_hi = 0, b0 = 0, blend1 = 0;
  ArrayArg<std::complex<T>> wp, wm;
};

struct AssemblePlan {
  int B = 0, P = 0, N = 0, K = 0, P_mr = 0, tail = 0, i0 = 0;
};

namespace assemble_detail {

// Every entry of an index array in [0, n), read as the host reads any argument (memcpy).
inline void require_indices(const ArrayArg<int>& a, std::int64_t n, const char* message) {
  for (std::int64_t i = 0; i < a.count(); ++i) {
    const int v = value_at(a, i);
    if (v < 0 || v >= n) throw std::invalid_argument(message);
  }
}

}  // namespace assemble_detail

// Every check, before anything is staged or allocated: the extents the call is read by (too few
// dimensions: IndexError), the tail length, every shape in argument order, sizes, index ranges.
template <class T>
AssemblePlan plan_assemble_imr(const AssembleArgs<T>& a) {
  using namespace assemble_detail;
  const std::int64_t B = extent(a.h_insp, 0), P = extent(a.h_insp, 1), N = extent(a.h_insp, 2);
  const std::int64_t K = extent(a.idx, 0);
  const std::int64_t P_mr = extent(a.h_mr, 1), tail = extent(a.h_mr, 2);
  if (tail != N - a.i0) throw std::invalid_argument("h_mr tail length must be N - i0");
  require_shape(a.h_insp, {B, P, N}, "h_insp must be (B, P, N)");
  require_shape(a.idx, {K}, "idx must be (K,)");
  require_shape(a.h_mr, {B, P_mr, tail}, "h_mr must be (B, P_mr, N - i0)");
  require_shape(a.jdx, {K}, "jdx must be (K,)");
  require_shape(a.t_geo, {B, N}, "t_geo must be (B, N)");
  require_shape(a.tau0, {B}, "tau0 must be (B,)");
  require_shape(a.t_start, {B}, "t_start must be (B,)");
  require_shape(a.tau_end, {B}, "tau_end must be (B,)");
  require_shape(a.wp, {B, K}, "wp must be (B, K)");
  require_shape(a.wm, {B, K}, "wm must be (B, K)");
  // The shapes agree, so these bound every array, and t_geo bounds both results (B, N).
  require_indexable(a.h_insp, "h_insp");
  require_indexable(a.idx, "idx");
  require_indexable(a.h_mr, "h_mr");
  require_indexable(a.t_geo, "t_geo");
  require_indexable(a.wp, "wp");
  require_indices(a.idx, P, "idx entries must lie in [0, P)");
  require_indices(a.jdx, P_mr, "jdx entries must lie in [0, P_mr)");
  return {.B = static_cast<int>(B),
          .P = static_cast<int>(P),
          .N = static_cast<int>(N),
          .K = static_cast<int>(K),
          .P_mr = static_cast<int>(P_mr),
          .tail = static_cast<int>(tail),
          .i0 = a.i0};
}

// The kernel's view of the call: staged arrays and the scalars in working precision.
//
// A work item walks its samples in tiles that never straddle i0; within a tile the modes are the
// outer loop and the samples the inner one, so the loads of one mode are contiguous and the sums
// vectorise across samples.  Each sample still adds its modes in order l = 0 .. K - 1, so the tile
// width never changes a bit.  Dead samples are computed like the others and then zeroed.
template <class T>
struct AssembleImr {
  using C = std::complex<T>;
  static constexpr int tile = 64;

  StagedView<const C, 3> h_insp, h_mr;
  StagedView<const int, 1> idx, jdx;
  StagedView<const T, 2> t_geo;
  StagedView<const T, 1> tau0, t_start, tau_end;
  StagedView<const C, 2> wp, wm;
  StagedView<T, 2> hp, hc;
  AssembleScalars<T> s;
  int i0 = 0, K = 0;

  // Samples [k0, k1) of row b.
  void operator()(int b, int k0, int k1) const {
    for (int t0 = k0; t0 < k1; t0 += tile) {
      const int t1 = t0 + tile < k1 ? t0 + tile : k1;
      if (t0 < i0 && i0 < t1) {
        run(b, t0, i0);
        run(b, i0, t1);
      } else {
        run(b, t0, t1);
      }
    }
  }

  // One tile [k0, k1) lying wholly before i0 or wholly in the tail.
  void run(int b, int k0, int k1) const {
    const int n = k1 - k0;
    T sr[tile], si[tile], w[tile], v[tile];
    bool keep[tile];
    for (int j = 0; j < n; ++j) sr[j] = si[j] = T(0);
    const bool tail = k0 >= i0;
    if (tail) {
      for (int j = 0; j < n; ++j) {
        const T tt = tail_time(s, t_geo(b, k0 + j), tau0(b));
        w[j] = blend_ramp(s, tt, tau_end(b));
        v[j] = T(1) - w[j];
        keep[j] = tau_end(b) >= tt;
      }
    }
    for (int l = 0; l < K; ++l) {
      const C p = wp(b, l), m = wm(b, l);
      const T wpp[2] = {p.real(), p.imag()}, wmm[2] = {m.real(), m.imag()};
      const T* in = reinterpret_cast<const T*>(&h_insp(b, idx(l), k0));
      if (!tail) {
        for (int j = 0; j < n; ++j) add_reflection(sr[j], si[j], in[2 * j], in[2 * j + 1], wpp, wmm);
        continue;
      }
      const T* mr = reinterpret_cast<const T*>(&h_mr(b, jdx(l), k0 - i0));
      for (int j = 0; j < n; ++j) {
        // Past tau_end the inspiral is not used: w*h_mr + v*0.
        const T re = in[2 * j], im = in[2 * j + 1];
        const T ir = keep[j] ? re : T(0), ii = keep[j] ? im : T(0);
        add_reflection(sr[j], si[j], w[j] * mr[2 * j] + v[j] * ir, w[j] * mr[2 * j + 1] + v[j] * ii, wpp, wmm);
      }
    }
    for (int j = 0; j < n; ++j) {
      const bool live = sample_live(s, t_geo(b, k0 + j), tau0(b), t_start(b));
      hp(b, k0 + j) = live ? sr[j] : T(0);
      hc(b, k0 + j) = live ? -si[j] : T(0);
    }
  }
};

// The one-thread time of one (row, sample) before i0, assemble_sample_ns, plus assemble_mode_ns for
// each of its K modes; a tail sample, which blends through a cosine and reads both modes, costs
// assemble_tail_sample_ns plus assemble_tail_mode_ns a mode.  Measured at KOKKOS_NUM_THREADS=1
// (assemble_imr64, medians of 15, the VM shared with other builds) at (B, N) = (4, 65536) with
// K = 0, 6 and 16: 1.6, 8.4 and 22.1 ns a sample before i0, 8.1, 21.4 and 52.9 in the tail.  The
// chain's calls (i0 = N, K = 6, B = 16, N = 2264) take 8.2 ns a sample.
inline constexpr double assemble_sample_ns = 1.5;
inline constexpr double assemble_mode_ns = 1.3;
inline constexpr double assemble_tail_sample_ns = 8.0;
inline constexpr double assemble_tail_mode_ns = 2.8;

inline std::int64_t assemble_work_ns(const AssemblePlan& plan) {
  const std::int64_t head = std::int64_t{plan.B} * std::clamp(plan.i0, 0, plan.N);
  const std::int64_t tail = std::int64_t{plan.B} * plan.N - head;
  const std::int64_t before =
      saturated_sum(work_ns(head, assemble_sample_ns), work_ns(saturated_product(head, plan.K), assemble_mode_ns));
  const std::int64_t after = saturated_sum(work_ns(tail, assemble_tail_sample_ns),
                                           work_ns(saturated_product(tail, plan.K), assemble_tail_mode_ns));
  return saturated_sum(before, after);
}

// Fills hp and hc (B, N), allocated by the caller after plan_assemble_imr.
template <class Space, class T>
void assemble_imr(const Space& space, WorkspacePool& pool, const AssembleArgs<T>& a, const AssemblePlan& plan, T* hp,
                  T* hc) {
  static_assert(std::is_floating_point_v<T>, "assemble_imr runs on double or float modes");
  if (plan.B == 0) return;
  const int B = plan.B, N = plan.N, K = plan.K;
  auto hp_out = stage_out(pool, asm_hp_slot, hp, B, N);
  auto hc_out = stage_out(pool, asm_hc_slot, hc, B, N);
  const AssembleImr<T> f{.h_insp = stage_in(pool, asm_h_insp_slot, a.h_insp.data, B, plan.P, N),
                         .h_mr = stage_in(pool, asm_h_mr_slot, a.h_mr.data, B, plan.P_mr, plan.tail),
                         .idx = stage_in(pool, asm_idx_slot, a.idx.data, K),
                         .jdx = stage_in(pool, asm_jdx_slot, a.jdx.data, K),
                         .t_geo = stage_in(pool, asm_t_slot, a.t_geo.data, B, N),
                         .tau0 = stage_in(pool, asm_tau0_slot, a.tau0.data, B),
                         .t_start = stage_in(pool, asm_tstart_slot, a.t_start.data, B),
                         .tau_end = stage_in(pool, asm_tauend_slot, a.tau_end.data, B),
                         .wp = stage_in(pool, asm_wp_slot, a.wp.data, B, K),
                         .wm = stage_in(pool, asm_wm_slot, a.wm.data, B, K),
                         .hp = hp_out.view,
                         .hc = hc_out.view,
                         .s = assemble_scalars<T>(a.mr_hi, a.b0, a.blend1),
                         .i0 = plan.i0,
                         .K = K};
  // No samples, no launch: B·R items of nothing would still be walked.
  const std::int64_t samples = std::int64_t{B} * N;
  if (samples != 0) for_each_chunk(launch_space(space, assemble_work_ns(plan)), assemble_imr_label, B, N, f);
  copy_back(hp_out);
  copy_back(hc_out);
}

// Compiled once each, in assemble_imr.cpp.
extern template void assemble_imr<ParallelSpace, double>(const ParallelSpace&, WorkspacePool&,
                                                         const AssembleArgs<double>&, const AssemblePlan&, double*,
                                                         double*);
extern template void assemble_imr<ParallelSpace, float>(const ParallelSpace&, WorkspacePool&,
                                                        const AssembleArgs<float>&, const AssemblePlan&, float*,
                                                        float*);

}  // namespace dzz::evaluator
