#pragma once
// blend_project: the fused coefficient stage.  For each row, the raw pieces on the shared phi
// grid, the eight PN weights at every sample, per mode the inverse-variance blend of the direct
// estimate with the PN-ratio estimate, and the projection of the blended samples onto element
// coefficients.
//
// The binding runs plan_blend_project (every check), allocates the results, then calls the
// launcher blend_project: the inputs staged, the host data on the calling thread (BlendProject),
// the scratch slots of the calling thread's pool and the four launches.
#include <Kokkos_Core.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "module/staging.hpp"
#include "module/workspace.hpp"
#include "pn/detail/blend_items.hpp"
#include "pn/detail/pack_numerics.hpp"
#include "pn/detail/pn4_series.hpp"
#include "pn/detail/row_tables.hpp"
#include "pn/mode_index.hpp"
#include "pn/weight_rows.hpp"

namespace dzz::pn {

// Kernel labels in launch order; also the per-kernel keys of the timing dict.
inline constexpr int blend_kernel_count = 4;
inline constexpr const char* blend_project_kernels[blend_kernel_count] = {"fused_pieces_weights", "fused_median",
                                                                          "fused_blend", "fused_project"};

// The timing dict's keys, in its order, and the places of its entries: the host steps, the four
// kernels from first_kernel on, the download.
inline constexpr int blend_timing_count = 9;
inline constexpr const char* blend_timing_keys[blend_timing_count] = {
    "host_prep",    "upload",      "bytes_up",      "bytes_down", "fused_pieces_weights",
    "fused_median", "fused_blend", "fused_project", "download"};
using BlendTimings = std::array<double, blend_timing_count>;
namespace blend_timing {
inline constexpr int host_prep = 0, upload = 1, bytes_up = 2, bytes_down = 3, first_kernel = 4, download = 8;
static_assert(std::string_view(blend_timing_keys[first_kernel]) == blend_project_kernels[0]);
static_assert(std::string_view(blend_timing_keys[download]) == "download");
}  // namespace blend_timing

// The kernels' costs on one core: a sample of a row (the pieces and the weights), a sample of a
// row and mode (the median, the blend) and, for the projection, one collocation value times one
// padded output of an element of a row and mode.  From the timing dict at B = 8 and 64, N = 4096,
// K = 8, E = 32, C = 32, O2 = 25 (the best of 7 calls at one thread): 24-27 ns, 4-8 ns, 7-10 ns,
// and 0.2-0.4 ns per value and output.
inline constexpr double fused_pieces_weights_sample_ns = 25.0;
inline constexpr double fused_median_sample_ns = 6.0;
inline constexpr double fused_blend_sample_ns = 8.0;
inline constexpr double fused_project_term_ns = 0.33;

inline constexpr const char* bp_w_slot = "pn.blend_project.w";
inline constexpr const char* bp_blend_slot = "pn.blend_project.blend";
inline constexpr const char* bp_med_slot = "pn.blend_project.med";
inline constexpr const char* bp_vr_slot = "pn.blend_project.vr";
inline constexpr const char* bp_mag_slot = "pn.blend_project.mag";
inline constexpr const char* bp_craw_slot = "pn.blend_project.craw";
inline constexpr const char* bp_phi_slot = "pn.blend_project.phi";
inline constexpr const char* bp_vd_slot = "pn.blend_project.vd";
inline constexpr const char* bp_pvr_slot = "pn.blend_project.pvr";
inline constexpr const char* bp_calr_slot = "pn.blend_project.calr";
inline constexpr const char* bp_i0_slot = "pn.blend_project.i0";
inline constexpr const char* bp_stw_slot = "pn.blend_project.stw";
inline constexpr const char* bp_p2s_slot = "pn.blend_project.p2s";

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

// Every check, in order; nothing is allocated and no kernel runs before they have all passed.
inline BlendPlan plan_blend_project(const BlendArgs& a) {
  const std::int64_t E = extent(a.breaks, 0) - 1;
  if (a.Craw.ndim() != 4 || a.Craw.shape[2] != E) throw std::invalid_argument("Craw must be (B, R, E, O)");
  const std::int64_t B = a.Craw.shape[0], R = a.Craw.shape[1], O = a.Craw.shape[3];

  const std::int64_t N = extent(a.phi, 0);
  const std::int64_t K = extent(a.dIdx, 0);
  require_mode_arrays({&a.rIdx, &a.wIdx, &a.emm}, K);

  require_thetas(a.thetas, B);

  const char* variances = "vD/pvR must be (B, K), calR (K,)";
  require_shape(a.vD, {B, K}, variances);
  require_shape(a.pvR, {B, K}, variances);
  if (extent(a.calR, 0) != K) throw std::invalid_argument(variances);
  require_count(a.calR, K, variances);

  // E * C in 64 bits: a product that overflows matches no stencil length.
  const char* stencil = "projection stencil must be (E * C,)";
  const std::int64_t O2 = extent(a.p2s, 0), C = extent(a.p2s, 1);
  const std::int64_t EC = C < 1 ? -1 : checked_product({E, C});
  if (EC < 0 || extent(a.i0, 0) != EC || extent(a.stw, 0) != EC) throw std::invalid_argument(stencil);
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

  std::vector<BlendModeIndex> modes;
  for (std::int64_t k = 0; k < K; ++k) {
    const BlendModeIndex m{.direct_piece = index_value(a.dIdx, k),
                           .ratio_piece = index_value(a.rIdx, k),
                           .weight_slot = index_value(a.wIdx, k),
                           .emm = index_value(a.emm, k)};
    if (m.direct_piece < 0 || m.direct_piece >= R || m.ratio_piece >= R || m.weight_slot < 0 ||
        m.weight_slot >= mode_weight_count)
      throw std::invalid_argument("mode piece index out of range");
    modes.push_back(m);
  }

  // Beyond the checks above: the element search needs an element, Clenshaw a coefficient, and
  // the host data reads breaks and phi whole.
  if (E < 1 || a.breaks.count() < E + 1) throw std::invalid_argument("breaks must be (E + 1,) with E >= 1");
  if (O < 1) throw std::invalid_argument("Craw must be (B, R, E, O) with O >= 1");
  require_count(a.phi, N, "phi must be (N,)");
  require_product_fits({16, B, K, E, O2}, "the (B, K, E, O2) result is too large");
  require_product_fits({16, 8, B, N}, "the (B, 8, N) scratch is too large");
  require_product_fits({16, B, K, N}, "the (B, K, N) scratch is too large");
  // The projection's collocation buffers hold 32 values.  Checked here with the others rather
  // than after three kernels, so a refused call runs nothing and grows no slot.
  if (C > blend_max_collocation) throw std::invalid_argument("collocation order > 32");
  require_axes(a.breaks, {E + 1}, "breaks");

  return {.B = B,
          .R = R,
          .E = E,
          .O = O,
          .N = N,
          .K = K,
          .C = C,
          .O2 = O2,
          .p_tau = a.p_tau,
          .p_xpc = a.p_xpc,
          .modes = std::move(modes)};
}

// Data pointers of the arguments the host preparation and the kernels read, each aligned.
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

// The inputs as their checked extents read them, each where it lies or, misaligned, copied to a
// slot of `store`.
template <class Store>
BlendInputs stage_blend_inputs(Store& store, const BlendArgs& a, const BlendPlan& p) {
  return {.breaks = stage_in(store, pn_breaks_slot, a.breaks.data, p.E + 1).data,
          .Craw = stage_in(store, bp_craw_slot, a.Craw.data, p.B, p.R, p.E, p.O).data,
          .phi = stage_in(store, bp_phi_slot, a.phi.data, p.N).data,
          .thetas = stage_in(store, pn_thetas_slot, a.thetas.data, p.B, 3).data,
          .vD = stage_in(store, bp_vd_slot, a.vD.data, p.B, p.K).data,
          .pvR = stage_in(store, bp_pvr_slot, a.pvR.data, p.B, p.K).data,
          .calR = stage_in(store, bp_calr_slot, a.calR.data, p.K).data,
          .i0 = stage_in(store, bp_i0_slot, a.i0.data, p.E * p.C).data,
          .stw = stage_in(store, bp_stw_slot, a.stw.data, p.E * p.C).data,
          .p2s = stage_in(store, bp_p2s_slot, a.p2s.data, p.O2, p.C).data};
}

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
  // The host data, timed as host_prep: each sample's element and local coordinate, each row's PN
  // table, p2s transposed, each mode's phase factor.
  BlendProject(const Space& space, const BlendPlan& plan, const BlendArgs& args, BlendTimings* timings)
      : space_(space), plan_(plan), in_(stage_blend_inputs(scratch_, args, plan)), timer_(timings) {
    const auto t_prep = StageTimer::Clock::now();
    locate_samples();
    pn_tables_ = weight_tables(plan.B, in_.thetas);
    transpose_p2s();
    phase_modes();
    record_host_steps(t_prep);
  }

