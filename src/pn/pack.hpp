#pragma once
// pack_one_row: the extension pack of one source point.  The element fit of the time map t(phi),
// the angular momentum J(phi) and K modes is continued below its first break phi0 down to f_low
// by a 4PN arm, aligned with the fit where the PN angular momentum equals the fit's (the
// J-action anchor) or at the fit's edge frequency (the omega seam); the arm's mode content,
// scaled by the fit/PN ratio R_edge measured above the join, rolls into the fit's at phi0; and
// the joined time map and content are described by knots and not-a-knot cubic splines.
//
// The arm: on a log grid X of n_x values of x = v^2, dt/dx = -(dE/dx)/F and dphi/dx = x^1.5
// dt/dx are integrated by splines, shifted so that the arm's phase and time equal the fit's at
// the anchor, and splined over phase (x(phi), t(phi)).  The knots are equally spaced in phase
// from the arm's phase at f_low to the fit's last break, n_per_orbit per orbit (at least 64);
// below phi0 times and content come from the arm, from phi0 on from the fit.
//
// Three loops carry the work per knot or mode: "pack_time_map" and "pack_mode_content" over
// the knots, "pack_mode_splines" over the modes and phi(t).  More run without a label of their
// own: the arm's grid and points, its spline sweeps beside the R_edge phases, the splines' shares
// of their knots beside the R_edge medians per mode.  Every other step runs on the thread that
// builds the row.  The Loops policy decides where the loops run: the labelled ones as
// kernels on a parallel space and the others on the calling thread (KernelLoops, the scalar
// binding), every loop plain on one thread (PlainLoops), or every loop shared in runs of items
// with the helper threads of the batched builder (SharedLoops).  The same bodies run in every
// policy and each item owns its outputs, so the bits do not change.  Every buffer a body writes
// is allocated before its loop, so the bodies allocate nothing and throw nothing.
//
// pack_one_row throws nothing: every failure is a PackStatus.  Its buffers come from malloc
// (PackBuffer), so a failed allocation is std::bad_alloc in every build (a sanitizer's operator
// new aborts instead), which becomes status 8.
#include <Kokkos_Core.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "pn/detail/pack_numerics.hpp"
#include "pn/detail/pn4_series.hpp"

