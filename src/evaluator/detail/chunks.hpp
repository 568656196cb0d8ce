#pragma once
// How the evaluator's kernels cut a batch into work items, and the check of a sample grid.
//
// Both walks are the frame's ChunkPlan with one pair of numbers: each row's N samples are cut into
// at most one run per 256 samples, about four work items per thread of the launch's space, dealt
// in pieces sized to the team as threads come free.  The kernels whose state starts afresh at a
// chunk border (the inversion of the time map, 256 samples; the hybrid synthesis's segment hints,
// 1024) round the runs to whole chunks of that length (the plan's granule) and walk them chunk by
// chunk, so their chunk borders never depend on the thread count.  Sample counts lie below 2**31 but sums such as
// N + R - 1 need not: bounds are 64-bit.  A launcher with no work (an empty result) does not
// launch at all, since B·R items of nothing would still each be visited.
#include <Kokkos_Core.hpp>
#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "module/array_arg.hpp"
#include "module/exec_space.hpp"

namespace dzz::evaluator {

// The plan's numbers: at most one run per row_chunk_samples samples, about row_chunk_items work
// items per thread of the launch's own space.
inline constexpr int row_chunk_samples = 256;
inline constexpr int row_chunk_items = 4;

// The plan of a launch on `space` over B rows of N samples; runs are whole chunks of `granule`.
template <class Space>
ChunkPlan row_plan(const Space& space, int N, int B, int granule = 1) {
  return ChunkPlan(space, B, N, row_chunk_samples, row_chunk_items, granule);
}

// Runs per batch row: at most ceil(N / 256), so the count fits an int.
template <class Space>
int row_chunk_count(const Space& space, int N, int B) {
  return static_cast<int>(row_plan(space, N, B).per_row);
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
    return {.rows = 1, .N = static_cast<int>(phi.shape[0])};
  }
  if (phi.ndim() != 2 || phi.shape[0] != B) throw std::invalid_argument(message);
  require_indexable(phi, name);
  return {.rows = B, .N = static_cast<int>(phi.shape[1])};
}

// Runs body(b, s_begin, s_end) over every non-empty run of every row.
template <class Space, class Body>
void for_each_chunk(const Space& space, const char* label, int B, int N, const Body& body) {
  const ChunkPlan plan = row_plan(space, N, B);
  Kokkos::parallel_for(
      label, plan.policy(space), KOKKOS_LAMBDA(std::int64_t i) {
        const ChunkPlan::Item it = plan.item(i);
        if (it.begin < it.end) body(static_cast<int>(it.row), static_cast<int>(it.begin), static_cast<int>(it.end));
      });
}

// Runs body(b, k0, k1) over every chunk [k0, k1) of `chunk` samples (the last one shorter) of
// every row; the chunks of a row go in contiguous groups to its work items.
template <class Space, class Body>
void for_each_fixed_chunk(const Space& space, const char* label, int B, int N, int chunk, const Body& body) {
  const ChunkPlan plan = row_plan(space, N, B, chunk);
  Kokkos::parallel_for(
      label, plan.policy(space), KOKKOS_LAMBDA(std::int64_t i) {
        const ChunkPlan::Item it = plan.item(i);
        for (std::int64_t k0 = it.begin; k0 < it.end; k0 += chunk)
          body(static_cast<int>(it.row), static_cast<int>(k0),
               static_cast<int>(std::min<std::int64_t>(k0 + chunk, it.end)));
      });
}

}  // namespace dzz::evaluator
