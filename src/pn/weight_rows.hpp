#pragma once
// What the PN weight kernels share: the checks of a batch call, the per-sample store and the
// chunked launch over the rows of a batch.
#include <Kokkos_Core.hpp>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "module/array_arg.hpp"
#include "pn/detail/blend_chunk_count.hpp"

namespace dzz::pn {

// A stage-2 routine: (table, re, im, v) -> re[s] + i im[s] for every slot s.
using Stage2 = void (*)(const double*, double*, double*, double);

// Work items index samples and offsets with 64-bit integers: a (B, 32, N) result passes 2**31
// elements long before B or N does.
template <class Space>
using SamplePolicy = Kokkos::RangePolicy<Space, Kokkos::IndexType<std::int64_t>>;

// Rows and samples of a batch call.
struct RowShape {
  std::int64_t B = 0;
  std::int64_t N = 0;
};

// A (rows, slots, N) complex128 result must be addressable: its byte count fits in 63 bits.
inline void require_result_size(std::int64_t rows, std::int64_t slots, std::int64_t N, const char* shape) {
  std::int64_t bytes = 0;
  if (__builtin_mul_overflow(rows, slots, &bytes) || __builtin_mul_overflow(bytes, N, &bytes) ||
      __builtin_mul_overflow(bytes, std::int64_t{16}, &bytes))
    throw std::length_error(std::string("the ") + shape + " result is too large");
}

// Every host check of a batch call, in order: v (B, N), thetas (B, 3), the extents of v (rows
// and samples are int-sized) and the size of the (B, slots, N) result.
inline RowShape plan_rows(const ArrayArg<double>& v, const ArrayArg<double>& thetas, int slots,
                          const char* result_shape) {
  if (v.ndim() != 2) throw std::invalid_argument("v must be (B, N)");
  const RowShape s{v.shape[0], v.shape[1]};
  if (thetas.ndim() != 2 || thetas.shape[0] != s.B || thetas.shape[1] != 3)
    throw std::invalid_argument("thetas must be (B, 3)");
  require_extents(v.shape, "v");
  require_result_size(s.B, slots, s.N, result_shape);
  return s;
}

// One sample: the stage-2 routine on the row's table, stored as out[s * stride] = re[s] + i im[s].
template <int Slots, Stage2 stage2>
KOKKOS_INLINE_FUNCTION void store_sample(const double* table, double v, std::complex<double>* out,
                                         std::int64_t stride) {
  double re[Slots], im[Slots];
  stage2(table, re, im, v);
  for (int s = 0; s < Slots; ++s) out[s * stride] = {re[s], im[s]};
}

// Row b's table at tables + b * stride.  Work item i takes row i / C and chunk i % C of C =
// blend_chunk_count(B, N) chunks; the plan decides only which thread computes a sample, never how.
template <int Slots, Stage2 stage2, class Space>
void launch_rows(const Space& space, const char* label, const RowShape& shape, const double* v, const double* tables,
                 std::int64_t stride, std::complex<double>* out) {
  const std::int64_t B = shape.B, N = shape.N;
  const std::int64_t C = blend_chunk_count(B, N);
  const std::int64_t L = (N + C - 1) / C;
  Kokkos::parallel_for(
      label, SamplePolicy<Space>(space, 0, B * C), KOKKOS_LAMBDA(std::int64_t i) {
        const std::int64_t b = i / C;
        const std::int64_t begin = (i % C) * L;
        const std::int64_t end = std::min(N, begin + L);
        const double* table = tables + b * stride;
        const double* vb = v + b * N;
        std::complex<double>* ob = out + b * Slots * N;
        for (std::int64_t n = begin; n < end; ++n) store_sample<Slots, stage2>(table, vb[n], ob + n, N);
      });
}

}  // namespace dzz::pn
