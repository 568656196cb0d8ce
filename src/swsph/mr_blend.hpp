#pragma once
// mr_blend: out = (1 - w) h_p + w h_r over (B, P, N), one pass, complex128 in both precisions, in
// runs of samples of one (row, piece), each sample on its own.
//
// The weight belongs to a row and a sample and is shared by the P pieces; a (1, N) weight
// serves every row.  Complex inputs are read as real pairs (R = double or float, last extent
// 2N); a float part widens to double exactly, so all arithmetic is double (detail/blend.hpp).
#include <Kokkos_Core.hpp>

#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "module/staging.hpp"
#include "swsph/detail/blend.hpp"

namespace dzz::swsph {

inline constexpr const char* blend_label = "mr_blend";

inline constexpr const char* blend_hp_slot = "swsph.mr_blend.hp";
inline constexpr const char* blend_hr_slot = "swsph.mr_blend.hr";
inline constexpr const char* blend_w_slot = "swsph.mr_blend.w";
inline constexpr const char* blend_out_slot = "swsph.mr_blend.out";

// One-thread cost of a complex sample, from the _serial twin on the chain's calls (P = 6, N = 381)
// at B = 4 to 512: 1.6-2.1 ns (5 ns once the inputs outgrow the cache, far above the team floor).
inline constexpr double blend_sample_ns = 2.0;
// A work item is a run of at least 512 samples of one (row, piece) (about 1 us), and a launch
// cuts about 4 per thread.
inline constexpr std::int64_t blend_min_samples = 512;
inline constexpr std::int64_t blend_runs_per_thread = 4;

struct BlendShape {
  std::int64_t B = 0, P = 0, N = 0, W = 0;  // W: the weight's row count, B or 1
};

// Every host check, in order; returns (B, P, N, W).
template <class C>
BlendShape plan_mr_blend(const ArrayArg<C>& h_p, const ArrayArg<C>& h_r, const ArrayArg<double>& w) {
  if (h_p.ndim() != 3 || h_r.ndim() != 3) throw std::invalid_argument("h_p and h_r must be (B, P, N)");
  if (h_p.shape != h_r.shape) throw std::invalid_argument("h_p and h_r must have the same shape");
  const std::int64_t B = h_p.shape[0], P = h_p.shape[1], N = h_p.shape[2];
  if (w.ndim() != 2 || w.shape[1] != N) throw std::invalid_argument("w must be (B, N) or (1, N)");
  if (w.shape[0] != B && w.shape[0] != 1) throw std::invalid_argument("w's batch axis must be B or 1");
  return {.B = B, .P = P, .N = N, .W = w.shape[0]};
}

// Fills out (B, P, N) complex128 as double pairs, allocated by the caller after the plan.
template <class R, class Space>
void mr_blend(const Space& space, WorkspacePool& pool, const BlendShape& s, const R* h_p, const R* h_r, const double* w,
              double* out) {
  static_assert(std::is_same_v<R, double> || std::is_same_v<R, float>, "complex128 or complex64 inputs");
  const std::int64_t B = s.B, P = s.P, N = s.N;
  const auto hp = stage_in(pool, blend_hp_slot, h_p, B, P, 2 * N);
  const auto hr = stage_in(pool, blend_hr_slot, h_r, B, P, 2 * N);
  const auto wv = stage_in(pool, blend_w_slot, w, s.W, N);
  const auto staged = stage_out(pool, blend_out_slot, out, B, P, 2 * N);
  const auto res = staged.view;
  const std::int64_t row = s.W != 1 ? 1 : 0;

  // Work items are runs of samples of one (row, piece): a few rows still spread over the team.  With
  // no samples there are no items (B P alone may exceed any count when N = 0).
  const std::int64_t pieces = N > 0 ? B * P : 0;
  const Space run = launch_space(space, work_ns(saturated_product(pieces, N), blend_sample_ns));
  const ChunkPlan plan(run, pieces, N, blend_min_samples, blend_runs_per_thread);
  Kokkos::parallel_for(
      blend_label, plan.policy(run), KOKKOS_LAMBDA(std::int64_t i) {
        const auto c = plan.item(i);
        const std::int64_t b = c.row / P, p = c.row % P;
        for (std::int64_t n = c.begin; n < c.end; ++n) {
          const auto v = detail::blend_sample(
              wv(b * row, n), static_cast<double>(hp(b, p, 2 * n)), static_cast<double>(hp(b, p, 2 * n + 1)),
              static_cast<double>(hr(b, p, 2 * n)), static_cast<double>(hr(b, p, 2 * n + 1)));
          res(b, p, 2 * n) = v.re;
          res(b, p, 2 * n + 1) = v.im;
        }
      });
  copy_back(staged);
}

}  // namespace dzz::swsph
