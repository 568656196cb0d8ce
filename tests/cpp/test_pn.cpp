// The chunk plan of the batched PN kernels and the size checks of a batch call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "pn/weight_rows.hpp"

namespace {

// The items of a plan cover every sample of every row once, in order, whatever the instance.
void expect_tiles(const dzz::ChunkPlan& plan, std::int64_t rows, std::int64_t samples) {
  std::int64_t next_row = 0, next = 0;
  for (std::int64_t i = 0; i < plan.items(); ++i) {
    const auto [row, begin, end] = plan.item(i);
    if (begin >= end) continue;
    if (row != next_row) {
      EXPECT_EQ(next, samples) << row;
      next_row = row, next = 0;
    }
    EXPECT_EQ(begin, next) << i;
    next = end;
  }
  if (rows > 0) {
    EXPECT_EQ(next, samples);
  }
}

TEST(SamplePlan, ThePlanOfTheLaunchInstance) {
  // The launch's own instance sizes the plan: the calling thread's one-thread instance wants
  // eight items in all, the team eight per thread.
  const std::int64_t threads = dzz::parallel_space().concurrency();
  for (std::int64_t rows : {0, 1, 3, 64})
    for (std::int64_t samples : {0, 5, 50, 100000}) {
      const dzz::ChunkPlan team = dzz::pn::sample_plan(dzz::parallel_space(), rows, samples);
      const dzz::ChunkPlan caller = dzz::pn::sample_plan(dzz::caller_space(), rows, samples);
      EXPECT_EQ(team.per_row, dzz::row_chunks_for(rows, samples, 4, 8 * threads)) << rows << " " << samples;
      EXPECT_EQ(caller.per_row, dzz::row_chunks_for(rows, samples, 4, 8)) << rows << " " << samples;
      expect_tiles(team, rows, samples);
      expect_tiles(caller, rows, samples);
    }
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