  // The scratch slots of `pool`, then the four launches into tau (B, N) and coefs (B, K, E, O2).
  // Each launch runs on the team or, too small to repay waking it, on the calling thread; the two
  // per-chunk kernels cut the rows by the plan of their own instance.
  void run(WorkspacePool& pool, std::complex<double>* coefs, double* tau) {
    const BlendKernel k = kernel(pool, coefs, tau);
    const std::int64_t BN = saturated_product(k.B, k.N), BKN = saturated_product(BN, k.K);
    const std::int64_t BKE = saturated_product(saturated_product(k.B, k.K), k.E);
    const std::int64_t terms = saturated_product(BKE, saturated_product(k.C, k.O2_padded));
    const auto [pieces_space, pieces] = chunked(k, work_ns(BN, fused_pieces_weights_sample_ns));
    launch(0, pieces_space, pieces.items(),
           [k, pieces](std::int64_t i) { detail::pieces_weights_item<Order>(k, pieces, i); });
    launch(1, launch_space(space_, work_ns(BKN, fused_median_sample_ns)), k.B * k.K,
           [k](std::int64_t i) { detail::median_item<Order>(k, i); });
    const auto [blend_space, blend] = chunked(k, work_ns(BKN, fused_blend_sample_ns));
    launch(2, blend_space, blend.items(), [k, blend](std::int64_t i) { detail::blend_item<Order>(k, blend, i); });
    launch(3, launch_space(space_, work_ns(terms, fused_project_term_ns)), k.K * k.B * k.E,
           [k](std::int64_t i) { detail::project_item<Order>(k, i); });
    record_download();
  }

