#pragma once
// mr_segment_grad: the merger-ringdown segment h (B, P, N), its theta-gradient dh (B, 3, P, N) and,
// on request, its time derivative (B, P, N), from a ring fit (rewound and mixed within spheroidal
// blocks) faded in over a plunge fit by a cosine ramp.
//
// "mr_segment_grad" runs over runs of consecutive samples of a row; each sample is done whole, every
// block and every piece (detail/mr_segment.hpp), evaluating each ring series once and mixing the block's rotated values
// in slot order, so every output element is written once by one work item and the bits depend on
// neither the tiling nor the thread count.  The time derivative is a second instantiation of the
// same body, and h and dh do not change with it.
#include <Kokkos_Core.hpp>

#include <cmath>
#include <complex>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "module/staging.hpp"
#include "swsph/detail/mr_segment.hpp"

namespace dzz::swsph {

inline constexpr const char* segment_label = "mr_segment_grad";

inline constexpr const char* mrg_rbrk_slot = "swsph.mr_segment_grad.rbrk";
inline constexpr const char* mrg_pbrk_slot = "swsph.mr_segment_grad.pbrk";
inline constexpr const char* mrg_rc_slot = "swsph.mr_segment_grad.rc";
inline constexpr const char* mrg_rg_slot = "swsph.mr_segment_grad.rg";
inline constexpr const char* mrg_pc_slot = "swsph.mr_segment_grad.pc";
inline constexpr const char* mrg_pg_slot = "swsph.mr_segment_grad.pg";
inline constexpr const char* mrg_rate_slot = "swsph.mr_segment_grad.rate";
inline constexpr const char* mrg_drate_slot = "swsph.mr_segment_grad.drate";
inline constexpr const char* mrg_blk_slot = "swsph.mr_segment_grad.blk";
inline constexpr const char* mrg_mix_slot = "swsph.mr_segment_grad.mix";
inline constexpr const char* mrg_dmix_slot = "swsph.mr_segment_grad.dmix";
inline constexpr const char* mrg_dchi_slot = "swsph.mr_segment_grad.dchi";
inline constexpr const char* mrg_t_slot = "swsph.mr_segment_grad.t";
inline constexpr const char* mrg_h_slot = "swsph.mr_segment_grad.h";
inline constexpr const char* mrg_dh_slot = "swsph.mr_segment_grad.dh";
inline constexpr const char* mrg_dhdt_slot = "swsph.mr_segment_grad.dhdt";

// Slots of one mixing block that the kernel's scratch holds.
inline constexpr std::int64_t segment_max_nl = 4;

// One-thread cost of a (sample, piece, order), from the _serial twin on the chain's calls (P = 6,
// O = 12, N = 381, without the time derivative) at B = 4 to 64: 142-152 ns per (sample, piece).
inline constexpr double segment_order_ns = 12.0;
// A work item is at least 16 samples (about 17 us there), and a launch cuts about 8 per thread.
inline constexpr std::int64_t segment_min_samples = 16;
inline constexpr std::int64_t segment_chunks_per_thread = 8;

struct SegmentArgs {
  ArrayArg<double> ring_breaks;
  ArrayArg<std::complex<double>> ring_coefficients, ring_coefficient_gradients;
  ArrayArg<double> plunge_breaks;
  ArrayArg<std::complex<double>> plunge_coefficients, plunge_coefficient_gradients;
  ArrayArg<double> rewind_rate, rewind_rate_gradient;
  ArrayArg<int> mixing_blocks;
  ArrayArg<std::complex<double>> mixing_matrices, mixing_matrix_chi_slopes;
  ArrayArg<double> remnant_spin_gradient, t;
};

struct SegmentShape {
  std::int64_t B = 0, P = 0, E_r = 0, E_p = 0, O = 0, nblk = 0, nl = 0, N = 0;
};

namespace detail {

// The breakpoints of a fit of E elements: one axis of E + 1 values (an axis more would be read
// as the leading part of its buffer; a 0-d array is an IndexError at its first axis).
inline void require_breaks(const ArrayArg<double>& breaks, std::int64_t E) {
  constexpr const char* message = "breaks must be one longer than the elements";
  if (extent(breaks, 0) != E + 1 || breaks.ndim() != 1) throw std::invalid_argument(message);
}

// Every piece in [0, P) in exactly one block, each block's pieces before its empty slots.
inline void check_mixing_blocks(const ArrayArg<int>& blocks, std::int64_t P) {
  const std::vector<int> entries = copy_values(blocks);
  {
    std::unordered_set<int> seen;  // at most one entry per slot, whatever P is
    for (const int p : entries) {
      if (p < 0) continue;
      if (p >= P) throw std::invalid_argument("a mixing block names a piece index outside the coefficient tensor");
      if (!seen.insert(p).second) throw std::invalid_argument("a piece appears in two mixing blocks");
    }
    if (static_cast<std::int64_t>(seen.size()) != P)
      throw std::invalid_argument(
          "the mixing blocks do not cover every piece; this kernel writes its output block by block, so an "
          "uncovered piece would come back uninitialised");
  }
  // The kernel ends a block at its first empty slot: a piece after one would never be written.
  const std::size_t nl = static_cast<std::size_t>(blocks.shape[1]);
  for (std::size_t at = 0; at < entries.size(); at += nl) {
    bool empty = false;
    for (std::size_t s = 0; s < nl; ++s) {
      if (entries[at + s] < 0)
        empty = true;
      else if (empty)
        throw std::invalid_argument("a mixing block lists a piece after an empty slot");
    }
  }
}

}  // namespace detail

// Every host check, in order; returns the extents.
inline SegmentShape plan_mr_segment_grad(const SegmentArgs& a) {
  const auto& rc = a.ring_coefficients;
  const auto& pc = a.plunge_coefficients;
  if (rc.ndim() != 4) throw std::invalid_argument("ring coefficients must be (B, P, E, O)");
  if (pc.ndim() != 4) throw std::invalid_argument("plunge coefficients must be (B, P, E, O)");
  const std::int64_t B = rc.shape[0], P = rc.shape[1], E_r = rc.shape[2], O = rc.shape[3];
  const std::int64_t E_p = pc.shape[2];
  if (pc.shape[0] != B || pc.shape[1] != P) throw std::invalid_argument("ring and plunge must share (B, P)");
  if (pc.shape[3] != O) throw std::invalid_argument("ring and plunge must share the order O");
  detail::require_breaks(a.ring_breaks, E_r);
  detail::require_breaks(a.plunge_breaks, E_p);
  require_shape(a.ring_coefficient_gradients, {B, 3, P, E_r, O}, "ring gradients must be (B, 3, P, E, O)");
  require_shape(a.plunge_coefficient_gradients, {B, 3, P, E_p, O}, "plunge gradients must be (B, 3, P, E, O)");
  require_shape(a.rewind_rate, {B, P}, "rewind rate must be (B, P)");
  require_shape(a.rewind_rate_gradient, {B, 3, P}, "rewind rate gradient must be (B, 3, P)");
  if (a.mixing_blocks.ndim() != 2) throw std::invalid_argument("mixing blocks must be (nblk, nlmax)");
  const std::int64_t nblk = a.mixing_blocks.shape[0], nl = a.mixing_blocks.shape[1];
  if (nl > segment_max_nl) throw std::invalid_argument("nlmax exceeds the kernel's MAXNL of 4");
  require_shape(a.mixing_matrices, {B, nblk, nl, nl}, "mixing matrices must be (B, nblk, nl, nl)");
  require_shape(a.mixing_matrix_chi_slopes, {B, nblk, nl, nl}, "mixing slopes must match the matrices");
  detail::check_mixing_blocks(a.mixing_blocks, P);
  require_shape(a.remnant_spin_gradient, {B, 3}, "dchi_f/dtheta must be (B, 3)");
  if (a.t.ndim() != 2 || a.t.shape[0] != B) throw std::invalid_argument("t must be (B, N)");
  // The kernel reads a_0, a_1 and c_0 of every fit, and searches elements in 32-bit arithmetic.
  if (E_r == 0 || E_p == 0 || O == 0)
    throw std::invalid_argument("each fit needs at least one element and one coefficient");
  if (E_r >= index_limit - 1 || E_p >= index_limit - 1) throw std::invalid_argument("a fit has too many elements");
  return {.B = B, .P = P, .E_r = E_r, .E_p = E_p, .O = O, .nblk = nblk, .nl = nl, .N = a.t.shape[1]};
}

// The kernel's view of a call: the staged inputs, the staged results and the scalars.  Each sample
// is done whole, block by block.
class SegmentSample {
 public:
  using Index = std::int64_t;
  using Cplx = detail::Cplx;
  using Out3 = StagedView<std::complex<double>, 3>;
  using Out4 = StagedView<std::complex<double>, 4>;

