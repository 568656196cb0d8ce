#pragma once
// How the evaluator's kernels cut a batch into work items, and the check of a sample grid.
//
// Each row's N samples are cut into R chunks of one length (the last one shorter), about four
// work items per thread of the launch's space, dealt in pieces sized to the team as threads come
// free; the inversion of the time map instead deals whole chunks of a fixed length to the R items
// of a row, so its chunk borders never depend on the thread count.  Sample counts lie below 2**31
// but sums such as N + R - 1 need not: bounds are 64-bit.  A launcher with no work (an empty
// result) does not launch at all, since B·R items of nothing would still each be visited.
#include <Kokkos_Core.hpp>
#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "module/array_arg.hpp"
#include "module/exec_space.hpp"

namespace dzz::evaluator {

// Chunks per batch row: at most one per row_chunk_samples samples, about row_chunk_items work
// items per thread of the launch's own space.
inline constexpr int row_chunk_samples = 256;
inline constexpr int row_chunk_items = 4;

template <class Space>
int row_chunk_count(const Space& space, int N, int B) {
  // At most ceil(N / 256) chunks, so the count fits an int.
  return static_cast<int>(row_chunks(space, B, N, row_chunk_samples, row_chunk_items));
}

// The sample grid of one call: shared by all rows (rows = 1) or one row per batch row.
struct PhaseShape {
  int rows = 0;
  int N = 0;
};

inline constexpr const char* phi_message = "phi must be (N,) or (B, N)";
inline constexpr const char* t_message = "t must be (N,) or (B, N)";

// A grid of shape (N,) or (B, N); anything else throws std::invalid_argument(message).
template <class T>
PhaseShape check_phases(int B, const ArrayArg<T>& phi, const char* name, const char* message) {
  if (phi.ndim() == 1) {
    require_indexable(phi, name);
    return {1, static_cast<int>(phi.shape[0])};
  }
  if (phi.ndim() != 2 || phi.shape[0] != B) throw std::invalid_argument(message);
  require_indexable(phi, name);
  return {B, static_cast<int>(phi.shape[1])};
}

// Runs body(b, s_begin, s_end) over every non-empty chunk of every row.
template <class Space, class Body>
void for_each_chunk(const Space& space, const char* label, int B, int N, const Body& body) {
  const std::int64_t R = row_chunk_count(space, N, B);
  const std::int64_t S = (std::int64_t{N} + R - 1) / R;
  Kokkos::parallel_for(
      label, dealt_range(space, 0, std::int64_t{B} * R), KOKKOS_LAMBDA(std::int64_t i) {
        const int b = static_cast<int>(i / R);
        const std::int64_t s_begin = (i % R) * S;
        const std::int64_t s_end = std::min<std::int64_t>(s_begin + S, N);
        if (s_begin < s_end) body(b, static_cast<int>(s_begin), static_cast<int>(s_end));
      });
}

// Runs body(b, k0, k1) over every chunk [k0, k1) of `chunk` samples (the last one shorter) of
// every row; the chunks of a row go in contiguous groups to its R work items.
template <class Space, class Body>
void for_each_fixed_chunk(const Space& space, const char* label, int B, int N, int chunk, const Body& body) {
  const std::int64_t R = row_chunk_count(space, N, B);
  const std::int64_t chunks = std::max<std::int64_t>(1, (std::int64_t{N} + chunk - 1) / chunk);
  const std::int64_t K = (chunks + R - 1) / R;
  Kokkos::parallel_for(
      label, dealt_range(space, 0, std::int64_t{B} * R), KOKKOS_LAMBDA(std::int64_t i) {
        const int b = static_cast<int>(i / R);
        const std::int64_t q = i % R;
        const std::int64_t c_end = std::min(q * K + K, chunks);
        for (std::int64_t ch = q * K; ch < c_end; ++ch) {
          const std::int64_t k0 = ch * chunk, k1 = std::min<std::int64_t>(k0 + chunk, N);
          if (k0 < k1) body(b, static_cast<int>(k0), static_cast<int>(k1));
        }
      });
}

}  // namespace dzz::evaluator
