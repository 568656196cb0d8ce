#pragma once
// Rows are processed in blocks of contiguous columns: one work item per (row, block), with a
// plain loop inside that the compiler vectorises.  A block spans 32 KiB of elements, so a
// row of any length is shared among threads and no work item is too small to pay its way.
#include <Kokkos_Core.hpp>

#include <cstdint>

namespace dzz::glue::detail {

template <class T>
inline constexpr std::int64_t block_columns = 32768 / static_cast<std::int64_t>(sizeof(T));

// Number of blocks of width W covering n columns.
KOKKOS_INLINE_FUNCTION constexpr std::int64_t block_count(std::int64_t n, std::int64_t W) { return (n + W - 1) / W; }

struct Columns {
  std::int64_t begin, end;
};

// Columns [c W, min((c + 1) W, n)) of block c.
KOKKOS_INLINE_FUNCTION Columns block(std::int64_t c, std::int64_t W, std::int64_t n) {
  const std::int64_t begin = c * W;
  const std::int64_t end = begin + W < n ? begin + W : n;
  return {begin, end};
}

}  // namespace dzz::glue::detail
