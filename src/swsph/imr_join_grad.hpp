#pragma once
// imr_join_grad: the inspiral/merger-ringdown cosine join and its gradient, written in place
// into h (B, P, N) and dh (B, 3, P, N) over the samples [window_start, window_start + Nw).
//
// "imr_join_grad" takes each (b, p, j) on its own, in runs of window samples of one (b, p): it
// reads the old h once, updates the three gradient channels from it, then h itself
// (detail/join.hpp).  Each triple owns its h and dh elements, so the launch is free of races as
// long as nothing it reads lies in h or dh: an input that shares bytes with either is copied into
// its slot first, and h and dh must not share bytes with each other.  h or dh on less than a
// 16-byte boundary is updated in a slot and copied back.
#include <Kokkos_Core.hpp>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>

#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "module/staging.hpp"
#include "swsph/detail/join.hpp"

namespace dzz::swsph {

inline constexpr const char* join_label = "imr_join_grad";

inline constexpr const char* join_h_slot = "swsph.imr_join_grad.h";
inline constexpr const char* join_dh_slot = "swsph.imr_join_grad.dh";
inline constexpr const char* join_hm_slot = "swsph.imr_join_grad.hm";
inline constexpr const char* join_dhm_slot = "swsph.imr_join_grad.dhm";
inline constexpr const char* join_dhmdt_slot = "swsph.imr_join_grad.dhmdt";
inline constexpr const char* join_w_slot = "swsph.imr_join_grad.w";
inline constexpr const char* join_dw_slot = "swsph.imr_join_grad.dw";
inline constexpr const char* join_dte_slot = "swsph.imr_join_grad.dte";

using cplx = std::complex<double>;

// One-thread cost of a (row, piece, window sample), from the _serial twin at B = 4 to 64, P = 6,
// Nw = 381 of N = 2400: 59 ns (the three gradient channels lie P N elements apart).
inline constexpr double join_sample_ns = 55.0;
// A work item is a run of at least 16 window samples of one (row, piece) (about 1 us), and a
// launch cuts about 8 per thread.
inline constexpr std::int64_t join_min_samples = 16;
inline constexpr std::int64_t join_runs_per_thread = 8;

struct JoinArgs {
  ArrayArg<cplx> h, dh;
  bool h_writeable = true, dh_writeable = true;
  ArrayArg<cplx> h_mr, dh_mr, dh_mr_dt;
  ArrayArg<double> ramp, ramp_gradient, peak_time_gradient;
  std::int64_t window_start = 0;
};

struct JoinShape {
  std::int64_t B = 0, P = 0, N = 0, Nw = 0, window_start = 0;
};

namespace detail {

// Whether the byte ranges of two arrays intersect; an empty array shares nothing.
template <class T, class U>
bool share_bytes(const ArrayArg<T>& a, const ArrayArg<U>& b) {
  const auto lo_a = reinterpret_cast<std::uintptr_t>(a.data), lo_b = reinterpret_cast<std::uintptr_t>(b.data);
  const auto n_a = static_cast<std::uintptr_t>(a.count()) * sizeof(T);
  const auto n_b = static_cast<std::uintptr_t>(b.count()) * sizeof(U);
  return n_a != 0 && n_b != 0 && lo_a < lo_b + n_b && lo_b < lo_a + n_a;
}

}  // namespace detail

inline constexpr const char* join_dh_mr_message = "dh_mr must be (B, 3, P, Nw)";
inline constexpr const char* join_dh_mr_dt_message = "dh_mr/dt must be (B, P, Nw)";
inline constexpr const char* join_ramp_message = "the ramp must be (B, Nw)";
inline constexpr const char* join_ramp_gradient_message = "the ramp gradient must be (B, 3, Nw)";
inline constexpr const char* join_peak_message = "dtau_end/dtheta must be (B, 3)";

// Every host check, in order; returns the extents and the window's start.
inline JoinShape plan_imr_join_grad(const JoinArgs& a) {
  if (a.h.ndim() != 3) throw std::invalid_argument("h must be (B, P, N)");
  const std::int64_t B = a.h.shape[0], P = a.h.shape[1], N = a.h.shape[2];
  if (a.dh.ndim() != 4 || a.dh.shape[0] != B || a.dh.shape[1] != 3 || a.dh.shape[2] != P || a.dh.shape[3] != N)
    throw std::invalid_argument("dh must be (B, 3, P, N)");
  if (a.h_mr.ndim() != 3 || a.h_mr.shape[0] != B || a.h_mr.shape[1] != P)
    throw std::invalid_argument("h_mr must be (B, P, Nw)");
  const std::int64_t Nw = a.h_mr.shape[2];
  require_shape(a.dh_mr, {B, 3, P, Nw}, join_dh_mr_message);
  require_shape(a.dh_mr_dt, {B, P, Nw}, join_dh_mr_dt_message);
  require_shape(a.ramp, {B, Nw}, join_ramp_message);
  require_shape(a.ramp_gradient, {B, 3, Nw}, join_ramp_gradient_message);
  require_shape(a.peak_time_gradient, {B, 3}, join_peak_message);
  // N and Nw are extents, so N - Nw cannot overflow where window_start + Nw could.
  if (a.window_start < 0 || a.window_start > N - Nw)
    throw std::invalid_argument("the join window leaves the sample grid");
  if (!a.h_writeable || !a.dh_writeable) throw std::domain_error("array is not writeable");
  if (detail::share_bytes(a.h, a.dh)) throw std::invalid_argument("h and dh must not share memory");
  return {.B = B, .P = P, .N = N, .Nw = Nw, .window_start = a.window_start};
}

// Updates h and dh (the arrays of a.h and a.dh, writeable) in place over the window.
template <class Space>
void imr_join_grad(const Space& space, WorkspacePool& pool, const JoinShape& s, const JoinArgs& a, cplx* h, cplx* dh) {
  const std::int64_t B = s.B, P = s.P, N = s.N, Nw = s.Nw, start = s.window_start;

  // An input that shares bytes with h or dh is read from a copy made before any write.
  const auto stage = [&](const char* key, const auto& input, auto... ext) {
    if (detail::share_bytes(input, a.h) || detail::share_bytes(input, a.dh))
      return stage_copy(pool, key, input.data, ext...);
    return stage_in(pool, key, input.data, ext...);
  };
  const auto hm = stage(join_hm_slot, a.h_mr, B, P, Nw);
  const auto dhm = stage(join_dhm_slot, a.dh_mr, B, 3, P, Nw);
  const auto dhmdt = stage(join_dhmdt_slot, a.dh_mr_dt, B, P, Nw);
  const auto w = stage(join_w_slot, a.ramp, B, Nw);
  const auto dw = stage(join_dw_slot, a.ramp_gradient, B, 3, Nw);
  const auto dte = stage(join_dte_slot, a.peak_time_gradient, B, 3);

  // The kernel writes complex values whole: h or dh off a 16-byte boundary goes through a slot.
  const auto h_staged = stage_inout(pool, join_h_slot, h, B, P, N);
  const auto dh_staged = stage_inout(pool, join_dh_slot, dh, B, 3, P, N);
  const auto hv = h_staged.view;
  const auto dhv = dh_staged.view;

  // Work items are runs of window samples of one (row, piece): a few rows still spread over the
  // team.  With no window there are no items (B P alone may exceed any count when Nw = 0).
  const std::int64_t pieces = Nw > 0 ? B * P : 0;
  const Space run = launch_space(space, work_ns(saturated_product(pieces, Nw), join_sample_ns));
  const ChunkPlan plan(run, pieces, Nw, join_min_samples, join_runs_per_thread);
  Kokkos::parallel_for(
      join_label, plan.policy(run), KOKKOS_LAMBDA(std::int64_t i) {
        const auto r = plan.item(i);
        const std::int64_t b = r.row / P, p = r.row % P;
        for (std::int64_t j = r.begin; j < r.end; ++j) {
          const std::int64_t n = start + j;
          const double wj = w(b, j);
          const double u = 1.0 - wj;
          const cplx hmj = hm(b, p, j), h0 = hv(b, p, n);
          const double d_re = hmj.real() - h0.real(), d_im = hmj.imag() - h0.imag();
          const cplx a = dhmdt(b, p, j);
          for (int c = 0; c < 3; ++c) {
            const cplx g = dhv(b, c, p, n), e = dhm(b, c, p, j);
            const double t = dte(b, c), v = dw(b, c, j);
            dhv(b, c, p, n) = cplx(detail::join_gradient(t, a.real(), e.real(), wj, u, g.real(), v, d_re),
                                   detail::join_gradient(t, a.imag(), e.imag(), wj, u, g.imag(), v, d_im));
          }
          hv(b, p, n) =
              cplx(detail::join_value(u, h0.real(), wj, hmj.real()), detail::join_value(u, h0.imag(), wj, hmj.imag()));
        }
      });

  copy_back(h_staged);
  copy_back(dh_staged);
}

}  // namespace dzz::swsph