  // Stages the inputs of `a`; h, dh and dhdt are the results as staged by the launcher.
  SegmentSample(WorkspacePool& pool, const SegmentShape& s, const SegmentArgs& a, double t_split, double t_blend_end,
                const Out3& h, const Out4& dh, const Out3& dhdt)
      : rbrk_(stage_in(pool, mrg_rbrk_slot, a.ring_breaks.data, s.E_r + 1)),
        pbrk_(stage_in(pool, mrg_pbrk_slot, a.plunge_breaks.data, s.E_p + 1)),
        rc_(stage_in(pool, mrg_rc_slot, a.ring_coefficients.data, s.B, s.P, s.E_r, s.O)),
        pc_(stage_in(pool, mrg_pc_slot, a.plunge_coefficients.data, s.B, s.P, s.E_p, s.O)),
        rg_(stage_in(pool, mrg_rg_slot, a.ring_coefficient_gradients.data, s.B, 3, s.P, s.E_r, s.O)),
        pg_(stage_in(pool, mrg_pg_slot, a.plunge_coefficient_gradients.data, s.B, 3, s.P, s.E_p, s.O)),
        rate_(stage_in(pool, mrg_rate_slot, a.rewind_rate.data, s.B, s.P)),
        drate_(stage_in(pool, mrg_drate_slot, a.rewind_rate_gradient.data, s.B, 3, s.P)),
        blk_(stage_in(pool, mrg_blk_slot, a.mixing_blocks.data, s.nblk, s.nl)),
        mix_(stage_in(pool, mrg_mix_slot, a.mixing_matrices.data, s.B, s.nblk, s.nl, s.nl)),
        dmix_(stage_in(pool, mrg_dmix_slot, a.mixing_matrix_chi_slopes.data, s.B, s.nblk, s.nl, s.nl)),
        dchi_(stage_in(pool, mrg_dchi_slot, a.remnant_spin_gradient.data, s.B, 3)),
        t_(stage_in(pool, mrg_t_slot, a.t.data, s.B, s.N)),
        h_(h),
        dh_(dh),
        dhdt_(dhdt),
        t_split_(t_split),
        t_blend_end_(t_blend_end),
        ring_first_(rbrk_(0)),
        ring_last_(rbrk_(s.E_r)),
        plunge_first_(pbrk_(0)),
        plunge_last_(pbrk_(s.E_p)),
        E_r_(static_cast<std::int32_t>(s.E_r)),
        E_p_(static_cast<std::int32_t>(s.E_p)),
        O_(s.O),
        nblk_(s.nblk),
        nl_(s.nl) {}

