// Glue internals Python cannot reach: both forms of numpy_interp one call at a time, and
// launchers writing misaligned outputs (NumPy's fresh results are always aligned).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <vector>

#include "glue/detail/numpy_interp.hpp"
#include "glue/fmin_starts.hpp"
#include "glue/scatter.hpp"
#include "glue/span_pack.hpp"
#include "module/exec_space.hpp"
#include "shifted.hpp"

namespace {

using dzz::glue::InterpForm;
using dzz::glue::numpy_interp;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

template <InterpForm F>
double interp(double x, const std::vector<double>& xp, const std::vector<double>& fp) {
  return numpy_interp<F>(x, xp.data(), fp.data(), static_cast<std::int32_t>(xp.size()));
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <class Form>
class NumpyInterp : public ::testing::Test {};
struct Verbatim {
  static constexpr InterpForm form = InterpForm::verbatim;
};
struct Fused {
  static constexpr InterpForm form = InterpForm::fused;
};
using Forms = ::testing::Types<Verbatim, Fused>;
TYPED_TEST_SUITE(NumpyInterp, Forms);

TYPED_TEST(NumpyInterp, TableOfEdgeCases) {
  constexpr InterpForm F = TypeParam::form;
  const std::vector<double> two_x{0.0, 1.0}, two_f{10.0, 20.0};
  EXPECT_EQ(interp<F>(0.25, two_x, two_f), 12.5);
  for (double x : {-1.0, 0.0}) EXPECT_EQ(interp<F>(x, two_x, two_f), 10.0);
  for (double x : {1.0, 2.0}) EXPECT_EQ(interp<F>(x, two_x, two_f), 20.0);
  for (double x : {-5.0, 3.0, 9.0}) EXPECT_EQ(interp<F>(x, {3.0}, {7.0}), 7.0);  // one point
  // An interior abscissa returns its ordinate bit for bit; the last of repeated ones wins.
  EXPECT_TRUE(same_bits(interp<F>(1.0, {0.0, 1.0, 2.0}, {0.1, -0.0, 0.3}), -0.0));
  EXPECT_EQ(interp<F>(1.0, {0, 1, 1, 1, 2}, {0, 1, 2, 3, 4}), 3.0);
  EXPECT_EQ(interp<F>(0.5, {0.0, 1.0}, {inf, inf}), inf);    // NaN slope, equal ends
  EXPECT_EQ(interp<F>(-1.0, {-inf, 0.0}, {0.0, 1.0}), 1.0);  // second formula
  // The window [3, 9) with 11 points, the full range with 10: same answers on a sorted table.
  std::vector<double> xp, fp;
  for (int i = 0; i < 11; ++i) {
    xp.push_back(i * i);
    fp.push_back(2.0 * i);
  }
  EXPECT_EQ(interp<F>(50.0, xp, fp), 14.0 + 2.0 * (50.0 - 49.0) / 15.0);
  EXPECT_EQ(interp<F>(82.0, xp, fp), 18.0 + 2.0 * (82.0 - 81.0) / 19.0);
  xp.pop_back();
  fp.pop_back();
  EXPECT_EQ(interp<F>(50.0, xp, fp), 14.0 + 2.0 * (50.0 - 49.0) / 15.0);
}

TEST(NumpyInterp, NanAbscissaByForm) {
  EXPECT_TRUE(std::isnan(interp<InterpForm::verbatim>(nan, {3.0}, {7.0})));
  EXPECT_TRUE(std::isnan(interp<InterpForm::verbatim>(nan, {0, 1, 2, 3, 4}, {5, 6, 7, 7, 9})));
  // The fused form has no NaN test: every comparison fails, so the search decides.
  EXPECT_EQ(interp<InterpForm::fused>(nan, {0, 1, 2}, {5, 6, 7}), 5.0);
  EXPECT_EQ(interp<InterpForm::fused>(nan, {0, 1, 2, 3, 4}, {5, 6, 7, 7, 9}), 7.0);
  EXPECT_TRUE(std::isnan(interp<InterpForm::fused>(nan, {0, 1, 2, 3, 4}, {5, 6, 7, 8, 9})));
}

TEST(NumpyInterp, FormsDifferOnlyInTheLastRounding) {
  // np.interp(1/7, (0, 3), (0.1, 0.7)) and its fused counterpart, from NumPy and math.fma.
  const double x = 0x1.2492492492492p-3;
  EXPECT_TRUE(same_bits(interp<InterpForm::verbatim>(x, {0.0, 3.0}, {0.1, 0.7}), 0x1.0750750750750p-3));
  EXPECT_TRUE(same_bits(interp<InterpForm::fused>(x, {0.0, 3.0}, {0.1, 0.7}), 0x1.0750750750751p-3));
}

// ---- launchers writing outputs that are not aligned to their element size ----

template <class Twin>
class MisalignedOutputs : public ::testing::Test {};
using Twins = ::testing::Types<dzz::ParallelTwin, dzz::SerialTwin>;
TYPED_TEST_SUITE(MisalignedOutputs, Twins);

TYPED_TEST(MisalignedOutputs, SpanPackCopiesSlotsBack) {
  using Space = typename TypeParam::space_type;
  const std::int64_t B = 9, N = 50;
  std::vector<double> t(B * N), tau0(B);
  for (std::int64_t b = 0; b < B; ++b) {
    tau0[b] = 0.3 * b;
    for (std::int64_t n = 0; n < N; ++n) t[b * N + n] = 0.1 * n + 0.01 * b;
  }
  const dzz::glue::SpanPackBounds bounds{2.0, 3.5, 3.0, 0.0};
  auto run = [&](std::size_t offset, std::vector<std::vector<unsigned char>>& out) {
    dzz::glue::SpanPack<Space> pack(TypeParam::space(), dzz::thread_workspace_pool(), {B, N}, t.data(), tau0.data(),
                                    bounds);
    Shifted<int> n0(B, offset / 2), n1(B, offset / 2);
    const auto J = pack.bounds(n0.p, n1.p);
    Shifted<double> pk(B * J, offset), ev(B * J, offset);
    const auto i0 = pack.gather(pk.p, ev.p);
    Shifted<double> tl(B * (J - i0), offset);
    pack.tail(tl.p);
    pack.copy_back();
    auto keep = [&](const void* p, std::size_t n) {
      out.emplace_back(static_cast<const unsigned char*>(p), static_cast<const unsigned char*>(p) + n);
    };
    keep(n0.p, B * 4);
    keep(n1.p, B * 4);
    keep(pk.p, B * J * 8);
    keep(ev.p, B * J * 8);
    keep(tl.p, B * (J - i0) * 8);
    return J - i0;
  };
  std::vector<std::vector<unsigned char>> aligned, shifted;
  EXPECT_GT(run(0, aligned), 0);
  run(4, shifted);
  EXPECT_EQ(aligned, shifted);
}

TYPED_TEST(MisalignedOutputs, ScatterCopiesTheSlotBack) {
  using C = std::complex<double>;
  const dzz::glue::ScatterShape s{3, 2, 4, 7};
  std::vector<C> rows(3 * 2 * 4);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = C(1.0 + i, -0.5 * i);
  const std::vector<int> n0{0, 2, 5}, n1{4, 3, 9};
  std::vector<C> aligned(3 * 2 * 7, C(nan, nan));
  dzz::glue::scatter_rows(TypeParam::space(), dzz::thread_workspace_pool(), s, rows.data(), n0.data(), n1.data(),
                          aligned.data());
  Shifted<C> shifted(aligned.size(), 8);  // complex128 on an 8-byte boundary
  dzz::glue::scatter_rows(TypeParam::space(), dzz::thread_workspace_pool(), s, rows.data(), n0.data(), n1.data(),
                          shifted.p);
  EXPECT_TRUE(same_bytes(aligned.data(), shifted.p, aligned.size()));
  EXPECT_EQ(aligned[2 * 7 + 2], C(9.0, -4.0));  // row 1, channel 0, grid 2 = packed 0
}

TYPED_TEST(MisalignedOutputs, FminStartsCopiesSlotsBack) {
  const std::int64_t B = 4, E = 2, O = 3, S = 5;
  std::vector<double> c_tau(B * E * O), c_x(B * E * O), V(S * O), f_min(B);
  for (std::size_t i = 0; i < c_tau.size(); ++i) {
    c_tau[i] = 0.5 * i - 3.0;
    c_x[i] = 0.01 * (i % 5) + 0.02;
  }
  for (std::size_t i = 0; i < V.size(); ++i) V[i] = 1.0 / (1.0 + i);
  for (std::int64_t b = 0; b < B; ++b) f_min[b] = 0.001 * (b + 1);
  const std::vector<int> kidx{0, 0, 1, 1, 1};
  const auto make = [](const std::vector<double>& v, std::vector<std::int64_t> shape) {
    dzz::ArrayArg<double> a;
    a.data = v.data();
    a.shape = std::move(shape);
    return a;
  };
  dzz::ArrayArg<int> k;
  k.data = kidx.data();
  k.shape = {S};
  const dzz::glue::FminArgs args{make(c_tau, {B, E, O}), make(c_x, {B, E, O}), k, make(V, {S, O}), make(f_min, {B})};
  const auto shape = dzz::glue::plan_fmin_starts(args);
  std::vector<double> st(B), f0(B);
  std::vector<unsigned char> flag(B), flag2(B);
  dzz::glue::fmin_starts(TypeParam::space(), dzz::thread_workspace_pool(), shape, args, st.data(), f0.data(),
                         flag.data());
  Shifted<double> st2(B, 4), f02(B, 4);
  dzz::glue::fmin_starts(TypeParam::space(), dzz::thread_workspace_pool(), shape, args, st2.p, f02.p, flag2.data());
  EXPECT_TRUE(same_bytes(st.data(), st2.p, B));
  EXPECT_TRUE(same_bytes(f0.data(), f02.p, B));
  EXPECT_EQ(flag, flag2);
}

}  // namespace
