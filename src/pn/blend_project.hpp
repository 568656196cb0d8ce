#pragma once
// blend_project: the fused coefficient stage.  For each row, the raw pieces on the shared phi
// grid, the eight PN weights at every sample, per mode the inverse-variance blend of the direct
// estimate with the PN-ratio estimate, and the projection of the blended samples onto element
// coefficients.
//
// The binding runs plan_blend_project (every check), builds a BlendProject (host data on the
// calling thread), allocates the results, then calls run: the scratch slots of the calling
// thread's pool and the four launches.  Inputs are read in place (aligned by the binding).
#include <Kokkos_Core.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <initializer_list>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/array_arg.hpp"
#include "module/workspace.hpp"
#include "pn/detail/blend_chunk_count.hpp"
#include "pn/detail/blend_items.hpp"
#include "pn/detail/pn4_series.hpp"

namespace dzz::pn {

// Kernel labels in launch order; also the per-kernel keys of the timing dict.
inline constexpr const char* blend_project_kernels[4] = {"fused_pieces_weights", "fused_median", "fused_blend",
                                                         "fused_project"};

// The timing dict's keys, in its order.
inline constexpr int blend_timing_count = 9;
inline constexpr const char* blend_timing_keys[blend_timing_count] = {
    "host_prep",    "upload",      "bytes_up",      "bytes_down", "fused_pieces_weights",
    "fused_median", "fused_blend", "fused_project", "download"};
using BlendTimings = std::array<double, blend_timing_count>;

inline constexpr const char* bp_w_slot = "bp_W";
inline constexpr const char* bp_blend_slot = "bp_blend";
inline constexpr const char* bp_med_slot = "bp_med";
inline constexpr const char* bp_vr_slot = "bp_vR";
inline constexpr const char* bp_mag_slot = "bp_mag";

// The arguments in Python order, as the binding converted them.
struct BlendArgs {
  ArrayArg<double> breaks;
  ArrayArg<std::complex<double>> Craw;
  ArrayArg<double> phi;
  int p_tau, p_xpc;
  ArrayArg<int> dIdx, rIdx, wIdx, emm;
  ArrayArg<double> thetas, vD, pvR, calR;
  ArrayArg<std::int64_t> i0;
  ArrayArg<double> stw, p2s;
};

// The sizes and the mode table that the checks establish.
struct BlendPlan {
  std::int64_t B = 0, R = 0, E = 0, O = 0, N = 0, K = 0, C = 0, O2 = 0;
  int p_tau = 0, p_xpc = 0;
  std::vector<BlendModeIndex> modes;
};

namespace detail {

// Element k of a mode array, read as the binding layer's checked accessor reads it: one index
// into an array of another rank is an IndexError.
inline std::int32_t mode_entry(const ArrayArg<int>& a, std::int64_t k) {
  if (a.ndim() != 1) throw std::out_of_range("index dimension mismatch: 1 (ndim = " + std::to_string(a.ndim()) + ")");
  return value_at(a, k);
}

// The byte count of a product of extents, or false when it does not fit in 63 bits.
inline bool fits_bytes(std::initializer_list<std::int64_t> extents, std::int64_t item) {
  std::int64_t n = item;
  for (const std::int64_t x : extents)
    if (__builtin_mul_overflow(n, x, &n)) return false;
  return true;
}

}  // namespace detail

// Every check, in order; nothing is allocated and no kernel runs before they have all passed.
inline BlendPlan plan_blend_project(const BlendArgs& a) {
  BlendPlan p;
  const std::int64_t E = extent(a.breaks, 0) - 1;
  if (a.Craw.ndim() != 4 || a.Craw.shape[2] != E) throw std::invalid_argument("Craw must be (B, R, E, O)");
  const std::int64_t B = a.Craw.shape[0], R = a.Craw.shape[1], O = a.Craw.shape[3];

  const std::int64_t N = extent(a.phi, 0);
  const std::int64_t K = extent(a.dIdx, 0);
  if (extent(a.rIdx, 0) != K || extent(a.wIdx, 0) != K || extent(a.emm, 0) != K)
    throw std::invalid_argument("mode index arrays must be (K,)");

  if (a.thetas.ndim() != 2 || a.thetas.shape[0] != B || a.thetas.shape[1] != 3)
    throw std::invalid_argument("thetas must be (B, 3)");

  const char* variances = "vD/pvR must be (B, K), calR (K,)";
  if (a.vD.ndim() != 2 || a.vD.shape[0] != B || a.vD.shape[1] != K) throw std::invalid_argument(variances);
  if (a.pvR.ndim() != 2 || a.pvR.shape[0] != B || a.pvR.shape[1] != K) throw std::invalid_argument(variances);
  if (extent(a.calR, 0) != K) throw std::invalid_argument(variances);
  require_count(a.calR, K, variances);

  // E * C in 64 bits: a product that overflows matches no stencil length.
  const char* stencil = "projection stencil must be (E * C,)";
  const std::int64_t O2 = extent(a.p2s, 0), C = extent(a.p2s, 1);
  std::int64_t EC = 0;
  if (C < 1 || __builtin_mul_overflow(E, C, &EC) || extent(a.i0, 0) != EC || extent(a.stw, 0) != EC)
    throw std::invalid_argument(stencil);
  require_count(a.i0, EC, stencil);
  require_count(a.stw, EC, stencil);
  require_count(a.p2s, O2 * C, stencil);

  if (a.p_tau < 0 || a.p_tau >= R || a.p_xpc < 0 || a.p_xpc >= R)
    throw std::invalid_argument("tau/xpc piece index out of range");

  // i0 + 1 < N, written so that i0 near 2**63 cannot wrap past the test.
  for (std::int64_t j = 0; j < EC; ++j) {
    const std::int64_t i = value_at(a.i0, j);
    if (i < 0 || i >= N - 1) throw std::invalid_argument("stencil index out of range");
  }

  p.modes.resize(static_cast<std::size_t>(K));
  for (std::int64_t k = 0; k < K; ++k) {
    BlendModeIndex& m = p.modes[static_cast<std::size_t>(k)];
    m.direct_piece = detail::mode_entry(a.dIdx, k);
    m.ratio_piece = detail::mode_entry(a.rIdx, k);
    m.weight_slot = detail::mode_entry(a.wIdx, k);
    m.emm = detail::mode_entry(a.emm, k);
    if (m.direct_piece < 0 || m.direct_piece >= R || m.ratio_piece >= R || m.weight_slot < 0 ||
        m.weight_slot >= mode_weight_count)
      throw std::invalid_argument("mode piece index out of range");
  }

  // Beyond the checks above: the element search needs an element, Clenshaw a coefficient, and
  // the host data reads breaks and phi whole.
  if (E < 1 || a.breaks.count() < E + 1) throw std::invalid_argument("breaks must be (E + 1,) with E >= 1");
  if (O < 1) throw std::invalid_argument("Craw must be (B, R, E, O) with O >= 1");
  require_count(a.phi, N, "phi must be (N,)");
  if (!detail::fits_bytes({B, K, E, O2}, 16)) throw std::length_error("the (B, K, E, O2) result is too large");
  if (!detail::fits_bytes({8, B, N}, 16)) throw std::length_error("the (B, 8, N) scratch is too large");
  if (!detail::fits_bytes({B, K, N}, 16)) throw std::length_error("the (B, K, N) scratch is too large");
  // The projection's collocation buffers hold 32 values.  Checked here with the others rather
  // than after three kernels, so a refused call runs nothing and grows no slot.
  if (C > blend_max_collocation) throw std::invalid_argument("collocation order > 32");

  p.B = B, p.R = R, p.E = E, p.O = O, p.N = N, p.K = K, p.C = C, p.O2 = O2;
  p.p_tau = a.p_tau, p.p_xpc = a.p_xpc;
  return p;
}

// Aligned data pointers of the arguments the host preparation and the kernels read.
struct BlendInputs {
  const double* breaks;
  const std::complex<double>* Craw;
  const double* phi;
  const double* thetas;
  const double* vD;
  const double* pvR;
  const double* calR;
  const std::int64_t* i0;
  const double* stw;
  const double* p2s;
};

// Per-stage seconds into a BlendTimings, each stage framed by global fences; does nothing (no
// fence) when there is nowhere to write.  The clock is monotonic, so no duration is negative.
class StageTimer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StageTimer(BlendTimings* timings) : timings_(timings), start_(Clock::now()) {}

