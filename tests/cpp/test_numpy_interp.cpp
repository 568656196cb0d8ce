// The frame's np.interp, both forms, one call at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "module/numpy_interp.hpp"

namespace {

using dzz::InterpForm;
using dzz::numpy_interp;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Not inlined: with a one-point table in view, GCC's -Warray-bounds flags the branches that the
// table's length rules out at run time.
template <InterpForm F>
[[gnu::noinline]] double interp(double x, const std::vector<double>& xp, const std::vector<double>& fp) {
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

}  // namespace
