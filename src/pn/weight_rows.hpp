#pragma once
// What the PN weight kernels share: the checks of a batch call and the tiled, chunked launch
// over the rows of a batch.
#include <Kokkos_Core.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "module/staging.hpp"
#include "pn/detail/row_tables.hpp"

namespace dzz::pn {

// Slot keys of the inputs that several PN kernels take, by argument name.
inline constexpr const char* pn_v_slot = "pn.weight_rows.v";
inline constexpr const char* pn_dv_slot = "pn.weight_rows.dv";
inline constexpr const char* pn_thetas_slot = "pn.weight_rows.thetas";
inline constexpr const char* pn_breaks_slot = "pn.weight_rows.breaks";

// Rows and samples of a batch call.
struct RowShape {
  std::int64_t B = 0;
  std::int64_t N = 0;
};

// A (rows, slots, N) complex128 result must be addressable: its byte count fits in 63 bits.
inline void require_result_size(std::int64_t rows, std::int64_t slots, std::int64_t N, const char* shape) {
  require_product_fits({rows, slots, N, 16}, std::string("the ") + shape + " result is too large");
}

// Every host check of a batch call, in order: v (B, N), thetas (B, 3), the extents of v (rows
// and samples are int-sized) and the size of the (B, slots, N) result.
inline RowShape plan_rows(const ArrayArg<double>& v, const ArrayArg<double>& thetas, int slots,
                          const char* result_shape) {
  if (v.ndim() != 2) throw std::invalid_argument("v must be (B, N)");
  const RowShape s{.B = v.shape[0], .N = v.shape[1]};
  require_thetas(thetas, s.B);
  require_extents(v.shape, "v");
  require_result_size(s.B, slots, s.N, result_shape);
  return s;
}

// The chunk plan of the per-sample PN kernels on the launch's instance: about eight work items
// per thread, none shorter than four samples (ChunkPlan).  It decides only which thread computes
// a sample, never how.
inline constexpr std::int64_t sample_chunk_min = 4;
inline constexpr std::int64_t sample_chunks_per_thread = 8;

template <class Space>
ChunkPlan sample_plan(const Space& space, std::int64_t rows, std::int64_t samples) {
  return ChunkPlan(space, rows, samples, sample_chunk_min, sample_chunks_per_thread);
}

// Samples per tile of a work item: each tile takes its logarithms first, then its series, then
// stores slot by slot, so the series run without a call in the loop.
inline constexpr int sample_tile = 16;

// A batched kernel's stage 2, as launch_rows takes it:
//   slots: complex values of one sample's result; table, factors: doubles of a row's table and of
//     the factors formed from it;
//   prepare(table, factors): what stage 2 takes from the table alone, once per work item;
//   at<S>(factors, re, im, v, log(v)): one sample, slot s to re[s * S] and im[s * S].
// Every sample is computed by the same operations on the same values wherever it falls in a tile,
// a chunk or a thread, and as the one-sample forms (mode_weights, dmode_weights) compute it.

// One launch on `space` (the team, or the calling thread when the launcher's estimate says so).
// Row b's table at tables + b * Stage::table.  Work item i takes its row and run of samples from
// the sample_plan of the launch's instance, dealt to the threads as they come free; it forms the
// row's factors into a local of its own, then fills its samples tile by tile.
template <class Stage, class Space>
void launch_rows(const Space& space, const char* label, const RowShape& shape, const double* v, const double* tables,
                 std::complex<double>* out) {
  constexpr int S = Stage::slots, T = sample_tile;
  const std::int64_t B = shape.B, N = shape.N;
  const ChunkPlan chunks = sample_plan(space, B, N);
  Kokkos::parallel_for(
      label, chunks.policy(space), KOKKOS_LAMBDA(std::int64_t i) {
        const auto [b, begin, end] = chunks.item(i);
        if (begin >= end) return;
        double factors[Stage::factors];
        Stage::prepare(tables + b * Stage::table, factors);
        const double* vb = v + b * N;
        std::complex<double>* ob = out + b * S * N;
        for (std::int64_t n0 = begin; n0 < end; n0 += T) {
          const int m = static_cast<int>(std::min<std::int64_t>(T, end - n0));
          double lnv[T], re[S * T], im[S * T];
          for (int k = 0; k < m; ++k) lnv[k] = std::log(vb[n0 + k]);
          for (int k = 0; k < m; ++k) Stage::template at<T>(factors, re + k, im + k, vb[n0 + k], lnv[k]);
          for (int s = 0; s < S; ++s)
            for (int k = 0; k < m; ++k) ob[s * N + n0 + k] = {re[s * T + k], im[s * T + k]};
        }
      });
  space.fence();  // the caller's tables and staged inputs go out of scope
}

// A batched weight kernel's launcher: v (B, N) and thetas (B, 3) staged, each row's table made on
// the calling thread by tables_of(B, thetas), then launch_rows on the team or, when the estimate at
// sample_ns per sample says so, on the calling thread.
template <class Stage, class Space, class Tables>
void weight_rows(const Space& space, const char* label, double sample_ns, const RowShape& shape, const double* v_in,
                 const double* thetas_in, std::complex<double>* out, Tables tables_of) {
  CallScratch scratch;
  const auto v = stage_in(scratch, pn_v_slot, v_in, shape.B, shape.N);
  const auto thetas = stage_in(scratch, pn_thetas_slot, thetas_in, shape.B, 3);
  const auto tables = tables_of(shape.B, thetas.data);
  const Space where = launch_space(space, work_ns(saturated_product(shape.B, shape.N), sample_ns));
  launch_rows<Stage>(where, label, shape, v.data, tables.data(), out);
}

}  // namespace dzz::pn