  bool enabled() const { return timings_ != nullptr; }

  void start() {
    if (!enabled()) return;
    Kokkos::fence();
    start_ = Clock::now();
  }

  void stop(int key) {
    if (!enabled()) return;
    Kokkos::fence();
    record(key, start_, Clock::now());
  }

  void record(int key, Clock::time_point from, Clock::time_point to) {
    if (enabled()) (*timings_)[static_cast<std::size_t>(key)] = std::chrono::duration<double>(to - from).count();
  }

 private:
  BlendTimings* timings_;
  Clock::time_point start_;
};

// One call, instantiated with the series length fixed at 25 (Order = 25) or taken from the
// data (Order = 0); the two differ only in the kernels' Clenshaw loops and give the same bits.
template <class Space, int Order>
class BlendProject {
 public:
  using Policy = Kokkos::RangePolicy<Space, Kokkos::IndexType<std::int64_t>>;

  // The host data: each sample's element and local coordinate, each row's PN table, each mode's
  // phase factor.
  BlendProject(const Space& space, const BlendPlan& plan, const BlendInputs& in, BlendTimings* timings)
      : space_(space), plan_(plan), in_(in), timer_(timings) {
    const auto t_prep = StageTimer::Clock::now();
    const std::int64_t E = plan.E, N = plan.N;
    sample_element_.resize(static_cast<std::size_t>(N));
    sample_x_.resize(static_cast<std::size_t>(N));
    for (std::int64_t n = 0; n < N; ++n) {
      const double x = in.phi[n];
      std::int64_t lo = 0, hi = E - 1;
      while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo + 1) / 2;
        if (x < in.breaks[mid])
          hi = mid - 1;
        else
          lo = mid;
      }
      sample_element_[static_cast<std::size_t>(n)] = lo;
      sample_x_[static_cast<std::size_t>(n)] = (x - in.breaks[lo]) * 2 / (in.breaks[lo + 1] - in.breaks[lo]) - 1;
    }
    pn_tables_.resize(static_cast<std::size_t>(plan.B * mode_coeff_count));
    for (std::int64_t b = 0; b < plan.B; ++b)
      mode_coeffs(pn_tables_.data() + b * mode_coeff_count, in.thetas[3 * b], in.thetas[3 * b + 1],
                  in.thetas[3 * b + 2]);
    const std::int64_t C = plan.C, O2p = padded_outputs();
    p2s_t_.assign(static_cast<std::size_t>(C * O2p), 0.0);
    for (std::int64_t o = 0; o < plan.O2; ++o)
      for (std::int64_t j = 0; j < C; ++j) p2s_t_[static_cast<std::size_t>(j * O2p + o)] = in.p2s[o * C + j];
    mode_phase_.resize(static_cast<std::size_t>(2 * plan.K));
    for (std::int64_t k = 0; k < plan.K; ++k) {
      const double a = std::fma(plan.modes[static_cast<std::size_t>(k)].emm * std::numbers::pi, 0.5, -std::numbers::pi);
      mode_phase_[static_cast<std::size_t>(2 * k)] = std::cos(a);
      mode_phase_[static_cast<std::size_t>(2 * k + 1)] = std::sin(a);
    }
    if (timer_.enabled()) {
      timer_.record(0, t_prep, StageTimer::Clock::now());
      // Nothing to upload: every input is read in place.
      Kokkos::fence();
      const auto t = StageTimer::Clock::now();
      Kokkos::fence();
      timer_.record(1, t, StageTimer::Clock::now());
      timer_.record(2, t, t);
      timer_.record(3, t, t);
    }
  }

  // The scratch slots, then the four launches into tau (B, N) and coefs (B, K, E, O2).
  void run(std::complex<double>* coefs, double* tau) {
    const BlendPlan& p = plan_;
    WorkspacePool& pool = thread_workspace_pool();
    auto* W = pool.get<std::complex<double>>(bp_w_slot, static_cast<std::uint64_t>(8 * p.B * p.N));
    auto* blend = pool.get<std::complex<double>>(bp_blend_slot, static_cast<std::uint64_t>(p.B * p.K * p.N));
    double* med = pool.get<double>(bp_med_slot, static_cast<std::uint64_t>(p.B * p.K));
    double* vR = pool.get<double>(bp_vr_slot, static_cast<std::uint64_t>(p.B * p.K));
    double* mag = pool.get<double>(bp_mag_slot, static_cast<std::uint64_t>(p.B * p.K * p.N));

    const std::int64_t chunks = blend_chunk_count(p.B, p.N);
    const std::int64_t L = (p.N + chunks - 1) / chunks;
    const BlendKernel k{p.B,
                        p.R,
                        p.E,
                        p.O,
                        p.N,
                        p.K,
                        p.C,
                        p.O2,
                        chunks,
                        L,
                        p.p_tau,
                        p.p_xpc,
                        reinterpret_cast<const double*>(in_.Craw),
                        p.modes.data(),
                        mode_phase_.data(),
                        sample_element_.data(),
                        sample_x_.data(),
                        pn_tables_.data(),
                        in_.vD,
                        in_.pvR,
                        in_.calR,
                        in_.i0,
                        in_.stw,
                        p2s_t_.data(),
                        padded_outputs(),
                        tau,
                        reinterpret_cast<double*>(coefs),
                        reinterpret_cast<double*>(W),
                        reinterpret_cast<double*>(blend),
                        med,
                        vR,
                        mag};

    launch(0, p.B * chunks, [k](std::int64_t i) { detail::pieces_weights_item<Order>(k, i); });
    launch(1, p.B * p.K, [k](std::int64_t i) { detail::median_item<Order>(k, i); });
    launch(2, p.B * chunks, [k](std::int64_t i) { detail::blend_item<Order>(k, i); });
    launch(3, p.K * p.B * p.E, [k](std::int64_t i) { detail::project_item<Order>(k, i); });
    if (timer_.enabled()) {
      // The results live in the NumPy arrays already: the download is two back-to-back readings.
      Kokkos::fence();
      const auto t1 = StageTimer::Clock::now();
      const auto t2 = StageTimer::Clock::now();
      timer_.record(8, t1, t2);
    }
  }

 private:
  // Kernel `kernel` of blend_project_kernels over [0, n), timed as its own key.
  template <class Body>
  void launch(int kernel, std::int64_t n, const Body& body) {
    timer_.start();
    Kokkos::parallel_for(blend_project_kernels[kernel], Policy(space_, 0, n), body);
    timer_.stop(4 + kernel);
  }

  std::int64_t padded_outputs() const {
    constexpr std::int64_t V = blend_project_lanes;
    return (plan_.O2 + V - 1) / V * V;
  }

  Space space_;
  const BlendPlan& plan_;
  BlendInputs in_;
  StageTimer timer_;
  std::vector<std::int64_t> sample_element_;
  std::vector<double> sample_x_;
  std::vector<double> pn_tables_;
  std::vector<double> mode_phase_;
  std::vector<double> p2s_t_;
};

}  // namespace dzz::pn
