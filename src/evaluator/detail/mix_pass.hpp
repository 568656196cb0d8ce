#pragma once
// The spheroidal mixing pass: at every sample, each block's nl x nl matrix replaces the values
// of the pieces its block table names (a negative entry ends the block's width) by their
// mixtures.  The block entries are summed in column order, each product rounded by itself.
#include <cstdint>
#include <type_traits>

#include "evaluator/detail/chunks.hpp"
#include "evaluator/detail/config.hpp"

namespace dzz::evaluator {

inline constexpr const char* mixing_label = "swsph_mixing";

// Mixes sample s of row b in place: each block's matrix times the vector of its pieces.
template <class T>
inline void mix_sample(const EvalConfig<T>& cfg, int b, T* out_row, int N, int s) {
  for (int k = 0; k < cfg.nblk; ++k) {
    const int* blk = cfg.blocks + k * cfg.nl;
    int v = 0;
    while (v < cfg.nl && blk[v] >= 0) ++v;
    if (v == 0) continue;
    T xr[4], xi[4];
    for (int c = 0; c < v; ++c) {
      const T* src = pair_at(out_row, blk[c] * N + s);
      xr[c] = src[0];
      xi[c] = src[1];
    }
    const T* M = pair_at(cfg.mix, (b * cfg.nblk + k) * cfg.nl * cfg.nl);
    for (int r = 0; r < v; ++r) {
      T ar = T(0), ai = T(0);
      for (int c = 0; c < v; ++c) {
        const T mr = M[2 * (r * cfg.nl + c)], mi = M[2 * (r * cfg.nl + c) + 1];
        ar = ar + (mr * xr[c] - mi * xi[c]);
        ai = ai + (mr * xi[c] + mi * xr[c]);
      }
      T* dst = pair_at(out_row, blk[r] * N + s);
      dst[0] = ar;
      dst[1] = ai;
    }
  }
}

// One-thread time of mixing one block at one sample, in ns.  Measured at KOKKOS_NUM_THREADS=1 as
// evaluate with mixing minus evaluate without (medians of 7, the VM shared with other builds),
// blocks of width 2: 6.3 ns at (B, P, N) = (1, 4, 65536), 6.8 ns at (8, 8, 16384).
inline constexpr double mix_block_ns = 7.0;

// Mixes the values `out` (B, P, N) in place; run after the last kernel that writes them, and only
// when they are not empty.
template <class Space, class T>
void launch_mix_pass(const Space& space, const EvalConfig<T>& cfg, T* out, int N) {
  static_assert(std::is_floating_point_v<T>, "the mixing pass runs on double or float values");
  const EvalConfig<T> c = cfg;
  const std::int64_t work = work_ns(saturated_product(std::int64_t{c.B} * N, c.nblk), mix_block_ns);
  for_each_chunk(launch_space(space, work), mixing_label, c.B, N, [=](int b, int s_begin, int s_end) {
    T* row = pair_at(out, b * c.P * N);
    for (int s = s_begin; s < s_end; ++s) mix_sample(c, b, row, N, s);
  });
}

}  // namespace dzz::evaluator
