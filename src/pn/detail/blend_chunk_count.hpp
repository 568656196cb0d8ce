#pragma once
// The chunk plan of the batched per-sample PN kernels: each row of `samples` samples is cut into
// C contiguous chunks of L = ceil(samples / C) samples, one work item per chunk.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "module/exec_space.hpp"

namespace dzz::pn {

// C for `rows` rows of `samples` samples when T work items are wanted in all: ceil(T / rows)
// chunks per row, at most ceil(samples / 4), at least one.  rows < 1 counts as one row (an empty
// batch divides by nothing); every step is 64-bit and written so that no sum can overflow.
constexpr std::int64_t blend_chunk_count_for(std::int64_t rows, std::int64_t samples, std::int64_t T) {
  rows = std::max<std::int64_t>(rows, 1);
  T = std::max<std::int64_t>(T, 1);
  const std::int64_t per_row = T / rows + (T % rows != 0);
  const std::int64_t by_length = samples > 0 ? samples / 4 + (samples % 4 != 0) : 0;
  return std::max<std::int64_t>(1, std::min(by_length, per_row));
}

// The plan on the parallel space: T = 8 x its thread-pool size (8 when that reports less than 1).
// Throws std::runtime_error outside the Kokkos lifetime, like every launch.
inline int blend_chunk_count(std::int64_t rows, std::int64_t samples) {
  const std::int64_t threads = parallel_space().concurrency();
  const std::int64_t T = threads < 1 ? 8 : 8 * threads;
  return static_cast<int>(std::min<std::int64_t>(blend_chunk_count_for(rows, samples, T), INT_MAX));
}

// The plan of one launch: C chunks of L samples per row of N samples, item i = row * C + chunk.
struct SampleChunks {
  std::int64_t C, L, N;

  SampleChunks(std::int64_t rows, std::int64_t samples)
      : C(blend_chunk_count(rows, samples)), L((samples + C - 1) / C), N(samples) {}

  // Work item i's row and its samples [begin, end), empty past the row's end.
  struct Item {
    std::int64_t row, begin, end;
  };
  Item item(std::int64_t i) const {
    const std::int64_t begin = (i % C) * L;
    return {i / C, begin, std::min(N, begin + L)};
  }
};

}  // namespace dzz::pn
