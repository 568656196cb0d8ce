#pragma once
// How the evaluator's kernels cut a batch into work items, and the check of a sample grid.
//
// Each row's N samples are cut into R chunks of one length (the last one shorter), about four
// work items per thread, dealt as threads come free; the inversion of the time map instead deals
// whole chunks of a fixed length to the R items of a row, so its chunk borders never depend on the
// thread count.  Sample counts lie below 2**31 but sums such as N + R - 1 need not: bounds are 64-bit.
#include <Kokkos_Core.hpp>
#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "module/array_arg.hpp"
#include "module/exec_space.hpp"

namespace dzz::evaluator {

// Chunks per batch row: at most one per 256 samples, about four work items per thread.
inline int row_chunk_count(int N, int B) {
  std::int64_t T = Kokkos::OpenMP().concurrency();
  if (T < 1) T = 1;
  const std::int64_t Q = std::max<std::int64_t>(1, (std::int64_t{N} + 255) / 256);
  const std::int64_t I = std::max<std::int64_t>(1, (std::int64_t{B} + 4 * T - 1) / std::max(B, 1));
  return static_cast<int>(std::min(Q, I));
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
  const std::int64_t R = row_chunk_count(N, B);
  const std::int64_t S = (std::int64_t{N} + R - 1) / R;
  Kokkos::parallel_for(
      label, DynamicRange<Space>(space, 0, std::int64_t{B} * R, Kokkos::ChunkSize(1)), KOKKOS_LAMBDA(std::int64_t i) {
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
  const std::int64_t R = row_chunk_count(N, B);
  const std::int64_t chunks = std::max<std::int64_t>(1, (std::int64_t{N} + chunk - 1) / chunk);
  const std::int64_t K = (chunks + R - 1) / R;
  Kokkos::parallel_for(
      label, DynamicRange<Space>(space, 0, std::int64_t{B} * R, Kokkos::ChunkSize(1)), KOKKOS_LAMBDA(std::int64_t i) {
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
