// Segment searches of the hybrid synthesis, whose results Python never sees.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "evaluator/detail/hybrid_sample.hpp"

namespace {

using namespace dzz::evaluator::hybrid;

// Probe points: every knot, the midpoints, beyond both ends, NaN and the infinities.
std::vector<double> probes(const std::vector<double>& knots) {
  const double inf = std::numeric_limits<double>::infinity();
  // `knots.front()` and `knots.back()` need at least one knot; the points one unit outside each
  // end exercise both clamps.
  std::vector<double> x{-inf, inf, std::nan(""), knots.front() - 1.0, knots.back() + 1.0};
  for (std::size_t i = 0; i < knots.size(); ++i) {
    x.push_back(knots[i]);
    // Between equal knots the midpoint equals the knot itself; for example, 0.0 and 0.0 give 0.0.
    if (i + 1 < knots.size()) x.push_back(0.5 * (knots[i] + knots[i + 1]));
  }
  return x;
}

// The largest k in [0, n - 2] with knots[k] <= x, by a linear scan.
int reference_segment(const std::vector<double>& knots, double x) {
  // Starting at 0 gives segment 0 for x below every knot and for NaN, since NaN <= knot is false;
  // scanning stops at n-2, so x at or past the last knot gives n-2. For knots {-2, 0, 0, 0.5, 3}
  // and x = 0, k is 2.
  int k = 0;
  for (int i = 0; i + 1 < static_cast<int>(knots.size()); ++i)
    if (knots[i] <= x) k = i;
  return k;
}

TEST(HybridSegments, WalkFromAnyHintAgreesWithTheSearchOnNonDecreasingKnots) {
  for (const std::vector<double>& knots : {std::vector<double>{0.0, 1.0}, std::vector<double>{-2.0, 0.0, 0.0, 0.5, 3.0},
                                           std::vector<double>{1.0, 1.0, 1.0, 2.0, 2.0, 7.0, 9.0}}) {
    const int n = static_cast<int>(knots.size());
    for (double x : probes(knots)) {
      const int k = segment_search(knots.data(), n, x);
      // Only non-NaN probes are checked against the reference; for NaN, the walk must instead
      // return its hint unchanged.
      if (!std::isnan(x)) {
        EXPECT_EQ(k, reference_segment(knots, x)) << x;
      }
      // Every hint from 0 to n-2 must walk to the same segment that the search finds.
      for (int hint = 0; hint <= n - 2; ++hint) {
        const int walked = segment_walk(knots.data(), n, x, hint);
        EXPECT_EQ(walked, std::isnan(x) ? hint : k) << "x " << x << " hint " << hint;
      }
    }
  }
}

TEST(HybridSegments, BothSearchesStayInRangeWhateverTheKnotsHold) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(-5.0, 5.0);
  for (int trial = 0; trial < 200; ++trial) {
    // n cycles through 2 to 10, so two-knot arrays recur.
    const int n = 2 + trial % 9;
    std::vector<double> knots(n);
    for (double& k : knots) k = u(gen);
    // Every third trial plants a NaN among unordered knots, where no segment is right, so only the
    // range [0, n-2] is checked.
    if (trial % 3 == 0) knots[trial % n] = std::nan("");
    std::vector<double> xs = probes(knots);
    for (int i = 0; i < 20; ++i) xs.push_back(u(gen));
    for (double x : xs) {
      const int k = segment_search(knots.data(), n, x);
      EXPECT_TRUE(k >= 0 && k <= n - 2);
      for (int hint = 0; hint <= n - 2; ++hint) {
        const int walked = segment_walk(knots.data(), n, x, hint);
        EXPECT_TRUE(walked >= 0 && walked <= n - 2) << walked;
      }
    }
  }
}

}  // namespace