  // Samples [begin, end) of row b.
  template <bool Deriv>
  void samples(Index b, Index begin, Index end) const {
    for (Index n = begin; n < end; ++n) sample<Deriv>(b, n);
  }

 private:
  StagedView<const double, 1> rbrk_, pbrk_;
  StagedView<const std::complex<double>, 4> rc_, pc_;
  StagedView<const std::complex<double>, 5> rg_, pg_;
  StagedView<const double, 2> rate_;
  StagedView<const double, 3> drate_;
  StagedView<const int, 2> blk_;
  StagedView<const std::complex<double>, 4> mix_, dmix_;
  StagedView<const double, 2> dchi_, t_;
  Out3 h_;
  Out4 dh_;
  Out3 dhdt_;
  double t_split_, t_blend_end_;
  double ring_first_, ring_last_, plunge_first_, plunge_last_;
  std::int32_t E_r_, E_p_;
  Index O_, nblk_, nl_;

  static const double* parts(const std::complex<double>* z) { return reinterpret_cast<const double*>(z); }
  static std::complex<double> out(Cplx z) { return {z.re, z.im}; }

  template <bool Deriv>
  void sample(Index b, Index n) const {
    using namespace detail;
    const double tn = t_(b, n);
    const Ramp ramp = ramp_at(tn, t_split_, t_blend_end_);
    const Located ring = locate(rbrk_.data, E_r_, ring_first_, ring_last_, tn);
    const Located plunge = locate(pbrk_.data, E_p_, plunge_first_, plunge_last_, tn);
    for (Index i = 0; i < nblk_; ++i) {
      Cplx X[segment_max_nl] = {}, Y[3][segment_max_nl] = {}, T[segment_max_nl] = {};
      int W = 0;
      for (; W < nl_; ++W) {
        const int p = blk_(i, W);
        if (p < 0) break;
        const double* const rows[4] = {parts(&rc_(b, p, ring.e, 0)), parts(&rg_(b, 0, p, ring.e, 0)),
                                       parts(&rg_(b, 1, p, ring.e, 0)), parts(&rg_(b, 2, p, ring.e, 0))};
        const Series4 v = series4<Deriv>(rows, O_, ring.u, ring.hw);
        const Cplx V = v.value[0];
        const double omega = rate_(b, p);
        double s, c;
        ::sincos(omega * ring.x, &s, &c);
        X[W] = rotate(s, c, V);
        for (int j = 0; j < 3; ++j) Y[j][W] = rotate(s, c, detrend_term(v.value[j + 1], ring.x * drate_(b, j, p), V));
        if constexpr (Deriv) T[W] = rotate(s, c, clock_term(omega, V, v.deriv));
      }
      for (int r = 0; r < W; ++r) {
        const int q = blk_(i, r);
        const double* F = parts(&mix_(b, i, r, 0));
        const double* K = parts(&dmix_(b, i, r, 0));
        const Cplx M = mixed_sum(F, X, W);
        const Cplx L = mixed_sum(K, X, W);
        const double* const rows[4] = {parts(&pc_(b, q, plunge.e, 0)), parts(&pg_(b, 0, q, plunge.e, 0)),
                                       parts(&pg_(b, 1, q, plunge.e, 0)), parts(&pg_(b, 2, q, plunge.e, 0))};
        const Series4 pl = series4<Deriv>(rows, O_, plunge.u, plunge.hw);
        h_(b, q, n) = out(blend(ramp, pl.value[0], M));
        for (int j = 0; j < 3; ++j)
          dh_(b, j, q, n) = out(blend_gradient(ramp, pl.value[j + 1], dchi_(b, j), L, mixed_sum(F, Y[j], W)));
        if constexpr (Deriv) dhdt_(b, q, n) = out(blend_time(ramp, pl.deriv, mixed_sum(F, T, W), M, pl.value[0]));
      }
    }
  }
};

// Fills h (B, P, N), dh (B, 3, P, N) and, with want_time_derivative, dhdt (B, P, N); without it dhdt
// is the caller's (1, 1, 1) array, staged and never touched.  All three are allocated by the caller
// after the plan.
template <class Space>
void mr_segment_grad(const Space& space, WorkspacePool& pool, const SegmentShape& s, const SegmentArgs& a,
                     double t_split, double t_blend_end, bool want_time_derivative, std::complex<double>* h,
                     std::complex<double>* dh, std::complex<double>* dhdt) {
  const std::int64_t B = s.B, P = s.P, O = s.O, N = s.N;
  const auto h_out = stage_out(pool, mrg_h_slot, h, B, P, N);
  const auto dh_out = stage_out(pool, mrg_dh_slot, dh, B, 3, P, N);
  const bool dt = want_time_derivative;
  const auto dhdt_out = stage_out(pool, mrg_dhdt_slot, dhdt, dt ? B : 1, dt ? P : 1, dt ? N : 1);
  const SegmentSample body(pool, s, a, t_split, t_blend_end, h_out.view, dh_out.view, dhdt_out.view);

  // Work items are runs of consecutive samples of one row (which mostly share their elements'
  // coefficients), cut so that a few rows still spread over every thread, and dealt to the threads
  // as they come free in pieces sized to the team.
  const std::int64_t orders = saturated_product(saturated_product(B, N), saturated_product(P, O));
  const Space run = launch_space(space, work_ns(orders, segment_order_ns));
  const ChunkPlan plan(run, B, N, segment_min_samples, segment_chunks_per_thread);
  if (want_time_derivative)
    Kokkos::parallel_for(
        segment_label, plan.policy(run), KOKKOS_LAMBDA(std::int64_t i) {
          const auto c = plan.item(i);
          body.samples<true>(c.row, c.begin, c.end);
        });
  else
    Kokkos::parallel_for(
        segment_label, plan.policy(run), KOKKOS_LAMBDA(std::int64_t i) {
          const auto c = plan.item(i);
          body.samples<false>(c.row, c.begin, c.end);
        });
  copy_back(h_out);
  copy_back(dh_out);
  if (want_time_derivative) copy_back(dhdt_out);
}

}  // namespace dzz::swsph
