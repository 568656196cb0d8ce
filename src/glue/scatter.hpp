#pragma once
// scatter_rows: packed rows (B, L, J) back onto the full grid (B, L, N), zero elsewhere.
//
// Packed sample j of row b belongs to grid index n0[b] + j and is placed when
// j < min(n1[b] - n0[b], J) and 0 <= n0[b] + j < N, so a row's placed grid columns form one
// run [lo, hi).  The window arithmetic is 64-bit: every int32 window, however far apart its
// ends, places exactly the samples that rule names.  The zero pass writes the columns outside
// each run and the scatter pass the run itself, so every element is written once.  Elements
// move whole (bytes, not values): NaN payloads and signed zeros are kept.
//
// Each pass cuts its lines (b, l) into runs of columns with the frame's chunk plan: grid columns
// for the zero pass, packed columns for the scatter pass.  A few lines are cut into several runs
// so that every thread of the team gets some; each run owns its columns.
#include <Kokkos_Core.hpp>

#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "glue/detail/placed_run.hpp"
#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "module/staging.hpp"

namespace dzz::glue {

inline constexpr const char* scatter_zero_label = "scatter_rows.zero";
inline constexpr const char* scatter_label = "scatter_rows";

inline constexpr const char* sc_rows_slot = "glue.scatter.rows";
inline constexpr const char* sc_n0_slot = "glue.scatter.n0";
inline constexpr const char* sc_n1_slot = "glue.scatter.n1";
inline constexpr const char* sc_out_slot = "glue.scatter.out";

// One-thread cost per byte of the result, from the _serial twins at B = 64, L = 8, N = 4096:
// the zero pass writes 0.03 (uint8) to 0.06 (complex128) ns per byte, the scatter pass copies
// 0.085 (float64) to 0.145 (complex128) ns per placed byte.  The estimates take about the middle,
// so each pass goes to the team from about 6 MB (zeros) or 3 MB (copies) up.
inline constexpr double scatter_zero_byte_ns = 0.05;
inline constexpr double scatter_copy_byte_ns = 0.1;

// Runs of the chunk plan: about four per thread in all, none shorter than 4 KiB of elements
// (a run costs its fetch and window arithmetic, a few ns, beside 0.2-0.6 us of moving bytes).
inline constexpr std::int64_t scatter_runs_per_thread = 4;
inline constexpr std::int64_t scatter_min_run_bytes = 4096;

template <class T>
inline constexpr std::int64_t scatter_min_run = scatter_min_run_bytes / static_cast<std::int64_t>(sizeof(T));

// Bytes of `elements` elements of T, saturated.
template <class T>
std::int64_t scatter_bytes(std::int64_t elements) {
  return saturated_product(elements, static_cast<std::int64_t>(sizeof(T)));
}

struct ScatterShape {
  std::int64_t B = 0, L = 0, J = 0, N = 0;
};

// Every host check, in order; returns (B, L, J, N).  A negative N is left to the result's
// allocation, which refuses it.
template <class T>
ScatterShape plan_scatter(const ArrayArg<T>& rows_pack, const ArrayArg<int>& n0, const ArrayArg<int>& n1, int N) {
  if (rows_pack.ndim() != 3) throw std::invalid_argument("rows_pack must be collapsed to (B, L, J)");
  const std::int64_t B = rows_pack.shape[0], L = rows_pack.shape[1], J = rows_pack.shape[2];
  if (extent(n0, 0) != B || extent(n1, 0) != B) throw std::invalid_argument("n0/n1 must be (B,)");
  require_count(n0, B, "n0/n1 must be (B,)");
  require_count(n1, B, "n0/n1 must be (B,)");
  return {.B = B, .L = L, .J = J, .N = N};
}

// Fills `out` (B, L, N), allocated by the caller after plan_scatter.
template <class Space, class T>
void scatter_rows(const Space& space, WorkspacePool& pool, const ScatterShape& s, const T* rows_pack, const int* n0,
                  const int* n1, T* out) {
  static_assert(std::is_trivially_copyable_v<T>, "elements move bit for bit");
  const auto rows = stage_in(pool, sc_rows_slot, rows_pack, s.B, s.L, s.J);
  const auto w0 = stage_in(pool, sc_n0_slot, n0, s.B);
  const auto w1 = stage_in(pool, sc_n1_slot, n1, s.B);
  const auto staged = stage_out(pool, sc_out_slot, out, s.B, s.L, s.N);
  const auto res = staged.view;
  const std::int64_t L = s.L, J = s.J, N = s.N;

  // Each pass runs where its own work pays for the team: the placed columns go to the scatter pass,
  // the others to the zero pass.  They are counted on the calling thread (one step per row) only when
  // the whole grid would be worth a team.
  const std::int64_t lines = saturated_product(s.B, L);
  std::int64_t placed = 0;
  if (work_ns(scatter_bytes<T>(saturated_product(lines, N)), scatter_copy_byte_ns) >= team_work_ns)
    for (std::int64_t b = 0; b < s.B; ++b) {
      const auto run = detail::placed_run(w0(b), w1(b), J, N);
      placed += run.hi - run.lo;
    }
  const std::int64_t grid = saturated_product(s.B, N);
  const Space zero_space =
      launch_space(space, work_ns(scatter_bytes<T>(saturated_product(grid - placed, L)), scatter_zero_byte_ns));
  const Space copy_space =
      launch_space(space, work_ns(scatter_bytes<T>(saturated_product(placed, L)), scatter_copy_byte_ns));

  const ChunkPlan zeros(zero_space, lines, N, scatter_min_run<T>, scatter_runs_per_thread);
  Kokkos::parallel_for(
      scatter_zero_label, zeros.policy(zero_space), KOKKOS_LAMBDA(std::int64_t i) {
        const auto item = zeros.item(i);
        const auto run = detail::placed_run(w0(item.row / L), w1(item.row / L), J, N);
        T* row = res.data + item.row * N;
        for (std::int64_t n = item.begin; n < item.end && n < run.lo; ++n) row[n] = T{};
        for (std::int64_t n = item.begin > run.hi ? item.begin : run.hi; n < item.end; ++n) row[n] = T{};
      });
  const ChunkPlan copies(copy_space, lines, J, scatter_min_run<T>, scatter_runs_per_thread);
  Kokkos::parallel_for(
      scatter_label, copies.policy(copy_space), KOKKOS_LAMBDA(std::int64_t i) {
        const auto item = copies.item(i);
        const std::int64_t start = w0(item.row / L);
        const auto run = detail::placed_run(start, w1(item.row / L), J, N);
        const std::int64_t first = item.begin > run.lo - start ? item.begin : run.lo - start;
        const std::int64_t last = item.end < run.hi - start ? item.end : run.hi - start;
        const T* src = rows.data + item.row * J;
        T* row = res.data + item.row * N;
        for (std::int64_t j = first; j < last; ++j) row[start + j] = src[j];
      });
  copy_back(staged);
}

}  // namespace dzz::glue
