// The extension-pack numerics and pack_one_row's two loop modes.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <vector>

#include "module/exec_space.hpp"
#include "pn/build_extension_pack_batch.hpp"
#include "pn/detail/pack_numerics.hpp"
#include "pn/pack.hpp"

namespace {

using cplx = std::complex<double>;
using namespace dzz::pn;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Two elements on [0, 1, 3] with coefficients (k + 1, -(k + 1)) / (10 i) for element i.
struct TwoElements {
  std::vector<double> breaks{0.0, 1.0, 3.0};
  std::vector<cplx> coefs;
  explicit TwoElements(int O) {
    for (int i = 0; i < 2; ++i)
      for (int k = 0; k < O; ++k) coefs.emplace_back((k + 1) * (i + 1), -(k + 1) / (10.0 * (i + 1)));
  }
  ChebPieces view(int O) const { return {breaks.data(), coefs.data(), 2, O}; }
};

// Sum c_k T_k(t) by the three-term recurrence, for comparison.
cplx chebyshev_sum(const cplx* c, int O, double t) {
  double previous = 1.0, current = t;
  cplx sum = c[0];
  if (O > 1) sum += c[1] * t;
  for (int k = 2; k < O; ++k) {
    const double next = 2.0 * t * current - previous;
    sum += c[k] * next;
    previous = current;
    current = next;
  }
  return sum;
}

TEST(PackNumerics, ElementChoiceAtAndBeyondTheBreaks) {
  const TwoElements fit(4);
  const auto p = fit.view(4);
  const cplx* e0 = fit.coefs.data();
  const cplx* e1 = e0 + 4;
  // An interior break starts its element (t = -1); the last break ends the last one (t = 1).
  EXPECT_NEAR(std::abs(cheb_pieces_eval(p, 1.0) - chebyshev_sum(e1, 4, -1.0)), 0.0, 1e-13);
  EXPECT_NEAR(std::abs(cheb_pieces_eval(p, 3.0) - chebyshev_sum(e1, 4, 1.0)), 0.0, 1e-13);
  EXPECT_NEAR(std::abs(cheb_pieces_eval(p, 0.5) - chebyshev_sum(e0, 4, 0.0)), 0.0, 1e-13);
  // Outside the breaks the end elements extrapolate.
  EXPECT_NEAR(std::abs(cheb_pieces_eval(p, -1.0) - chebyshev_sum(e0, 4, -3.0)), 0.0, 1e-12);
  EXPECT_NEAR(std::abs(cheb_pieces_eval(p, 5.0) - chebyshev_sum(e1, 4, 3.0)), 0.0, 1e-12);
  // A NaN abscissa reads the last element and gives NaN.
  EXPECT_TRUE(std::isnan(cheb_pieces_eval(p, nan).real()));
  EXPECT_EQ(piece_index(fit.breaks.data(), 2, nan), 1);
  EXPECT_EQ(piece_index(fit.breaks.data(), 2, -1e300), 0);
  // The real part alone takes the same steps.
  for (double x : {-0.5, 0.0, 0.7, 1.0, 2.2, 3.0, 4.0})
    EXPECT_EQ(cheb_pieces_eval_re(p, x), cheb_pieces_eval(p, x).real());
}

TEST(PackNumerics, OneAndTwoCoefficients) {
  const TwoElements one(1), two(2);
  for (double x : {-1.0, 0.3, 1.0, 2.9, 7.0}) {
    const int i = x < 1.0 ? 0 : 1;
    EXPECT_EQ(cheb_pieces_eval(one.view(1), x), one.coefs[i]);
    const double t = ((x - one.breaks[i]) * 2.0) / (one.breaks[i + 1] - one.breaks[i]) - 1.0;
    const cplx* c = two.coefs.data() + 2 * i;
    EXPECT_EQ(cheb_pieces_eval(two.view(2), x),
              cplx(std::fma(t, c[1].real(), c[0].real()), std::fma(t, c[1].imag(), c[0].imag())));
  }
}

TEST(PackNumerics, Derivative) {
  // T_3 on [0, 2] (t = x - 1): d/dx = 12 t^2 - 3; on [2, 6] (t = (x - 4) / 2) 2 T_2 + T_1: d/dx = 4 t + 1/2.
  std::vector<double> breaks{0.0, 2.0, 6.0};
  std::vector<cplx> coefs{0.0, 0.0, 0.0, {1.0, 5.0}, 0.0, 1.0, 2.0, 0.0};
  std::vector<double> out(2 * 3), scratch(4);
  const auto d = cheb_pieces_derivative({breaks.data(), coefs.data(), 2, 4}, out.data(), scratch.data());
  EXPECT_EQ(d.O, 3);
  for (double x : {0.0, 0.5, 1.7}) EXPECT_NEAR(cheb_pieces_eval_real(d, x), 12.0 * (x - 1) * (x - 1) - 3.0, 1e-13);
  for (double x : {2.0, 3.3, 6.0}) EXPECT_NEAR(cheb_pieces_eval_real(d, x), 4.0 * (x - 4) / 2 + 0.5, 1e-13);

  // One coefficient: zero; two: Re c_1 * 2 / width.
  std::vector<cplx> c1{{3.0, 1.0}, {-2.0, 4.0}};
  double o1[2], s1[1];
  const auto d1 = cheb_pieces_derivative({breaks.data(), c1.data(), 2, 1}, o1, s1);
  EXPECT_EQ(cheb_pieces_eval_real(d1, 1.0), 0.0);
  EXPECT_EQ(cheb_pieces_eval_real(d1, 5.0), 0.0);
  std::vector<cplx> c2{{3.0, 1.0}, {-2.0, 4.0}, {1.0, 0.0}, {0.5, 9.0}};
  double o2[2], s2[2];
  const auto d2 = cheb_pieces_derivative({breaks.data(), c2.data(), 2, 2}, o2, s2);
  EXPECT_EQ(cheb_pieces_eval_real(d2, 1.0), -2.0 * (2.0 / 2.0));
  EXPECT_EQ(cheb_pieces_eval_real(d2, 5.0), 0.5 * (2.0 / 4.0));
}

TEST(PackNumerics, Linspace) {
  double one[1], two[2], many[7];
  linspace(1.0, 2.0, 1, one);
  EXPECT_EQ(one[0], 2.0);
  linspace(-3.0, 0.1, 2, two);
  EXPECT_EQ(two[0], -3.0);
  EXPECT_EQ(two[1], 0.1);
  linspace(0.1, 0.7, 7, many);
  const double s = (0.7 - 0.1) / 6;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(many[i], std::fma(i, s, 0.1));
  EXPECT_EQ(many[6], 0.7);
  linspace(0.0, 1.0, 0, nullptr);  // nothing to write
}

TEST(PackNumerics, MedianWithNaNsLast) {
  double a[] = {3.0, 1.0, 2.0};
  EXPECT_EQ(median_inplace(a, 3), 2.0);
  EXPECT_EQ(a[0], 1.0);
  EXPECT_EQ(a[2], 3.0);
  double b[] = {4.0, 1.0, 3.0, 2.0};
  EXPECT_EQ(median_inplace(b, 4), 2.5);
  double c[] = {nan, 1.0, 3.0, nan, 2.0};
  EXPECT_EQ(median_inplace(c, 5), 3.0);
  EXPECT_EQ(c[0], 1.0);
  EXPECT_TRUE(std::isnan(c[3]) && std::isnan(c[4]));
  // Many NaNs among many values: a total order, so the sort stays inside the range.
  std::vector<double> v(1000);
  for (int i = 0; i < 1000; ++i) v[i] = i % 3 == 0 ? nan : std::sin(i);
  const double m = median_inplace(v.data(), 1000);
  EXPECT_TRUE(std::isnan(m) || std::isfinite(m));
  for (int i = 1; i < 1000; ++i) EXPECT_FALSE(nan_last_less(v[i], v[i - 1]));
  EXPECT_TRUE(std::isnan(v[999]));
}

TEST(PackNumerics, QuadratureGridSize) {
  EXPECT_EQ(quadrature_grid_size(1, 0, 0, 0.01, 0.2, 6000, 1e-2), 1529);
  EXPECT_EQ(quadrature_grid_size(1, 0, 0, 0.05, 0.1, 6000, 1e-3), 256);
  EXPECT_EQ(quadrature_grid_size(4, 0, 0, 0.05, 0.1, 6000, 1e-3), 263);
  EXPECT_EQ(quadrature_grid_size(1, 0, 0, 0.01, 0.2, 6000, 1e-6), 6000);
  EXPECT_EQ(quadrature_grid_size(1, 0, 0, -0.01, -0.2, 6000, 1e-2), 6000);
  EXPECT_EQ(quadrature_grid_size(1, 0, 0, 0.01, 0.2, 100, 1e-2), 100);
}

// The cubic f(x) = 1 + 2x - x^2 + 0.5 x^3 on unevenly spaced knots.
double cubic(double x) { return 1.0 + 2.0 * x - x * x + 0.5 * x * x * x; }

TEST(PackNumerics, SplineReproducesACubic) {
  const int n = 9;
  std::vector<double> x(n), y(n), block(4 * (n - 1), -7.0), work(spline_work_size(n));
  for (int i = 0; i < n; ++i) x[i] = std::pow(0.4 * i, 1.3) - 0.5, y[i] = cubic(x[i]);
  ASSERT_TRUE(spline_nak(x.data(), y.data(), 1, n, block.data(), 1, work.data()));
  const int P = n - 1;
  for (int k = 0; k < P; ++k) {
    const double xk = x[k];
    EXPECT_NEAR(block[k], 0.5, 1e-12);
    EXPECT_NEAR(block[P + k], 1.5 * xk - 1.0, 1e-12);
    EXPECT_NEAR(block[2 * P + k], 2.0 - 2.0 * xk + 1.5 * xk * xk, 1e-12);
    EXPECT_EQ(block[3 * P + k], y[k]);
    EXPECT_EQ(ppoly_cubic_eval(x.data(), block.data(), P, xk), y[k]);
  }
  // Beyond the last knot the last piece continues.
  EXPECT_NEAR(ppoly_cubic_eval(x.data(), block.data(), P, x[P] + 1.0), cubic(x[P] + 1.0), 1e-11);
  EXPECT_NEAR(ppoly_cubic_eval(x.data(), block.data(), P, x[0] - 1.0), cubic(x[0] - 1.0), 1e-11);

  // Strided: values at every other double, results likewise.
  std::vector<double> y2(2 * n), block2(8 * (n - 1));
  for (int i = 0; i < n; ++i) y2[2 * i] = y[i];
  ASSERT_TRUE(spline_nak(x.data(), y2.data(), 2, n, block2.data(), 2, work.data()));
  for (int i = 0; i < 4 * P; ++i) EXPECT_EQ(block2[2 * i], block[i]);

  // Two splines over shared knots get the bits each gets alone, strided as they are.
  std::vector<double> z(2 * n), pair0(4 * P), pair1(8 * P), alone(4 * P), shared(spline_work_size<2>(n));
  for (int i = 0; i < n; ++i) z[2 * i] = std::sin(3.0 * x[i]), z[2 * i + 1] = std::exp(x[i]);
  ASSERT_TRUE(spline_nak_shared<2>(x.data(), {z.data(), z.data() + 1}, 2, n, {pair0.data(), pair1.data() + 1}, 1,
                                   shared.data()));
  for (int s = 0; s < 2; ++s) {
    ASSERT_TRUE(spline_nak(x.data(), z.data() + s, 2, n, alone.data(), 1, work.data()));
    for (int i = 0; i < 4 * P; ++i) EXPECT_EQ(s == 0 ? pair0[i] : pair1[1 + i], alone[i]);
  }

  // Three knots are too few: out stays as it was.
  std::vector<double> untouched(8, -7.0);
  EXPECT_FALSE(spline_nak(x.data(), y.data(), 1, 3, untouched.data(), 1, work.data()));
  EXPECT_EQ(untouched, std::vector<double>(8, -7.0));
  EXPECT_TRUE(spline_nak(x.data(), y.data(), 1, 4, block.data(), 1, work.data()));
}

TEST(PackNumerics, SplineIntegral) {
  const int n = 12;
  std::vector<double> x(n), one(n, 1.0), ident(n), I(n, -7.0), work(spline_integral_work_size(n));
  for (int i = 0; i < n; ++i) x[i] = 0.3 + 0.1 * i + 0.01 * i * i, ident[i] = x[i];
  ASSERT_TRUE(spline_nak_integral(x.data(), one.data(), n, I.data(), work.data()));
  for (int i = 0; i < n; ++i) EXPECT_NEAR(I[i], x[i] - x[0], 1e-14);
  ASSERT_TRUE(spline_nak_integral(x.data(), ident.data(), n, I.data(), work.data()));
  for (int i = 0; i < n; ++i) EXPECT_NEAR(I[i], (x[i] * x[i] - x[0] * x[0]) / 2, 1e-14);
  std::vector<double> both0(n), both1(n), shared(spline_integral_work_size<2>(n));
  ASSERT_TRUE(spline_nak_integral_shared<2>(x.data(), {one.data(), ident.data()}, n, {both0.data(), both1.data()},
                                            shared.data()));
  EXPECT_EQ(both1, I);
  std::vector<double> untouched(3, -7.0);
  EXPECT_FALSE(spline_nak_integral(x.data(), one.data(), 3, untouched.data(), work.data()));
  EXPECT_EQ(untouched, std::vector<double>(3, -7.0));
}

TEST(PackNumerics, InterpLinear) {
  const double xs[] = {0.0, 1.0, 3.0}, ys[] = {5.0, 7.0, -1.0};
  EXPECT_EQ(interp_linear(xs, ys, 3, -2.0), 5.0);
  EXPECT_EQ(interp_linear(xs, ys, 3, 0.0), 5.0);
  EXPECT_EQ(interp_linear(xs, ys, 3, 1.0), 7.0);
  EXPECT_EQ(interp_linear(xs, ys, 3, 2.0), 3.0);
  EXPECT_EQ(interp_linear(xs, ys, 3, 3.0), -1.0);
  EXPECT_EQ(interp_linear(xs, ys, 3, 9.0), -1.0);
  // A NaN abscissa stays inside the table.
  EXPECT_TRUE(std::isnan(interp_linear(xs, ys, 3, nan)));
  EXPECT_EQ(interp_linear(xs, ys, 1, nan), 5.0);
  EXPECT_EQ(interp_linear(xs, ys, 1, 0.5), 5.0);
}

// A fit that needs an arm: a linear time map at the frequency of x = 0.05, a constant J just
// below the 4PN L(0.05) of q = 1, and two modes.
struct RowFixture {
  std::vector<double> breaks{0.0, 8.0, 16.0, 24.0, 32.0, 40.0, 48.0, 56.0, 64.0};
  std::vector<cplx> tau, J, modes;
  std::int32_t l[2] = {2, 3}, m[2] = {2, 3}, widx[2] = {0, 2};
  PackIn in;

