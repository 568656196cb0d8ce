#pragma once
// The chunk plan of the batched per-sample PN kernels: each row of `samples` samples is cut into
// C contiguous chunks of L = ceil(samples / C) samples, one work item per chunk.
#include <algorithm>
#include <cstdint>

#include "module/exec_space.hpp"

namespace dzz::pn {

// The plan of one launch on `space`: C = row_chunks(space, rows, samples, 4, 8), about eight work
// items per thread of that instance, none shorter than four samples; item i = row * C + chunk.
// The plan decides only which thread computes a sample, never how.
struct SampleChunks {
  std::int64_t C, L, N;

  template <class Space>
  SampleChunks(const Space& space, std::int64_t rows, std::int64_t samples)
      : C(row_chunks(space, rows, samples, 4, 8)), L((samples + C - 1) / C), N(samples) {}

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