 private:
  void locate_samples() {
    sample_element_.resize(static_cast<std::size_t>(plan_.N));
    sample_x_.resize(static_cast<std::size_t>(plan_.N));
    for (std::int64_t n = 0; n < plan_.N; ++n) {
      const std::int64_t e = sample_element(in_.breaks, plan_.E, in_.phi[n]);
      sample_element_[static_cast<std::size_t>(n)] = e;
      sample_x_[static_cast<std::size_t>(n)] = element_t(in_.breaks, e, in_.phi[n]);
    }
  }

  // p2s (O2, C) as (C, O2 padded to whole lane groups), zero in the padding.
  void transpose_p2s() {
    const std::int64_t C = plan_.C, O2p = padded_outputs();
    p2s_t_.assign(static_cast<std::size_t>(C * O2p), 0.0);
    for (std::int64_t o = 0; o < plan_.O2; ++o)
      for (std::int64_t j = 0; j < C; ++j) p2s_t_[static_cast<std::size_t>(j * O2p + o)] = in_.p2s[o * C + j];
  }

  // exp(i (m pi / 2 - pi)) of each mode, (re, im).
  void phase_modes() {
    mode_phase_.resize(static_cast<std::size_t>(2 * plan_.K));
    for (std::int64_t k = 0; k < plan_.K; ++k) {
      const double a =
          std::fma(plan_.modes[static_cast<std::size_t>(k)].emm * std::numbers::pi, 0.5, -std::numbers::pi);
      mode_phase_[static_cast<std::size_t>(2 * k)] = std::cos(a);
      mode_phase_[static_cast<std::size_t>(2 * k + 1)] = std::sin(a);
    }
  }

  // Host preparation from t_prep; nothing to upload, since every input is read in place.
  void record_host_steps(StageTimer::Clock::time_point t_prep) {
    if (!timer_.enabled()) return;
    timer_.record(blend_timing::host_prep, t_prep, StageTimer::Clock::now());
    Kokkos::fence();
    const auto t = StageTimer::Clock::now();
    Kokkos::fence();
    timer_.record(blend_timing::upload, t, StageTimer::Clock::now());
    timer_.record(blend_timing::bytes_up, t, t);
    timer_.record(blend_timing::bytes_down, t, t);
  }