namespace dzz::pn {

// A malloc'd array that owns its elements (trivially copyable ones) and leaves them
// uninitialised: every buffer of the builder is written before it is read, so its pages are
// first touched where it is filled (inside the kernels, on every thread).  A failed or impossible
// allocation throws std::bad_alloc; release() hands the memory to a new owner, who frees it with
// std::free.
template <class T>
class PackBuffer {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  PackBuffer() = default;
  explicit PackBuffer(std::size_t n) { allocate(n); }
  PackBuffer(PackBuffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  PackBuffer& operator=(PackBuffer&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  PackBuffer(const PackBuffer&) = delete;
  PackBuffer& operator=(const PackBuffer&) = delete;
  ~PackBuffer() { std::free(data_); }

  // n elements, uninitialised; the previous ones are dropped.
  void allocate(std::size_t n) {
    T* p = nullptr;
    if (n != 0) {
      if (n > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T)) throw std::bad_alloc();
      p = static_cast<T*>(std::malloc(n * sizeof(T)));
      if (p == nullptr) throw std::bad_alloc();
    }
    std::free(data_);
    data_ = p;
    size_ = n;
  }
  void assign(std::size_t n, const T& value) {
    allocate(n);
    std::fill(data_, data_ + n, value);
  }
  T* release() noexcept {
    size_ = 0;
    return std::exchange(data_, nullptr);
  }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T& front() noexcept { return data_[0]; }
  T& back() noexcept { return data_[size_ - 1]; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

// The builder's input: one source point's fits (borrowed) and the options.
struct PackIn {
  const double* breaks = nullptr;                    // E + 1
  const std::complex<double>* tau_coefs = nullptr;   // E x O, real part used
  const std::complex<double>* J_coefs = nullptr;     // E x O, real part used
  const std::complex<double>* mode_coefs = nullptr;  // K x E x O
  const std::int32_t* l = nullptr;                   // K, not read here
  const std::int32_t* m = nullptr;                   // K
  const std::int32_t* weight_index = nullptr;        // K slots 0..7
  std::int32_t E = 0;
  std::int32_t O = 0;
  std::int32_t K = 0;
  double q = 0.0, chi1z = 0.0, chi2z = 0.0;
  double f_low = 0.0;  // cycles per M
  double roll_orbits = 4.0;
  double anchor_orbits = 4.0;
  std::int32_t n_per_orbit = 256;
  std::int32_t n_x = 6000;
  bool seam_anchor_omega = false;
  bool ratio_powerlaw = false;
  bool n_x_rule = false;
  double n_x_err_target = 1e-6;
};

// The pack.  The caller zero-initialises it; a non-zero status leaves the vectors empty and n = 0.
struct PackOut {
  std::int32_t n = 0;       // knots
  std::int32_t i_edge = 0;  // first knot at or above phi0
  PackBuffer<double> t_knots, phi_knots;
  PackBuffer<double> phi_c;                 // 4 x (n - 1): phi(t)
  PackBuffer<std::complex<double>> mode_c;  // K x 4 x (n - 1): content(phi)
  PackBuffer<std::complex<double>> R_edge;  // K
  PackBuffer<double> edge_step_rel;         // K
  double Phi_start = 0.0, Phi_edge = 0.0, Phi_anchor = 0.0;
  double x_anchor = 0.0, J_anchor = 0.0;
  double orbits_added = 0.0, t_added = 0.0;
  double f22_start = 0.0, f22_edge = 0.0, dt_edge = 0.0;
  double n_x = 0.0;  // grid size used
};

enum PackStatus : int {
  pack_built = 0,
  pack_declined = 1,  // f_low inside the fit's reach
  pack_f_low_not_positive = 2,
  pack_no_anchor = 3,  // J anchor without root in x in [1e-4, 0.2]
  pack_dt_dx_not_positive = 4,
  pack_not_monotonic = 5,     // joined time map
  pack_spline_too_short = 6,  // a spline of fewer than 4 knots
  pack_knot_count = 7,        // knot count NaN or beyond int32
  pack_out_of_memory = 8,
};

// The loops of pack_one_row, called on the thread that builds the row:
//   loops(label, n, estimate_ns, body): a labelled loop of n items of estimate_ns in all on one core;
//   loops.inner(n, body, heavy = 0): a loop without a label, whose first `heavy` items are long
//   (a policy that shares the items gives each of them a run of its own);
//   loops.shared(): whether other threads take part in the loops.  Splines that share their
//   knots are then split into one item per spline (and their pieces into runs); on one thread
//   they run side by side instead, where one chain's latency hides another's.  The same
//   operations either way.
// Each returns once body(i) has run for every i in [0, n), its writes visible to the caller.  The
// bodies are noexcept.

// The labelled loops as kernels on `space`: on the team, or on the calling thread when too small
// to repay waking it (fenced before the next step reads them).  The rest on the calling thread.
// pack_one_row turns every exception into the row's status; a team that launch_space refuses is the
// call's, not the row's, so its exception is kept in `refusal` for the caller to throw.
template <class Space>
struct KernelLoops {
  Space space;
  std::exception_ptr* refusal;
  template <class Body>
  void operator()(const char* label, std::int64_t n, std::int64_t estimate_ns, const Body& body) const {
    const Space where = [&] {
      try {
        return launch_space(space, estimate_ns);
      } catch (...) {
        *refusal = std::current_exception();
        throw;
      }
    }();
    Kokkos::parallel_for(label, Kokkos::RangePolicy<Space, Kokkos::IndexType<std::int64_t>>(where, 0, n), body);
    where.fence();
  }
  template <class Body>
  void inner(std::int64_t n, const Body& body, std::int64_t = 0) const {
    for (std::int64_t i = 0; i < n; ++i) body(i);
  }
  static constexpr bool shared() { return false; }
};

// Every loop on the calling thread, in index order.
struct PlainLoops {
  template <class Body>
  void operator()(const char*, std::int64_t n, std::int64_t, const Body& body) const {
    inner(n, body);
  }
  template <class Body>
  void inner(std::int64_t n, const Body& body, std::int64_t = 0) const {
    for (std::int64_t i = 0; i < n; ++i) body(i);
  }
  static constexpr bool shared() { return false; }
};

inline constexpr const char* pack_time_map_label = "pack_time_map";
inline constexpr const char* pack_mode_content_label = "pack_mode_content";
inline constexpr const char* pack_mode_splines_label = "pack_mode_splines";

// The labelled loops' items on one core: a knot of the time map; a knot of the content (its PN
// weights) and each of its modes; a mode's spline per knot.  A row of 13173 knots and K = 8 takes
// 6.3 ms at one thread, 480 ns per knot in all; these shares of it follow the operation counts (a
// series of O terms per knot and mode, a tridiagonal sweep per knot and mode).
inline constexpr double pack_time_map_knot_ns = 40.0;
inline constexpr double pack_mode_content_knot_ns = 40.0;
inline constexpr double pack_mode_content_mode_ns = 40.0;
inline constexpr double pack_mode_splines_knot_ns = 15.0;

namespace detail {

inline constexpr double pi = 3.141592653589793;
// Pieces of a spline per item of the loops that form the arm's pieces from their slopes.
inline constexpr std::int64_t spline_piece_run = 64;
inline std::int64_t piece_runs(std::int64_t pieces) {
  return pieces / spline_piece_run + (pieces % spline_piece_run != 0);
}
inline constexpr double two_pi = 6.283185307179586;
inline constexpr int edge_samples = 256;  // phases of the R_edge medians
inline constexpr int ratio_samples = 64;  // phases of the power-law fit
inline constexpr int ratio_min_pairs = 32;

// a * b * c elements, or std::bad_alloc when the count does not fit.
inline std::size_t elements(std::int64_t a, std::int64_t b, std::int64_t c = 1) {
  const std::int64_t n = a < 0 || b < 0 || c < 0 ? -1 : checked_product({a, b, c});
  if (n < 0) throw std::bad_alloc();
  return static_cast<std::size_t>(n);
}

// The eight PN weights of the source point at v, from its factors.
inline void weights_at(const double* factors, double v, std::complex<double>* h) {
  double re[mode_weight_count], im[mode_weight_count];
  mode_weights_at<1>(factors, re, im, v, std::log(v));
  for (int j = 0; j < mode_weight_count; ++j) h[j] = {re[j], im[j]};
}

// Where the arm would start, x_low = (pi f_low)^(2/3), with the fit's J at its first break, and
// whether the row is built: status 2 when f_low is not positive, 1 (declined) when f_low lies
// within the fit's reach (the PN angular momentum at x_low not above the fit's J there, or the
// binding energy not falling), else 0 (a NaN f_low too, which fails a later step).
struct ArmStart {
  int status = pack_built;
  double x_low = 0.0, J0 = 0.0;
};

inline ArmStart arm_start(const PackIn& in) {
  const double pf = pi * in.f_low;
  if (pf <= 0.0) return {.status = pack_f_low_not_positive};
  const double J0 = cheb_pieces_eval_re({in.breaks, in.J_coefs, in.E, in.O}, in.breaks[0]);
  const double x_low = std::pow(pf, 0.6666666666666666);
  const bool declined = pn4_L(x_low, in.q, in.chi1z, in.chi2z) <= J0 * 1.000000000001 ||
                        pn4_dE_dx(x_low, in.q, in.chi1z, in.chi2z) >= 0.0;
  return {.status = declined ? pack_declined : pack_built, .x_low = x_low, .J0 = J0};
}

// One row's build, step by step; each step returns a status (0: go on).
class RowBuild {
 public:
  RowBuild(const PackIn& in, PackOut& out) : in_(in), out_(out) {}

  template <class Loops>
  int run(const Loops& loops) {
    // The steps in order, each loop between the steps that feed and read it; the three labelled
    // loops run back to back (a team woken once stays awake).  The steps are pure functions of
    // what comes before them, and the statuses keep their order: 5 before 6.
    int s = anchor();
    if (s == 0) s = arm_grid();
    if (s == 0) {
      loops.inner(n_x_, [this](std::int64_t i) noexcept { arm_abscissa(i); });
      // Item 0 the grid's share of the integrals' splines, then the points.
      loops.inner(
          n_x_ + std::int64_t{1},
          [this](std::int64_t i) noexcept {
            if (i == 0) return arm_knots();
            arm_point(i - 1);
          },
          1);
      s = arm_check();
    }
    if (s == 0) {
      edge_setup();
      s = arm_knots_and_edge_ratio(loops);
    }
    if (s == 0) {
      roll_exponents();
      s = loops_and_splines(loops);
    }
    if (s == 0) finish();
    return s;
  }

 private:
  const PackIn& in_;
  PackOut& out_;

  // Fits and their derivative.
  ChebPieces tau_, J_;
  PackBuffer<double> dtau_coefs_;
  ChebPiecesReal dtau_;
  double phi0_ = 0, phi1_ = 0, span_ = 0;
  double omega_edge_ = 0, x_low_ = 0, x_lo_ = 0, x_hi_ = 0, roll_ = 0;
  // Reported only for a built pack.
  double Phi_anchor_ = 0, x_anchor_ = 0, J_anchor_ = 0, Phi_start_ = 0, dt_edge_ = 0;
  // The arm: x grid (log10 x from lg_lo_ in steps of lg_step_), dt/dx and dphi/dx on it, phase,
  // time, and the splines x(phi), t(phi).
  int n_x_ = 0;
  double lg_lo_ = 0, lg_step_ = 0;
  PackBuffer<double> X_, g_, h_, Phi_, T_, Sx_, St_, arm_work_;
  SplineKnots grid_knots_;
  // Knots and the joined time map.
  int n_ = 0, i_edge_ = 0;
  PackBuffer<double> phi_knots_, t_knots_;
  // Modes: PN table factors, rotations, ratios, exponents, silence.
  double factors_[mode_factor_count] = {};
  PackBuffer<std::complex<double>> rot_, R_edge_;
  // R_edge's samples: its phases, and per mode Re Q, Im Q and |P| at each (edge_samples each).
  double edge_phases_[edge_samples] = {};
  PackBuffer<double> edge_values_;
  PackBuffer<double> p_;
  PackBuffer<unsigned char> silent_;
  PackBuffer<std::complex<double>> C_, mode_c_;
  PackBuffer<double> phi_c_, edge_step_rel_;
  // Work space of the mode splines (the knots' share, and two rows per mode) and of phi(t).
  PackBuffer<double> knots_work_, spline_work_, phi_c_work_;
  bool phi_c_built_ = false;
  SplineKnots phi_knots_share_;

  ChebPieces mode(int k) const { return {in_.breaks, in_.mode_coefs + std::int64_t{k} * in_.E * in_.O, in_.E, in_.O}; }
  double L(double x) const { return pn4_L(x, in_.q, in_.chi1z, in_.chi2z); }
  double dE_dx(double x) const { return pn4_dE_dx(x, in_.q, in_.chi1z, in_.chi2z); }
  double F(double x) const { return pn4_F(x, in_.q, in_.chi1z, in_.chi2z); }
  double tau(double phi) const { return cheb_pieces_eval_re(tau_, phi); }
  double dtau(double phi) const { return cheb_pieces_eval_real(dtau_, phi); }

  // The edge frequency, the decline test and the anchor (x_anchor, Phi_anchor) with the x range.
  int anchor() {
    const int E = in_.E, O = in_.O;
    tau_ = {in_.breaks, in_.tau_coefs, E, O};
    J_ = {in_.breaks, in_.J_coefs, E, O};
    dtau_coefs_.allocate(elements(E, derivative_order(O)) + static_cast<std::size_t>(O));
    dtau_ = cheb_pieces_derivative(tau_, dtau_coefs_.data(), dtau_coefs_.data() + elements(E, derivative_order(O)));
    phi0_ = in_.breaks[0];
    phi1_ = in_.breaks[E];
    span_ = phi1_ - phi0_;
    omega_edge_ = 1.0 / dtau(phi0_ + 1e-9 * span_);
    out_.f22_edge = omega_edge_ / pi;

    const ArmStart start = arm_start(in_);
    if (start.status != pack_built) return start.status;
    x_low_ = start.x_low;

    const double phi_anchor = phi0_ + std::min(0.2 * span_, two_pi * in_.anchor_orbits);
    roll_ = two_pi * in_.roll_orbits;
    const double J_anchor = cheb_pieces_eval_re(J_, phi_anchor);
    double x_anchor = 0.0;
    if (in_.seam_anchor_omega) {
      x_anchor = std::pow(omega_edge_, 0.6666666666666666);
      x_hi_ = 1.05 * x_anchor;
      Phi_anchor_ = phi0_;
    } else {
      const double f_a = L(1e-4) - J_anchor, f_b = L(0.2) - J_anchor;
      if ((f_a <= 0.0) == (f_b <= 0.0)) return pack_no_anchor;
      double lo = 1e-4, hi = 0.2;
      for (int it = 0; it < 200; ++it) {
        if (hi - lo <= hi * 1e-17) break;
        const double mid = (hi + lo) * 0.5;
        if ((L(mid) - J_anchor <= 0.0) == (f_a <= 0.0))
          lo = mid;
        else
          hi = mid;
      }
      x_anchor = (hi + lo) * 0.5;
      x_hi_ = 1.05 * std::max(std::pow(omega_edge_, 0.6666666666666666), x_anchor);
      Phi_anchor_ = phi_anchor;
    }
    x_anchor_ = x_anchor;
    J_anchor_ = J_anchor;
    x_lo_ = 0.995 * x_low_;
    return pack_built;
  }

  // The PN arm's x grid: its size, and the buffers of its points.
  int arm_grid() {
    n_x_ = in_.n_x;
    if (in_.n_x_rule)
      n_x_ = quadrature_grid_size(in_.q, in_.chi1z, in_.chi2z, x_lo_, x_hi_, in_.n_x, in_.n_x_err_target);
    out_.n_x = n_x_;
    // The bindings refuse n_x < 1; a grid of fewer than 4 points cannot be splined anyway.
    if (n_x_ < 1) return pack_spline_too_short;
    const std::size_t nx = static_cast<std::size_t>(n_x_);
    // The points of linspace(log10 x_lo, log10 x_hi, n_x) (linspace's steps), each raised to x.
    lg_lo_ = std::log10(x_lo_);
    if (n_x_ > 1) lg_step_ = (std::log10(x_hi_) - lg_lo_) / static_cast<double>(n_x_ - 1);
    X_.allocate(nx);
    g_.allocate(nx);
    h_.allocate(nx);
    // The splines' work space: the knots' share (3 n), two sweeps (n each), two integrals' blocks
    // (4 (n - 1) each).
    if (n_x_ > 3) arm_work_.allocate(static_cast<std::size_t>(spline_integral_work_size<2>(n_x_)));
    return pack_built;
  }

  // Point i of the grid, its ends exactly x_lo and x_hi (x_hi for a grid of one).
  void arm_abscissa(std::int64_t i) {
    X_[i] = i + 1 == n_x_ ? x_hi_ : i == 0 ? x_lo_ : std::pow(10.0, std::fma(static_cast<double>(i), lg_step_, lg_lo_));
  }

  // The grid's share of the integrals' splines (a grid too short for one is refused after).
  void arm_knots() {
    if (n_x_ > 3) grid_knots_ = spline_knots(X_.data(), n_x_, arm_work_.data());
  }

  // dt/dx and dphi/dx at point i.
  void arm_point(std::int64_t i) {
    const double x = X_[i];
    const double g = -dE_dx(x) / F(x);
    g_[i] = g;
    h_[i] = g * std::pow(x, 1.5);
  }

  // dt/dx must be positive at every point, and the grid long enough for a spline.
  int arm_check() const {
    for (const double g : g_)
      if (!(g > 0.0)) return pack_dt_dx_not_positive;
    if (n_x_ <= 3) return pack_spline_too_short;
    return pack_built;
  }

  // The arm integrated, aligned with the fit at the anchor and splined over phase, and the knots;
  // beside them the R_edge samples and medians, which read the fit alone.  The splines of each
  // pair share their knots (spline_knots, once); each spline's sweeps are an item of their own,
  // ahead of the samples or the modes in the same loop, and its pieces follow in runs: the same
  // steps as a shared solve's, so the same bits.  The knots, which need only the arm's start, come before the arm's
  // phase splines, so that their share of the mode splines is formed beside the arm's.
  template <class Loops>
  int arm_knots_and_edge_ratio(const Loops& loops) {
    const std::int64_t n = n_x_, P = n - 1;
    double* sweeps = arm_work_.data() + 3 * n;
    double* blocks = sweeps + 2 * n;
    T_.allocate(static_cast<std::size_t>(n));
    Phi_.allocate(static_cast<std::size_t>(n));
    const SplineKnots& grid = grid_knots_;
    const double* const y[2] = {g_.data(), h_.data()};
    double* const integral[2] = {T_.data(), Phi_.data()};
    if (!loops.shared()) {
      spline_nak_solve<2>(grid, y, 1, {blocks, blocks + 4 * P}, 1, sweeps);
      for (int s = 0; s < 2; ++s) spline_block_integral(X_.data(), blocks + s * 4 * P, n, integral[s]);
      loops.inner(edge_samples, [this](std::int64_t j) noexcept { edge_sample(j); });
    } else {
      loops.inner(
          2 + edge_samples,
          [&](std::int64_t i) noexcept {
            if (i >= 2) return edge_sample(i - 2);
            spline_nak_slopes<1>(grid, {y[i]}, 1, sweeps + i * n);
          },
          2);
      loops.inner(2 * piece_runs(P), [&](std::int64_t i) noexcept {
        const std::int64_t s = i % 2, begin = i / 2 * spline_piece_run;
        spline_nak_pieces<1>(grid, {y[s]}, 1, sweeps + s * n, {blocks + s * 4 * P}, 1, begin,
                             std::min(P, begin + spline_piece_run));
      });
      loops.inner(
          2, [&](std::int64_t s) noexcept { spline_block_integral(X_.data(), blocks + s * 4 * P, n, integral[s]); }, 2);
    }
    g_ = PackBuffer<double>();
    h_ = PackBuffer<double>();
    const double T_last = T_.back(), Phi_last = Phi_.back();
    for (double& t : T_) t = t - T_last;
    for (double& p : Phi_) p = p - Phi_last;

    const double Phi_a = interp_linear(X_.data(), Phi_.data(), n_x_, x_anchor_);
    const double T_a = interp_linear(X_.data(), T_.data(), n_x_, x_anchor_);
    const double tau_a = tau(Phi_anchor_);
    for (double& p : Phi_) p = (p - Phi_a) + Phi_anchor_;
    for (double& t : T_) t = (t - T_a) + tau_a;
    Phi_start_ = interp_linear(X_.data(), Phi_.data(), n_x_, x_low_);

    if (const int s = knots(); s != pack_built) return s;
    prepare();
    // Items 0 and 1: the shares of the arm's phase splines and of the mode splines; then the modes'
    // R_edge medians.
    SplineKnots phase_knots;
    loops.inner(
        2 + std::int64_t{in_.K},
        [&](std::int64_t i) noexcept {
          if (i == 0) phase_knots = spline_knots(Phi_.data(), n, arm_work_.data());
          if (i == 1) phi_knots_share_ = spline_knots(phi_knots_.data(), n_, knots_work_.data());
          if (i >= 2) edge_median(i - 2);
        },
        2);
    Sx_.allocate(elements(4, P));
    St_.allocate(elements(4, P));
    if (!loops.shared()) {
      spline_nak_solve<2>(phase_knots, {X_.data(), T_.data()}, 1, {Sx_.data(), St_.data()}, 1, sweeps);
    } else {
      const double* const y[2] = {X_.data(), T_.data()};
      double* const block[2] = {Sx_.data(), St_.data()};
      loops.inner(2, [&](std::int64_t s) noexcept { spline_nak_slopes<1>(phase_knots, {y[s]}, 1, sweeps + s * n); }, 2);
      loops.inner(2 * piece_runs(P), [&](std::int64_t i) noexcept {
        const std::int64_t s = i % 2, begin = i / 2 * spline_piece_run;
        spline_nak_pieces<1>(phase_knots, {y[s]}, 1, sweeps + s * n, {block[s]}, 1, begin,
                             std::min(P, begin + spline_piece_run));
      });
    }
    arm_work_ = PackBuffer<double>();
    dt_edge_ = tau(phi0_) - ppoly_cubic_eval(Phi_.data(), St_.data(), n_x_ - 1, phi0_);
    return pack_built;
  }

  // The knots: n_per_orbit per orbit from the arm's start to the fit's last break, at least 64.
  int knots() {
    const double count = ((phi1_ - Phi_start_) / two_pi) * in_.n_per_orbit;
    // NaN, or a count that int cannot hold (converting it would be undefined).
    if (!(count > -2147483649.0 && count < 2147483648.0)) return pack_knot_count;
    n_ = std::max(64, static_cast<int>(count));
    phi_knots_.allocate(static_cast<std::size_t>(n_));
    linspace(Phi_start_, phi1_, n_, phi_knots_.data());
    i_edge_ = static_cast<int>(std::lower_bound(phi_knots_.begin(), phi_knots_.end(), phi0_) - phi_knots_.begin());
    return pack_built;
  }

  // R_edge per mode: the medians of the fit/PN ratio over roll_orbits orbits from one orbit above
  // the join; a mode whose PN weight has median magnitude 0 there is silent.  The table, the
  // rotations, the phases and the buffers; then edge_sample per phase and edge_median per mode.
  void edge_setup() {
    const int K = in_.K;
    double table[mode_coeff_count];
    mode_coeffs(table, in_.q, in_.chi1z, in_.chi2z);
    mode_weight_factors(table, factors_);
    rot_.allocate(static_cast<std::size_t>(K));
    for (int k = 0; k < K; ++k) {
      const double theta = std::fma(in_.m[k] * pi, 0.5, -pi);
      rot_[k] = {std::cos(theta), std::sin(theta)};
    }
    edge_values_.allocate(elements(3, K, edge_samples));
    linspace(phi0_ + two_pi, std::min(phi1_ - 1e-9 * span_, phi0_ + two_pi + roll_), edge_samples, edge_phases_);
    R_edge_.assign(static_cast<std::size_t>(K), {0.0, 0.0});
    silent_.assign(static_cast<std::size_t>(K), 0);
  }

  // Re Q, Im Q and |P| of mode k at phase j: rows k of the three (K, edge_samples) blocks.
  double* edge_block(int which, std::int64_t k) {
    return edge_values_.data() + (which * std::int64_t{in_.K} + k) * edge_samples;
  }

  void edge_sample(std::int64_t j) {
    const double v = std::pow(1.0 / dtau(edge_phases_[j]), 0.3333333333333333);
    std::complex<double> h[mode_weight_count];
    weights_at(factors_, v, h);
    for (int k = 0; k < in_.K; ++k) {
      const std::complex<double> P = h[in_.weight_index[k]] * rot_[k];
      const std::complex<double> Q = cheb_pieces_eval(mode(k), edge_phases_[j]) / P;
      edge_block(0, k)[j] = Q.real();
      edge_block(1, k)[j] = Q.imag();
      edge_block(2, k)[j] = std::hypot(P.real(), P.imag());
    }
  }

  // The medians of mode k, each sorting its own samples in place (they serve nothing else).
  void edge_median(std::int64_t k) {
    if (median_inplace(edge_block(2, k), edge_samples) == 0.0)
      silent_[k] = 1;
    else
      R_edge_[k] = {median_inplace(edge_block(0, k), edge_samples), median_inplace(edge_block(1, k), edge_samples)};
  }

  // Power-law roll exponents p_k (ratio_powerlaw): ln | |fit/PN| - 1 | against ln v, fitted
  // where the binding energy's slope is within a factor 5 of its largest; -1 (cosine ramp) where
  // there is too little to fit or the fit is poor.
  void roll_exponents() {
    const int K = in_.K;
    p_.assign(static_cast<std::size_t>(K), -1.0);
    if (!in_.ratio_powerlaw) return;
    double phases[ratio_samples], v_kept[ratio_samples], a_kept[ratio_samples], phi_kept[ratio_samples];
    linspace(phi0_ + 1e-9 * span_, std::fma(span_, 0.6, phi0_), ratio_samples, phases);
    int kept = 0;
    for (int s = 0; s < ratio_samples; ++s) {
      const double v = std::pow(1.0 / dtau(phases[s]), 0.3333333333333333);
      if (!(v > 0.0 && std::isfinite(v))) continue;
      const double x = v * v;
      const double dEdx = dE_dx(x);
      const double r = -dEdx / F(x);
      if (!(r > 0.0 && std::isfinite(r) && dEdx < 0.0)) continue;
      v_kept[kept] = v;
      a_kept[kept] = std::fabs(dEdx);
      phi_kept[kept] = phases[s];
      ++kept;
    }
    double a_max = 0.0;
    for (int s = 0; s < kept; ++s) a_max = std::max(a_max, a_kept[s]);
    int used = 0;
    for (int s = 0; s < kept; ++s)
      if (a_kept[s] > 0.2 * a_max) {
        v_kept[used] = v_kept[s];
        phi_kept[used] = phi_kept[s];
        ++used;
      }
    if (used < ratio_min_pairs) return;

    std::complex<double> h[ratio_samples][mode_weight_count];
    for (int s = 0; s < used; ++s) weights_at(factors_, v_kept[s], h[s]);
    for (int k = 0; k < K; ++k) {
      if (silent_[k]) continue;
      double X[ratio_samples], Y[ratio_samples];
      int N = 0;
      for (int s = 0; s < used; ++s) {
        const std::complex<double> P = h[s][in_.weight_index[k]] * rot_[k];
        if (!(std::hypot(P.real(), P.imag()) > 0.0)) continue;
        const std::complex<double> Q = cheb_pieces_eval(mode(k), phi_kept[s]) / P;
        const double dev = std::fabs(std::hypot(Q.real(), Q.imag()) - 1.0);
        if (!(dev > 0.0 && std::isfinite(dev))) continue;
        X[N] = std::log(v_kept[s]);
        Y[N] = std::log(dev);
        ++N;
      }
      if (N < ratio_min_pairs) continue;
      double Sx = 0.0, Sy = 0.0, Sxx = 0.0, Sxy = 0.0;
      for (int i = 0; i < N; ++i) {
        Sx += X[i];
        Sy += Y[i];
        Sxx += X[i] * X[i];
        Sxy += X[i] * Y[i];
      }
      const double n = N;
      const double den = std::fma(Sxx, n, -(Sx * Sx));
      if (!(std::fabs(den) > 0.0)) continue;
      const double slope = std::fma(Sxy, n, -(Sy * Sx)) / den;
      const double intercept = std::fma(-Sx, slope, Sy) / n;
      const double mean = Sy / n;
      double ss_res = 0.0, ss_tot = 0.0;
      for (int i = 0; i < N; ++i) {
        const double r = Y[i] - std::fma(slope, X[i], intercept);
        const double d = Y[i] - mean;
        ss_res += r * r;
        ss_tot += d * d;
      }
      if (ss_tot > 0.0 && std::isfinite(slope) && 1.0 - ss_res / ss_tot >= 0.9 && slope >= 1.0 && slope <= 12.0)
        p_[k] = slope;
    }
  }

  // Every buffer the loops write.
  void prepare() {
    const int K = in_.K, n = n_;
    t_knots_.allocate(static_cast<std::size_t>(n));
    C_.allocate(elements(K, n));
    mode_c_.allocate(elements(K, 4, n - 1));
    spline_work_.allocate(elements(K, 2, n));
    knots_work_.allocate(elements(3, n));
    phi_c_.allocate(elements(4, n - 1));
    phi_c_work_.allocate(static_cast<std::size_t>(spline_work_size(n)));
  }

  // The joined time map, which must increase; the content matrix (PN side rolled into the fit's
  // ratio, fit side as it is) and its splines over phase; phi(t).
  template <class Loops>
  int loops_and_splines(const Loops& loops) {
    const int K = in_.K, n = n_;
    const double* phi = phi_knots_.data();
    const double* Phi = Phi_.data();
    const int P = n_x_ - 1, i_edge = i_edge_;
    {
      double* t = t_knots_.data();
      const double* St = St_.data();
      const double dt_edge = dt_edge_;
      const ChebPieces tau_fit = tau_;
      loops(pack_time_map_label, n, work_ns(n, pack_time_map_knot_ns), [=](std::int64_t k) noexcept {
        t[k] = k < i_edge ? ppoly_cubic_eval(Phi, St, P, phi[k]) + dt_edge : cheb_pieces_eval_re(tau_fit, phi[k]);
      });
      for (int k = 1; k < n; ++k)
        if (!(t[k] > t[k - 1])) return pack_not_monotonic;
    }
    {
      const double v_edge = std::pow(omega_edge_, 0.3333333333333333);
      const double* Sx = Sx_.data();
      const double* factors = factors_;
      const std::complex<double>* rot = rot_.data();
      const std::complex<double>* R_edge = R_edge_.data();
      const double* p = p_.data();
      const unsigned char* silent = silent_.data();
      const std::int32_t* widx = in_.weight_index;
      std::complex<double>* C = C_.data();
      const double phi0 = phi0_, roll = roll_;
      const ChebPieces first_mode = mode(0);
      const std::int64_t mode_stride = std::int64_t{in_.E} * in_.O;
      const std::int64_t content_ns =
          saturated_sum(work_ns(n, pack_mode_content_knot_ns), work_ns(std::int64_t{n} * K, pack_mode_content_mode_ns));
      loops(pack_mode_content_label, n, content_ns, [=](std::int64_t k) noexcept {
        if (k >= i_edge) {
          ChebPieces fit = first_mode;
          for (int j = 0; j < K; ++j, fit.coefs += mode_stride)
            C[j * std::int64_t{n} + k] = cheb_pieces_eval(fit, phi[k]);
          return;
        }
        const double x = ppoly_cubic_eval(Phi, Sx, P, phi[k]);
        const double v = std::sqrt(std::max(1e-10, x));
        const double s = std::clamp((phi[k] - (phi0 - roll)) / roll, 0.0, 1.0);
        const double ramp = (1.0 - std::cos(pi * s)) * 0.5;
        std::complex<double> h[mode_weight_count];
        weights_at(factors, v, h);
        for (int j = 0; j < K; ++j) {
          if (silent[j]) {
            C[j * std::int64_t{n} + k] = {0.0, 0.0};
            continue;
          }
          const double b = p[j] > 0.0 ? std::pow(std::clamp(v / v_edge, 0.0, 1.0), p[j]) : ramp;
          const std::complex<double> R_roll(std::fma(b, R_edge[j].real() - 1.0, 1.0), b * R_edge[j].imag());
          C[j * std::int64_t{n} + k] = (R_roll * h[widx[j]]) * rot[j];
        }
      });
    }
    {
      // Item 0: phi(t) over the knots.  Shared, item 1 + 2 j + r: the real (r = 0) or imaginary
      // (r = 1) part of mode j, the even or odd doubles of row j of C; else item 1 + j: both.
      const SplineKnots knots = phi_knots_share_;
      const double* C = reinterpret_cast<const double*>(C_.data());
      double* mode_c = reinterpret_cast<double*>(mode_c_.data());
      double* scratch = spline_work_.data();
      const std::int64_t block = 4 * (std::int64_t{n} - 1);
      const bool split = loops.shared();
      const std::int64_t sweeps = 2 * std::int64_t{K} + 1;
      loops(
          pack_mode_splines_label, split ? sweeps : K + 1, work_ns(std::int64_t{n} * sweeps, pack_mode_splines_knot_ns),
          [=, this](std::int64_t i) noexcept {
            if (i == 0) {
              phi_c_built_ = spline_nak(t_knots_.data(), phi_knots_.data(), 1, n, phi_c_.data(), 1, phi_c_work_.data());
              return;
            }
            if (!split) {
              const double* row = C + 2 * (i - 1) * n;
              double* out = mode_c + 2 * (i - 1) * block;
              spline_nak_solve<2>(knots, {row, row + 1}, 2, {out, out + 1}, 2, scratch + 2 * (i - 1) * n);
              return;
            }
            const std::int64_t j = (i - 1) / 2, r = (i - 1) % 2;
            spline_nak_solve<1>(knots, {C + 2 * j * n + r}, 2, {mode_c + 2 * j * block + r}, 2, scratch + (i - 1) * n);
          });
    }

    return time_spline_and_edge_steps();
  }

  // phi(t) must have been built; then each mode's relative step across the join.
  int time_spline_and_edge_steps() {
    const int K = in_.K, n = n_, i_edge = i_edge_;
    if (!phi_c_built_) return pack_spline_too_short;
    phi_c_work_ = PackBuffer<double>();

    const std::size_t nk = static_cast<std::size_t>(n);
    edge_step_rel_.assign(static_cast<std::size_t>(K), 0.0);
    if (K > 0 && i_edge > 0 && i_edge < n)
      for (int j = 0; j < K; ++j) {
        const std::complex<double> at = C_[j * nk + i_edge], below = C_[j * nk + i_edge - 1];
        edge_step_rel_[j] = std::abs(at - below) / std::max(1e-300, std::abs(at));
      }
    return pack_built;
  }

  void finish() {
    out_.n = n_;
    out_.i_edge = i_edge_;
    out_.t_knots = std::move(t_knots_);
    out_.phi_knots = std::move(phi_knots_);
    out_.phi_c = std::move(phi_c_);
    out_.mode_c = std::move(mode_c_);
    out_.R_edge = std::move(R_edge_);
    out_.edge_step_rel = std::move(edge_step_rel_);
    out_.Phi_start = Phi_start_;
    out_.Phi_edge = phi0_;
    out_.Phi_anchor = Phi_anchor_;
    out_.x_anchor = x_anchor_;
    out_.J_anchor = J_anchor_;
    out_.orbits_added = (phi0_ - Phi_start_) / two_pi;
    // No knot reaches phi0 only for breaks that do not increase: then every knot is the arm's.
    out_.t_added = out_.t_knots[std::min(i_edge_, n_ - 1)] - out_.t_knots[0];
    out_.f22_start = std::pow(x_low_, 1.5) / pi;
    out_.dt_edge = dt_edge_;
  }
};

}  // namespace detail

// Builds the pack of one row into `out` (zero-initialised by the caller) and returns its
// PackStatus.  `loops` is KernelLoops on a parallel space, PlainLoops or the batched builder's
// SharedLoops; the results are the same bits.  Written before a non-zero status: f22_edge; n_x too from the grid step
// on.  Assumes what the bindings check: E >= 1, O >= 1, weight_index in 0..7.
template <class Loops>
int pack_one_row(const PackIn& in, PackOut& out, const Loops& loops) noexcept {
  try {
    detail::RowBuild build(in, out);
    return build.run(loops);
  } catch (...) {
    // Only allocation throws here, and KernelLoops' team refusal, which it keeps for its caller.
    return pack_out_of_memory;
  }
}

}  // namespace dzz::pn
