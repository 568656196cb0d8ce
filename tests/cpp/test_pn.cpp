// The chunk plan of the batched PN kernels and the size checks of a batch call.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "pn/detail/blend_chunk_count.hpp"
#include "pn/weight_rows.hpp"

namespace {

using dzz::pn::blend_chunk_count;
using dzz::pn::blend_chunk_count_for;

TEST(BlendChunkCount, RowsOfFewSamplesAndManyRows) {
  // One row of ten samples, T = 32: three chunks of four (the last of two).
  EXPECT_EQ(blend_chunk_count_for(1, 10, 32), 3);
  // A hundred rows: one chunk per row, whatever their length.
  EXPECT_EQ(blend_chunk_count_for(100, 1000, 32), 1);
  EXPECT_EQ(blend_chunk_count_for(4, 1000, 32), 8);
  EXPECT_EQ(blend_chunk_count_for(3, 1000, 32), 11);
}

TEST(BlendChunkCount, EmptyBatchesAndShortRows) {
  for (std::int64_t rows : {0, -1, 1}) {
    EXPECT_EQ(blend_chunk_count_for(rows, 10, 32), 3) << rows;
    const std::int64_t want[] = {1, 1, 1, 1, 1, 2};
    for (std::int64_t samples = 0; samples <= 5; ++samples)
      EXPECT_EQ(blend_chunk_count_for(rows, samples, 32), want[samples]) << rows << " " << samples;
  }
  EXPECT_EQ(blend_chunk_count_for(1, -7, 32), 1);
  EXPECT_EQ(blend_chunk_count_for(1, 100, 0), 1);
}

TEST(BlendChunkCount, ExtremeSizesDoNotOverflow) {
  constexpr auto big = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(blend_chunk_count_for(1, big, big), big / 4 + 1);
  EXPECT_EQ(blend_chunk_count_for(big, big, big), 1);
  EXPECT_EQ(blend_chunk_count_for(2, big, 9), 5);
}

TEST(BlendChunkCount, UsesEightItemsPerThread) {
  const std::int64_t T = 8 * dzz::parallel_space().concurrency();
  for (std::int64_t rows : {0, 1, 3, 64, 1000})
    for (std::int64_t samples : {0, 5, 50, 100000})
      EXPECT_EQ(blend_chunk_count(rows, samples), blend_chunk_count_for(rows, samples, T)) << rows << " " << samples;
}

dzz::ArrayArg<double> shaped(std::vector<std::int64_t> shape) {
  dzz::ArrayArg<double> a;
  a.shape = std::move(shape);
  return a;
}

TEST(PlanRows, ResultsPast2To31ElementsAreAllowed) {
  // (2**26, 32, 1) holds 2**31 elements: offsets are 64-bit, so only the extents are int-sized.
  const auto s = dzz::pn::plan_rows(shaped({1 << 26, 1}), shaped({1 << 26, 3}), 32, "(B, 32, N)");
  EXPECT_EQ(s.B, 1 << 26);
  EXPECT_EQ(s.N, 1);
}

TEST(PlanRows, ExtentsAndSizesAreChecked) {
  const std::int64_t e31 = std::int64_t{1} << 31, e30 = std::int64_t{1} << 30;
  EXPECT_THROW(dzz::pn::plan_rows(shaped({0, e31}), shaped({0, 3}), 8, "(B, 8, N)"), std::invalid_argument);
  EXPECT_THROW(dzz::pn::plan_rows(shaped({e31, 0}), shaped({e31, 3}), 8, "(B, 8, N)"), std::invalid_argument);
  // Each extent fits, but 2**30 * 32 * 2**30 complex values do not fit in 63 bits of bytes.
  EXPECT_THROW(dzz::pn::plan_rows(shaped({e30, e30}), shaped({e30, 3}), 32, "(B, 32, N)"), std::length_error);
  EXPECT_NO_THROW(dzz::pn::plan_rows(shaped({e30, 0}), shaped({e30, 3}), 32, "(B, 32, N)"));
}

}  // namespace
