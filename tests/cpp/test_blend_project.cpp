// blend_project internals that Python cannot reach: the recurrence compiled for each instruction
// set the item functions are cloned for (only one runs on a given machine), and the median
// selection on values no weight series produces on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "pn/detail/blend_items.hpp"

namespace {

using dzz::pn::detail::clenshaw;
using dzz::pn::detail::select_median;

constexpr int T = dzz::pn::detail::blend_lanes;
using Out = double[4][T];

// The four series of a ratio and a direct piece, O coefficients each, at T points.
void series_default(const double* r, const double* d, std::int64_t O, const double* x, Out& out) {
  clenshaw<0, T>({r, r + 1, d, d + 1}, O, x, out);
}

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
[[gnu::target("arch=x86-64-v3")]] void series_v3(const double* r, const double* d, std::int64_t O, const double* x,
                                                 Out& out) {
  clenshaw<0, T>({r, r + 1, d, d + 1}, O, x, out);
}

[[gnu::target("arch=x86-64-v4")]] void series_v4(const double* r, const double* d, std::int64_t O, const double* x,
                                                 Out& out) {
  clenshaw<0, T>({r, r + 1, d, d + 1}, O, x, out);
}

[[gnu::target("arch=x86-64-v4")]] void series_v4_fixed(const double* r, const double* d, const double* x, Out& out) {
  clenshaw<25, T>({r, r + 1, d, d + 1}, 25, x, out);
}
#endif

// One series at one point, written out as the recurrence reads.
double reference(const double* c, std::int64_t O, double x) {
  if (O == 1) return c[0];
  double b1 = 0.0, b2 = 0.0;
  for (std::int64_t i = O - 1; i >= 1; --i) {
    const double t = std::fma(x + x, b1, c[2 * i]) - b2;
    b2 = b1;
    b1 = t;
  }
  return std::fma(x, b1, c[0]) - b2;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(BlendClenshaw, EveryInstructionSetGivesTheReferenceBits) {
  std::mt19937_64 gen(7);
  std::normal_distribution<double> normal;
  for (const std::int64_t O : {1, 2, 5, 24, 25}) {
    std::vector<double> r(2 * O), d(2 * O);
    for (auto& c : r) c = normal(gen);
    for (auto& c : d) c = normal(gen);
    double x[T];
    for (int l = 0; l < T; ++l) x[l] = 1.3 * normal(gen);
    const double* series[4] = {r.data(), r.data() + 1, d.data(), d.data() + 1};
    Out want;
    for (int q = 0; q < 4; ++q)
      for (int l = 0; l < T; ++l) want[q][l] = reference(series[q], O, x[l]);
    std::vector<void (*)(const double*, const double*, std::int64_t, const double*, Out&)> runs = {series_default};
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
    if (__builtin_cpu_supports("x86-64-v3")) runs.push_back(series_v3);
    if (__builtin_cpu_supports("x86-64-v4")) runs.push_back(series_v4);
#endif
    for (auto run : runs) {
      Out got;
      run(r.data(), d.data(), O, x, got);
      for (int q = 0; q < 4; ++q)
        for (int l = 0; l < T; ++l) EXPECT_TRUE(same_bits(got[q][l], want[q][l])) << "O=" << O << " q=" << q;
    }
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
    if (O == 25 && __builtin_cpu_supports("x86-64-v4")) {
      Out got;
      series_v4_fixed(r.data(), d.data(), x, got);
      for (int q = 0; q < 4; ++q)
        for (int l = 0; l < T; ++l) EXPECT_TRUE(same_bits(got[q][l], want[q][l])) << "fixed q=" << q;
    }
#endif
  }
}

// The median as sorting defines it: the middle value, or the mean of the two middle values.
double sorted_median(std::vector<double> a) {
  std::sort(a.begin(), a.end());
  const std::size_t t = a.size() / 2;
  return a.size() % 2 ? a[t] : (a[t] + a[t - 1]) * 0.5;
}

TEST(BlendMedian, MatchesSortingWithTiesAndAnyLength) {
  std::mt19937_64 gen(11);
  for (std::size_t n = 1; n <= 64; ++n)
    for (int rep = 0; rep < 20; ++rep) {
      std::vector<double> a(n);
      std::uniform_int_distribution<int> few(0, rep % 2 ? 3 : 1000);  // many ties, or few
      for (auto& v : a) v = few(gen) * 0.25;
      const double want = sorted_median(a);
      EXPECT_TRUE(same_bits(select_median(a.data(), static_cast<std::int64_t>(n)), want)) << n;
    }
}

TEST(BlendMedian, StaysInBoundsWithNaN) {
  // The vectors are exactly N long, so a read past either end shows under the sanitizers.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::mt19937_64 gen(13);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::size_t n = 1; n <= 40; ++n)
    for (int rep = 0; rep < 30; ++rep) {
      std::vector<double> a(n);
      for (auto& v : a) v = u(gen) < 0.3 ? nan : u(gen);
      if (rep == 0) std::fill(a.begin(), a.end(), nan);
      std::vector<double> before(a);
      select_median(a.data(), static_cast<std::int64_t>(n));
      // Selection only swaps: the same values remain.
      const auto nan_last = [](double x, double y) { return !std::isnan(x) && (std::isnan(y) || x < y); };
      std::sort(a.begin(), a.end(), nan_last);
      std::sort(before.begin(), before.end(), nan_last);
      for (std::size_t i = 0; i < n; ++i)
        EXPECT_TRUE(std::isnan(a[i]) ? std::isnan(before[i]) : same_bits(a[i], before[i]));
    }
}

}  // namespace