  RowFixture() {
    const int E = 8, O = 3;
    const double slope = 1.0 / std::pow(0.05, 1.5);
    for (int i = 0; i < E; ++i) {
      const double a = breaks[i], b = breaks[i + 1];
      tau.insert(tau.end(), {slope * (a + b) / 2, slope * (b - a) / 2, 1e-3 * i});
      J.insert(J.end(), {1.1, 0.0, 0.0});
    }
    for (int k = 0; k < 2; ++k)
      for (int i = 0; i < E; ++i) modes.insert(modes.end(), {{0.3 - 0.01 * i, 0.1 * k}, {1e-3, 2e-3}, {k * 1e-4, 0.0}});
    in.breaks = breaks.data();
    in.tau_coefs = tau.data();
    in.J_coefs = J.data();
    in.mode_coefs = modes.data();
    in.l = l;
    in.m = m;
    in.weight_index = widx;
    in.E = E;
    in.O = O;
    in.K = 2;
    in.q = 1.0;
    in.f_low = std::pow(0.045, 1.5) / 3.141592653589793;
    in.n_per_orbit = 80;
    in.n_x = 1500;
  }
};

void expect_same_bits(const PackOut& a, const PackOut& b) {
  auto same = [](const auto& u, const auto& v) {
    return u.size() == v.size() && (u.empty() || std::memcmp(u.data(), v.data(), u.size() * sizeof(u[0])) == 0);
  };
  EXPECT_EQ(a.n, b.n);
  EXPECT_EQ(a.i_edge, b.i_edge);
  EXPECT_TRUE(same(a.t_knots, b.t_knots));
  EXPECT_TRUE(same(a.phi_knots, b.phi_knots));
  EXPECT_TRUE(same(a.phi_c, b.phi_c));
  EXPECT_TRUE(same(a.mode_c, b.mode_c));
  EXPECT_TRUE(same(a.R_edge, b.R_edge));
  EXPECT_TRUE(same(a.edge_step_rel, b.edge_step_rel));
  const double sa[] = {a.Phi_start, a.Phi_edge,  a.Phi_anchor, a.x_anchor, a.J_anchor, a.orbits_added,
                       a.t_added,   a.f22_start, a.f22_edge,   a.dt_edge,  a.n_x};
  const double sb[] = {b.Phi_start, b.Phi_edge,  b.Phi_anchor, b.x_anchor, b.J_anchor, b.orbits_added,
                       b.t_added,   b.f22_start, b.f22_edge,   b.dt_edge,  b.n_x};
  EXPECT_EQ(std::memcmp(sa, sb, sizeof sa), 0);
}

TEST(PackOneRow, KernelAndPlainLoopsGiveTheSameBits) {
  RowFixture f;
  for (bool seam : {false, true})
    for (bool power : {false, true}) {
      f.in.seam_anchor_omega = seam;
      f.in.ratio_powerlaw = power;
      PackOut parallel, serial, plain;
      std::exception_ptr refusal;
      ASSERT_EQ(pack_one_row(f.in, parallel, KernelLoops<dzz::ParallelSpace>{dzz::parallel_space(), &refusal}),
                pack_built);
      ASSERT_EQ(pack_one_row(f.in, serial, KernelLoops<dzz::SerialSpace>{dzz::serial_space(), &refusal}), pack_built);
      ASSERT_FALSE(refusal);
      ASSERT_EQ(pack_one_row(f.in, plain, PlainLoops{}), pack_built);
      EXPECT_GE(plain.n, 64);
      EXPECT_GT(plain.i_edge, 0);
      EXPECT_EQ(plain.mode_c.size(), 2u * 4 * (plain.n - 1));
      expect_same_bits(parallel, plain);
      expect_same_bits(serial, plain);
    }
}

TEST(PackOneRow, FailuresLeaveOnlyTheirFields) {
  RowFixture f;
  f.in.n_x = 2;
  PackOut out;
  EXPECT_EQ(pack_one_row(f.in, out, PlainLoops{}), pack_spline_too_short);
  EXPECT_GT(out.f22_edge, 0.0);
  EXPECT_EQ(out.n_x, 2.0);
  EXPECT_EQ(out.n, 0);
  EXPECT_EQ(out.x_anchor, 0.0);
  EXPECT_EQ(out.Phi_start, 0.0);
  EXPECT_TRUE(out.t_knots.empty() && out.mode_c.empty());

  f.in.n_x = 1500;
  f.in.n_per_orbit = std::numeric_limits<std::int32_t>::max();
  PackOut huge;
  EXPECT_EQ(pack_one_row(f.in, huge, PlainLoops{}), pack_knot_count);
  EXPECT_EQ(huge.n_x, 1500.0);

  f.in.f_low = std::pow(0.07, 1.5) / 3.141592653589793;  // L there is below J
  PackOut declined;
  EXPECT_EQ(pack_one_row(f.in, declined, PlainLoops{}), pack_declined);
  EXPECT_EQ(declined.n_x, 0.0);
}

// The batched rows, built by builders and helpers sharing each row's loops, are the plain build's
// bits whatever the team; the forecast made before the launch declines the rows the build declines
// (its own decline test) and forecasts no row whose f_low is not positive or NaN.  Rows: the
// fixture, the fixture declined (f_low above its reach), the fixture with more knots, f_low
// negative, f_low NaN.
TEST(PackBatch, SharedRowsAreThePlainBuildAndTheForecastKnowsTheDeclined) {
  RowFixture f;
  const int B = 5;
  const std::int64_t eo = std::int64_t{f.in.E} * f.in.O;
  std::vector<cplx> tau, J, modes;
  for (int b = 0; b < B; ++b) {
    tau.insert(tau.end(), f.tau.begin(), f.tau.end());
    J.insert(J.end(), f.J.begin(), f.J.end());
    modes.insert(modes.end(), f.modes.begin(), f.modes.end());
  }
  PackIn shared = f.in;
  shared.tau_coefs = tau.data();
  shared.J_coefs = J.data();
  shared.mode_coefs = modes.data();
  const double thetas[3 * B] = {1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0};
  const double f_low[B] = {f.in.f_low, std::pow(0.07, 1.5) / 3.141592653589793, std::pow(0.04, 1.5) / 3.141592653589793,
                           -1.0, std::nan("")};
  for (const auto& space : {dzz::parallel_space(), dzz::caller_space()}) {
    PackOut out[B];
    int status[B] = {-1, -1, -1, -1, -1};
    build_pack_rows(space, shared, B, thetas, f_low, out, status);
    for (int b = 0; b < B; ++b) {
      const PackIn in = row_input(shared, b, thetas, f_low);
      EXPECT_EQ(in.tau_coefs, tau.data() + b * eo);
      PackOut plain;
      const int want = pack_one_row(in, plain, PlainLoops{});
      EXPECT_EQ(status[b], want) << b;
      EXPECT_EQ(detail::row_forecast(in).engaged, b == 0 || b == 2) << b;
      EXPECT_EQ(detail::arm_start(in).status, b == 1   ? pack_declined
                                              : b == 3 ? pack_f_low_not_positive
                                                       : pack_built)
          << b;
      expect_same_bits(out[b], plain);
    }
    EXPECT_EQ(status[0], pack_built);
    EXPECT_EQ(status[1], pack_declined);
    EXPECT_EQ(status[3], pack_f_low_not_positive);
    EXPECT_GT(status[4], pack_declined);
    EXPECT_GT(out[2].n, out[0].n);
  }
}

// Statuses that no build returns still fail their row, with the fallback text; the scan reads
// statuses as unsigned, so a negative one is a failure too.  The lowest such row is reported.
TEST(PackBatch, UnknownStatusesFailWithTheFallbackText) {
  const double thetas[] = {1.0, 0.0, 0.0, 2.5, -0.125, 1e-7, 3.0, 0.5, -0.5};
  const int statuses[][3] = {{1, 9, -1}, {0, -1, 9}};
  for (const auto& status : statuses) {
    const auto failure = first_failed_row(status, 3, thetas);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->row, 1);
    EXPECT_EQ(failure->status, status[1]);
    EXPECT_EQ(failure->message,
              "unknown extension-pack failure (batch row 1, (q, chi1z, chi2z) = (2.500000, -0.125000, 0.000000))");
  }
  const int fine[] = {0, 1, 0};
  EXPECT_FALSE(first_failed_row(fine, 3, thetas).has_value());
}

}  // namespace
