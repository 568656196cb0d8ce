// Internals of the batch evaluator that Python cannot reach one by one.
#include <gtest/gtest.h>

#include <Kokkos_Core.hpp>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "evaluator/detail/chunks.hpp"
#include "evaluator/detail/eval_tile.hpp"
#include "evaluator/detail/tau_inversion.hpp"
#include "module/exec_space.hpp"

namespace {

using namespace dzz::evaluator;

// A non-linear increasing time map over E elements in piece 0 of every row (and a second piece).
template <class T>
struct TimeMapFixture {
  int B = 2, P = 2, E = 5, O = 4;
  std::vector<T> breaks, coefs;
  std::vector<int> emm{0, 3};
  EvalConfig<T> cfg;

  TimeMapFixture() {
    for (int e = 0; e <= E; ++e) breaks.push_back(T(e) * T(2) - T(1));
    coefs.assign(static_cast<std::size_t>(2 * B * P * E * O), T(0));
    for (int b = 0; b < B; ++b)
      for (int e = 0; e < E; ++e) {
        // tau = s (phi + 0.05 phi^2 + 10) on [b_e, b_e+1], exact in Chebyshev terms of x.
        const double a = breaks[e], h = 1.0, mid = a + h, s = 1.0 + 0.25 * b;
        T* c = coefs.data() + 2 * (((b * P + 0) * E + e) * O);
        c[0] = T(s * (mid + 0.05 * (mid * mid + 0.5 * h * h) + 10.0));
        c[2] = T(s * (h + 0.1 * mid * h));
        c[4] = T(s * 0.05 * 0.5 * h * h);
      }
    cfg.breaks = breaks.data();
    cfg.emm = emm.data();
    cfg.coefs = coefs.data();
    cfg.E = E;
    cfg.P = P;
    cfg.B = B;
    cfg.O = O;
    cfg.phase_sign = T(1);
  }
};

template <class T>
class TauInversion : public ::testing::Test {};
using Reals = ::testing::Types<double, float>;
TYPED_TEST_SUITE(TauInversion, Reals);

TYPED_TEST(TauInversion, SixteenLanePassesEqualScalarIterations) {
  using T = TypeParam;
  TimeMapFixture<T> fx;
  const T eps = std::numeric_limits<T>::epsilon();
  const T lo = eval_piece_real(fx.cfg, 1, 0, fx.breaks.front());
  const T hi = eval_piece_real(fx.cfg, 1, 0, fx.breaks.back());
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // Groups that stay in one element and groups that straddle several.
  std::vector<T> t(200);
  for (int i = 0; i < 200; ++i) {
    const double f = i < 64 ? 0.40 + 0.001 * u(gen) : u(gen);
    t[i] = T(lo + (hi - lo) * f);
  }
  std::vector<T> phi(200);
  EXPECT_EQ(invert_tau_chunk(fx.cfg, 1, 0, eps, t.data(), 0, 200, phi.data()), 0);

  TauBracketer<T> br(fx.cfg, 1, 0);
  for (int i = 0; i < 200; ++i) {
    br.note_time(t[i]);
    T phase{};
    if (!br.place(t[i], phase)) {
      ASSERT_TRUE(newton_solve(fx.cfg, 1, 0, t[i], br.lo, br.hi, (br.lo + br.hi) * T(0.5), eps, phase));
    }
    EXPECT_EQ(std::memcmp(&phase, &phi[i], sizeof(T)), 0) << "sample " << i;
  }
}

TYPED_TEST(TauInversion, BracketPathsDecodeToTheBisectionBounds) {
  using T = TypeParam;
  TimeMapFixture<T> fx;
  TauBracketer<T> br(fx.cfg, 0, 0);
  const T t = (br.tau_lo + br.tau_hi) * T(0.37);
  T phase{};
  ASSERT_FALSE(br.place(t, phase));
  const T lo = br.lo, hi = br.hi;
  br.decode(br.path);
  EXPECT_EQ(br.lo, lo);
  EXPECT_EQ(br.hi, hi);
  EXPECT_GE(t, eval_piece_real(fx.cfg, 0, 0, lo));
  EXPECT_LT(t, eval_piece_real(fx.cfg, 0, 0, hi));
}

TYPED_TEST(TauInversion, EmptyChunkWritesNothing) {
  using T = TypeParam;
  TimeMapFixture<T> fx;
  T t = T(1), phi = T(-7);
  EXPECT_EQ(invert_tau_chunk(fx.cfg, 0, 0, std::numeric_limits<T>::epsilon(), &t, 3, 3, &phi), 0);
  EXPECT_EQ(phi, T(-7));
}

TEST(ElementSearch, NaNAndOutsidePhasesAndInteriorBreaks) {
  const double breaks[] = {0.0, 1.0, 2.0, 3.0};
  EXPECT_EQ(find_element(breaks, 3, std::nan("")), 0);
  EXPECT_EQ(find_element(breaks, 3, -5.0), 0);
  EXPECT_EQ(find_element(breaks, 3, 1.0), 1);
  EXPECT_EQ(find_element(breaks, 3, 3.0), 2);
  EXPECT_EQ(find_element(breaks, 3, 99.0), 2);
  for (double x : {-1.0, 0.5, 1.0, 1.5, 2.0, 2.9, 7.0})
    for (int e = 0; e < 3; ++e) EXPECT_EQ(in_element(breaks, 3, e, x), find_element(breaks, 3, x) == e) << x;
  EXPECT_FALSE(in_element(breaks, 3, 0, std::nan("")));
}

// Sample counts near 2**31: N + R - 1 and the chunk ends overflow 32-bit arithmetic, which
// skipped or mangled chunks.  Every sample must fall in exactly one chunk of its row.
TEST(Chunks, BoundsNear2To31CoverEverySampleOnce) {
  const int N = std::numeric_limits<int>::max();
  const int B = 2;
  // Per row: samples covered, chunks seen, and chunks with a bad bound.
  Kokkos::View<std::int64_t[B][3], Kokkos::HostSpace> even("even"), fixed("fixed");
  const Kokkos::OpenMP space;
  for_each_chunk(space, "test_even_chunks", B, N, [=](int b, int s0, int s1) {
    Kokkos::atomic_add(&even(b, 0), std::int64_t{s1} - s0);
    Kokkos::atomic_add(&even(b, 1), std::int64_t{1});
    if (!(0 <= s0 && s0 < s1 && s1 <= N)) Kokkos::atomic_add(&even(b, 2), std::int64_t{1});
  });
  constexpr int chunk = 256;
  for_each_fixed_chunk(space, "test_fixed_chunks", B, N, chunk, [=](int b, int k0, int k1) {
    Kokkos::atomic_add(&fixed(b, 0), std::int64_t{k1} - k0);
    Kokkos::atomic_add(&fixed(b, 1), std::int64_t{1});
    const bool whole = k1 - k0 == chunk || k1 == N;
    if (!(0 <= k0 && k0 < k1 && k1 <= N && k0 % chunk == 0 && whole)) Kokkos::atomic_add(&fixed(b, 2), std::int64_t{1});
  });
  Kokkos::fence();
  for (int b = 0; b < B; ++b) {
    EXPECT_EQ(even(b, 0), N) << "row " << b;
    EXPECT_EQ(even(b, 1), row_chunk_count(space, N, B)) << "row " << b;
    EXPECT_EQ(even(b, 2), 0) << "row " << b;
    EXPECT_EQ(fixed(b, 0), N) << "row " << b;
    EXPECT_EQ(fixed(b, 1), (std::int64_t{N} + chunk - 1) / chunk) << "row " << b;
    EXPECT_EQ(fixed(b, 2), 0) << "row " << b;
  }
}

// The planner keeps the rule the chunk counts always had on a team of T threads: at most one
// chunk per 256 samples, about four items per thread, at least one; and it asks the launch's own
// space, so the calling thread alone plans for one thread.
TEST(Chunks, RowChunkCountIsTheFourItemsPerThreadRule) {
  const auto rule = [](std::int64_t T, std::int64_t N, std::int64_t B) {
    const std::int64_t Q = std::max<std::int64_t>(1, (N + 255) / 256);
    const std::int64_t I = std::max<std::int64_t>(1, (B + 4 * T - 1) / B);
    return std::min(Q, I);
  };
  const Kokkos::OpenMP team;
  const Kokkos::OpenMP caller = dzz::caller_space();
  ASSERT_EQ(caller.concurrency(), 1);
  const int max = std::numeric_limits<int>::max();
  for (int N : {0, 1, 255, 256, 257, 4096, 100000, 1 << 20, max})
    for (int B : {1, 2, 3, 7, 8, 31, 32, 33, 64, 1 << 20, max}) {
      EXPECT_EQ(row_chunk_count(team, N, B), rule(team.concurrency(), N, B)) << N << " x " << B;
      EXPECT_EQ(row_chunk_count(caller, N, B), rule(1, N, B)) << N << " x " << B;
    }
  EXPECT_EQ(row_chunk_count(Kokkos::OpenMP(), 100000, 1), std::min<int>(391, 4 * team.concurrency()));
}

// The inversion's chunks of a row: the same (row, first, last) samples whether the team or the
// calling thread alone deals them, however many items a row is cut into.
TEST(Chunks, FixedChunkBordersDoNotDependOnTheSpace) {
  constexpr int B = 3, N = 5000, chunk = 256;
  constexpr int chunks = (N + chunk - 1) / chunk;
  const auto borders = [&](const Kokkos::OpenMP& space) {
    Kokkos::View<int[B][chunks][3], Kokkos::HostSpace> seen("seen");
    for_each_fixed_chunk(space, "test_fixed_borders", B, N, chunk, [=](int b, int k0, int k1) {
      const int c = k0 / chunk;
      Kokkos::atomic_add(&seen(b, c, 0), 1);
      seen(b, c, 1) = k0;
      seen(b, c, 2) = k1;
    });
    return std::vector<int>(seen.data(), seen.data() + seen.size());
  };
  const std::vector<int> team = borders(Kokkos::OpenMP()), alone = borders(dzz::caller_space());
  EXPECT_EQ(team, alone);
  for (int b = 0; b < B; ++b)
    for (int c = 0; c < chunks; ++c) {
      EXPECT_EQ(team[(b * chunks + c) * 3], 1);
      EXPECT_EQ(team[(b * chunks + c) * 3 + 2], std::min(c * chunk + chunk, N));
    }
}

// A chunk longer than the plan's shortest run (the hybrid synthesis walks 1024 samples at a
// time): runs are whole chunks, so a few rows cut into many items on the team still see every
// chunk once, at the same borders as the calling thread alone.
TEST(Chunks, ChunksLongerThanARunKeepTheirBordersOnAFewRows) {
  constexpr int B = 2, N = 9000, chunk = 1024;
  constexpr int chunks = (N + chunk - 1) / chunk;
  const auto borders = [&](const Kokkos::OpenMP& space) {
    Kokkos::View<int[B][chunks][2], Kokkos::HostSpace> seen("seen");
    for_each_fixed_chunk(space, "test_long_chunks", B, N, chunk, [=](int b, int k0, int k1) {
      const bool whole = k0 % chunk == 0 && (k1 - k0 == chunk || k1 == N);
      Kokkos::atomic_add(&seen(b, k0 / chunk, 0), whole ? 1 : 100);
      seen(b, k0 / chunk, 1) = k1;
    });
    return std::vector<int>(seen.data(), seen.data() + seen.size());
  };
  const std::vector<int> team = borders(Kokkos::OpenMP()), alone = borders(dzz::caller_space());
  EXPECT_EQ(team, alone);
  for (int b = 0; b < B; ++b)
    for (int c = 0; c < chunks; ++c) {
      EXPECT_EQ(team[(b * chunks + c) * 2], 1) << b << " " << c;
      EXPECT_EQ(team[(b * chunks + c) * 2 + 1], std::min(c * chunk + chunk, N)) << b << " " << c;
    }
}

}  // namespace