  // The results live in the NumPy arrays already: the download is two back-to-back readings.
  void record_download() {
    if (!timer_.enabled()) return;
    Kokkos::fence();
    const auto t1 = StageTimer::Clock::now();
    const auto t2 = StageTimer::Clock::now();
    timer_.record(blend_timing::download, t1, t2);
  }

  // What the kernels read and write; the scratch slots taken from `pool` in the order W, blend,
  // med, vR, mag.
  BlendKernel kernel(WorkspacePool& pool, std::complex<double>* coefs, double* tau) const {
    const BlendPlan& p = plan_;
    const auto slot = [&pool](const char* name, std::int64_t n) {
      return pool.get<double>(name, static_cast<std::uint64_t>(n));
    };
    const auto complex_slot = [&pool](const char* name, std::int64_t n) {
      return reinterpret_cast<double*>(pool.get<std::complex<double>>(name, static_cast<std::uint64_t>(n)));
    };
    return {.B = p.B,
            .R = p.R,
            .E = p.E,
            .O = p.O,
            .N = p.N,
            .K = p.K,
            .C = p.C,
            .O2 = p.O2,
            .p_tau = p.p_tau,
            .p_xpc = p.p_xpc,
            .craw = reinterpret_cast<const double*>(in_.Craw),
            .modes = p.modes.data(),
            .mode_phase = mode_phase_.data(),
            .sample_element = sample_element_.data(),
            .sample_x = sample_x_.data(),
            .pn_tables = pn_tables_.data(),
            .vD = in_.vD,
            .pvR = in_.pvR,
            .calR = in_.calR,
            .i0 = in_.i0,
            .stw = in_.stw,
            .p2s_t = p2s_t_.data(),
            .O2_padded = padded_outputs(),
            .tau = tau,
            .coefs = reinterpret_cast<double*>(coefs),
            .W = complex_slot(bp_w_slot, 8 * p.B * p.N),
            .blend = complex_slot(bp_blend_slot, p.B * p.K * p.N),
            .med = slot(bp_med_slot, p.B * p.K),
            .vR = slot(bp_vr_slot, p.B * p.K),
            .mag = slot(bp_mag_slot, p.B * p.K * p.N)};
  }

  // The instance of a per-chunk launch of estimate_ns, and the chunk plan of that instance.
  std::pair<Space, ChunkPlan> chunked(const BlendKernel& k, std::int64_t estimate_ns) const {
    const Space space = launch_space(space_, estimate_ns);
    return {space, sample_plan(space, k.B, k.N)};
  }

  // Kernel `kernel` of blend_project_kernels over [0, n) on `space`, dealt to its threads as they
  // come free, timed as its own key.  Each launch completes before the next reads its results.
  template <class Body>
  void launch(int kernel, const Space& space, std::int64_t n, const Body& body) {
    timer_.start();
    Kokkos::parallel_for(blend_project_kernels[kernel], dealt_range(space, 0, n), body);
    timer_.stop(blend_timing::first_kernel + kernel);
  }

  std::int64_t padded_outputs() const {
    constexpr std::int64_t V = blend_project_lanes;
    return (plan_.O2 + V - 1) / V * V;
  }

  Space space_;
  const BlendPlan& plan_;
  CallScratch scratch_;  // misaligned inputs' copies, before in_
  BlendInputs in_;
  StageTimer timer_;
  std::vector<std::int64_t> sample_element_;
  std::vector<double> sample_x_;
  std::vector<double> pn_tables_;
  std::vector<double> mode_phase_;
  std::vector<double> p2s_t_;
};

// The launcher: coefs (B, K, E, O2) and tau (B, N), allocated by the caller after
// plan_blend_project; per-kernel seconds to *timings when it is not null.  O = 25 runs the
// instantiation with the series length fixed at 25.
template <class Space>
void blend_project(const Space& space, WorkspacePool& pool, const BlendPlan& plan, const BlendArgs& args,
                   BlendTimings* timings, std::complex<double>* coefs, double* tau) {
  if (plan.O == 25)
    BlendProject<Space, 25>(space, plan, args, timings).run(pool, coefs, tau);
  else
    BlendProject<Space, 0>(space, plan, args, timings).run(pool, coefs, tau);
}

}  // namespace dzz::pn
