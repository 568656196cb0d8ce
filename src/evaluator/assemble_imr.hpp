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
inline constexpr const char* asm_h_insp_slot = "asm_h_insp";
inline constexpr const char* asm_h_mr_slot = "asm_h_mr";
inline constexpr const char* asm_t_slot = "asm_t";
inline constexpr const char* asm_tau0_slot = "asm_tau0";
inline constexpr const char* asm_tstart_slot = "asm_tstart";
inline constexpr const char* asm_tauend_slot = "asm_tauend";
inline constexpr const char* asm_idx_slot = "asm_idx";
inline constexpr const char* asm_jdx_slot = "asm_jdx";
inline constexpr const char* asm_wp_slot = "asm_wp";
inline constexpr const char* asm_wm_slot = "asm_wm";
inline constexpr const char* asm_hp_slot = "asm_hp";
inline constexpr const char* asm_hc_slot = "asm_hc";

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

template <class T>
bool has_shape(const ArrayArg<T>& a, std::initializer_list<std::int64_t> shape) {
  return a.shape.size() == shape.size() && std::equal(shape.begin(), shape.end(), a.shape.begin());
}

template <class T>
void require_shape(const ArrayArg<T>& a, std::initializer_list<std::int64_t> shape, const char* message) {
  if (!has_shape(a, shape)) throw std::invalid_argument(message);
}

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
  // The shapes agree, so these bound every array and both results (B, N).
  require_indexable(a.h_insp, "h_insp");
  require_indexable(a.idx, "idx");
  require_indexable(a.h_mr, "h_mr");
  require_indexable(a.wp, "wp");
  require_indices(a.idx, P, "idx entries must lie in [0, P)");
  require_indices(a.jdx, P_mr, "jdx entries must lie in [0, P_mr)");
  require_kokkos();
  AssemblePlan plan;
  plan.B = static_cast<int>(B);
  plan.P = static_cast<int>(P);
  plan.N = static_cast<int>(N);
  plan.K = static_cast<int>(K);
  plan.P_mr = static_cast<int>(P_mr);
  plan.tail = static_cast<int>(tail);
  plan.i0 = a.i0;
  return plan;
}

// The kernel's view of the call: staged arrays and the scalars in working precision.
template <class T>
struct AssembleImr {
  using C = std::complex<T>;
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
    for (int k = k0; k < k1; ++k) {
      const T t = t_geo(b, k);
      if (!sample_live(s, t, tau0(b), t_start(b))) {
        hp(b, k) = T(0);
        hc(b, k) = T(0);
        continue;
      }
      T sr = T(0), si = T(0);
      if (k < i0) {
        for (int l = 0; l < K; ++l) add_mode(sr, si, b, l, h_insp(b, idx(l), k));
      } else {
        const T tt = tail_time(s, t, tau0(b));
        const T w = blend_ramp(s, tt, tau_end(b));
        const T v = T(1) - w;
        const bool inspiral = tau_end(b) >= tt;
        for (int l = 0; l < K; ++l) {
          const C mr = h_mr(b, jdx(l), k - i0);
          const C in = inspiral ? h_insp(b, idx(l), k) : C(T(0), T(0));
          add_mode(sr, si, b, l, C(w * mr.real() + v * in.real(), w * mr.imag() + v * in.imag()));
        }
      }
      hp(b, k) = sr;
      hc(b, k) = -si;
    }
  }

  void add_mode(T& sr, T& si, int b, int l, const C& h) const {
    const C p = wp(b, l), m = wm(b, l);
    const T wpp[2] = {p.real(), p.imag()}, wmm[2] = {m.real(), m.imag()};
    add_reflection(sr, si, h.real(), h.imag(), wpp, wmm);
  }
};

// Fills hp and hc (B, N), allocated by the caller after plan_assemble_imr.
template <class Space, class T>
void assemble_imr(const Space& space, const AssembleArgs<T>& a, const AssemblePlan& plan, T* hp, T* hc) {
  static_assert(std::is_floating_point_v<T>, "assemble_imr runs on double or float modes");
  if (plan.B == 0) return;
  WorkspacePool& pool = thread_workspace_pool();
  const int B = plan.B, N = plan.N, K = plan.K;
  AssembleImr<T> f;
  f.h_insp = stage_in(pool, asm_h_insp_slot, a.h_insp.data, B, plan.P, N);
  f.h_mr = stage_in(pool, asm_h_mr_slot, a.h_mr.data, B, plan.P_mr, plan.tail);
  f.t_geo = stage_in(pool, asm_t_slot, a.t_geo.data, B, N);
  f.tau0 = stage_in(pool, asm_tau0_slot, a.tau0.data, B);
  f.t_start = stage_in(pool, asm_tstart_slot, a.t_start.data, B);
  f.tau_end = stage_in(pool, asm_tauend_slot, a.tau_end.data, B);
  f.idx = stage_in(pool, asm_idx_slot, a.idx.data, K);
  f.jdx = stage_in(pool, asm_jdx_slot, a.jdx.data, K);
  f.wp = stage_in(pool, asm_wp_slot, a.wp.data, B, K);
  f.wm = stage_in(pool, asm_wm_slot, a.wm.data, B, K);
  auto hp_out = stage_out(pool, asm_hp_slot, hp, B, N);
  auto hc_out = stage_out(pool, asm_hc_slot, hc, B, N);
  f.hp = hp_out.view;
  f.hc = hc_out.view;
  f.s = assemble_scalars<T>(a.mr_hi, a.b0, a.blend1);
  f.i0 = plan.i0;
  f.K = K;
  for_each_chunk(space, assemble_imr_label, B, N, f);
  copy_back(hp_out);
  copy_back(hc_out);
}

// Compiled once each, in assemble_imr.cpp.
extern template void assemble_imr<ParallelSpace, double>(const ParallelSpace&, const AssembleArgs<double>&,
                                                         const AssemblePlan&, double*, double*);
extern template void assemble_imr<ParallelSpace, float>(const ParallelSpace&, const AssembleArgs<float>&,
                                                        const AssemblePlan&, float*, float*);

}  // namespace dzz::evaluator
