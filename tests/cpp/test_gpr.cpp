// theta_contract_grad's band sums in every vector width the machine runs: the build and the
// Python tests reach only the widest, so each width is held here to a scalar sum of the same
// operations, bit for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "gpr/detail/tile_contract.hpp"

namespace {

using namespace dzz::gpr;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A band copy of random values, the pairs' trend and kernel weights, and the scalar sums.
struct BandCase {
  std::int64_t nt, r0, r1;
  std::vector<double> re, im, trend[shared_pairs], krow[shared_pairs];

  BandCase(std::int64_t nt_, std::int64_t r0_, std::int64_t r1_, unsigned seed)
      : nt(nt_), r0(r0_), r1(r1_), re(band_rows * copy_stride), im(band_rows * copy_stride) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (auto* v : {&re, &im})
      for (double& x : *v) x = u(gen);
    for (int i = 0; i < shared_pairs; ++i) {
      trend[i].resize(static_cast<std::size_t>(nt));
      krow[i].resize(static_cast<std::size_t>(r1));
      for (double& x : trend[i]) x = u(gen) * 1e3;
      for (double& x : krow[i]) x = u(gen) * 1e-3;
    }
  }

  double weight(int i, std::int64_t r) const {
    return r < nt ? trend[i][static_cast<std::size_t>(r)] : krow[i][static_cast<std::size_t>(r - nt)];
  }

  // Pair i, column c of the tile at `first`: each product rounded, then added, from 0.0.
  double scalar(const std::vector<double>& plane, int first, int i, int c) const {
    double s = 0.0;
    for (std::int64_t r = r0; r < r1; ++r) {
      const double p = weight(i, r) * plane[static_cast<std::size_t>((r - r0) * copy_stride + first + c)];
      s = s + p;
    }
    return s;
  }
};

using BandSums = void (*)(const TileRow (&)[shared_pairs], std::int64_t, std::int64_t, std::int64_t, const double*,
                          const double*, FetchAhead&, double (&)[shared_pairs][column_tile],
                          double (&)[shared_pairs][column_tile]);

void expect_scalar_bits(BandSums sums, const BandCase& k) {
  TileRow rows[shared_pairs];
  for (int i = 0; i < shared_pairs; ++i) rows[i] = {.trend = k.trend[i].data(), .krow = k.krow[i].data()};
  // Fetching along the copy itself changes nothing; half the calls fetch, half do not.
  for (const std::int64_t fetch_rows : {std::int64_t{0}, std::int64_t{band_rows}})
    for (const int first : {0, column_tile, span_columns - column_tile}) {
      FetchAhead ahead{
          .re = k.re.data(), .im = k.im.data(), .np = copy_stride, .width = span_columns, .rows = fetch_rows};
      double SR[shared_pairs][column_tile], SI[shared_pairs][column_tile];
      sums(rows, k.nt, k.r0, k.r1, k.re.data() + first, k.im.data() + first, ahead, SR, SI);
      for (int i = 0; i < shared_pairs; ++i)
        for (int c = 0; c < column_tile; ++c) {
          EXPECT_TRUE(same_bits(SR[i][c], k.scalar(k.re, first, i, c))) << "pair " << i << " column " << c;
          EXPECT_TRUE(same_bits(SI[i][c], k.scalar(k.im, first, i, c))) << "pair " << i << " column " << c;
        }
    }
}

// (nt, r0, r1): trend rows only, kernel rows only, a band that starts in the trend and ends in
// the kernel rows, a short last band, and an empty one.
const std::int64_t regimes[][3] = {{40, 0, 32}, {0, 32, 64}, {45, 32, 64}, {30, 64, 65}, {3, 32, 32}};

TEST(GprBandSums, EveryWidthIsTheScalarSum) {
  unsigned seed = 1;
  for (const auto& g : regimes) {
    const BandCase k(g[0], g[1], g[2], seed++);
    expect_scalar_bits(band_sums_narrow, k);
#if DZZ_TILE_X86
    if (__builtin_cpu_supports("avx512f")) expect_scalar_bits(band_sums_wide, k);
#endif
    expect_scalar_bits(band_sums, k);
  }
}

}  // namespace
