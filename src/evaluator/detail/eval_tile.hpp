#pragma once
// Element search, run walk and the 32-sample evaluation tile.
//
// A tile holds up to 32 samples of one batch row whose phases lie in one element e.  Each
// lane maps its phase to x = 2 (phi - breaks[e]) / h - 1 and evaluates the element's
// Chebyshev series by Clenshaw's recurrence
//     b_k = 2x b_{k+1} + C_k - b_{k+2},   y = x b_1 + C_0 - b_2   (C_0 taken whole),
// then multiplies by exp(i m phase_sign phi) and, with rewind rates, by exp(i rate phi).
// Every operation is rounded by itself in the grouping written here (no fma), and each lane
// is computed alone, so the value of a sample never depends on its tile, chunk or thread.
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "evaluator/detail/config.hpp"
#include "evaluator/detail/lanes.hpp"
#include "module/exec_space.hpp"

namespace dzz::evaluator {

constexpr int tile_lanes = 32;

// Largest e in [0, E - 1] with breaks[e] <= phase; 0 when there is none (NaN included).
template <class T>
inline int find_element(const T* breaks, int E, T phase) {
  int lo = 0, hi = E - 1;
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (phase >= breaks[mid])
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// Whether a phase belongs to element e, agreeing with find_element for every non-NaN phase.
template <class T>
inline bool in_element(const T* breaks, int E, int e, T phase) {
  if (E == 1) return true;
  if (e == 0) return phase < breaks[1];
  if (e == E - 1) return phase >= breaks[E - 1];
  return breaks[e] <= phase && phase < breaks[e + 1];
}

// Samples s0 .. s0 + n - 1 of `phi_row` for pieces p_lo .. P - 1 of row b, all in element e.
// `out_row` is the row's output block (P - p_lo, N) of complex values.
// L is the lane count (at least n); each lane is computed alone, so L changes no bit.
template <int L, class T>
inline void eval_tile(const EvalConfig<T>& cfg, int b, int e, const T* phi_row, int s0, int n, T* out_row, int N,
                      int p_lo, int max_m) {
  T ph[L], x[L], x2[L];
  const T a = cfg.breaks[e];
  const T h = cfg.breaks[e + 1] - a;
  for (int i = 0; i < L; ++i) {
    const T p = phi_row[s0 + (i < n ? i : 0)];
    ph[i] = p;
    const T d = p - a;
    x[i] = (d + d) / h - T(1);
    x2[i] = x[i] + x[i];
  }

  PhaseTable<L, T> table;
  table.build(cfg.phase_sign, ph, max_m);

  for (int p = p_lo; p < cfg.P; ++p) {
    T yr[L], yi[L];
    clenshaw<L>(pair_at(cfg.coefs, ((b * cfg.P + p) * cfg.E + e) * cfg.O), cfg.O, x, x2, yr, yi);

    const int m = cfg.emm[p];
    if (m != 0) {
      T zr[L], zi[L];
      table.factor(m, zr, zi);
      for (int i = 0; i < L; ++i) {
        const T r = yr[i] * zr[i] - yi[i] * zi[i];
        const T im = yr[i] * zi[i] + yi[i] * zr[i];
        yr[i] = r;
        yi[i] = im;
      }
    }

    if (cfg.rates_present) {
      const T rate = cfg.rates[b * cfg.P + p];
      for (int i = 0; i < L; ++i) {
        T cr, sr;
        sin_cos(rate * ph[i], cr, sr);
        const T r = yr[i] * cr - yi[i] * sr;
        const T im = yi[i] * cr + yr[i] * sr;
        yr[i] = r;
        yi[i] = im;
      }
    }

    T* o = pair_at(out_row, (p - p_lo) * N + s0);
    for (int i = 0; i < (n < L ? n : L); ++i) {
      o[2 * i] = yr[i];
      o[2 * i + 1] = yi[i];
    }
  }
}

template <class T>
inline int max_abs_m(const EvalConfig<T>& cfg, int p_lo) {
  int mm = 0;
  for (int p = p_lo; p < cfg.P; ++p) {
    const int a = cfg.emm[p] < 0 ? -cfg.emm[p] : cfg.emm[p];
    if (a > mm) mm = a;
  }
  return mm;
}

// Calls f(std::integral_constant<int, L>) with the narrowest of 1, 8 or `wide` lanes that
// holds n samples: unsorted phases make short runs, which should not pay for a full tile.
template <int wide, class F>
inline void with_lanes(int n, const F& f) {
  if (n == 1)
    f(std::integral_constant<int, 1>{});
  else if (n <= 8)
    f(std::integral_constant<int, 8>{});
  else
    f(std::integral_constant<int, wide>{});
}

// Cuts samples [s_begin, s_end) of one phase row into runs inside one element and the runs
// into tiles of at most `width` samples: tile(e, first sample, count).
template <class T, class Tile>
inline void walk_runs(const T* breaks, int E, const T* phi_row, int s_begin, int s_end, int width, const Tile& tile) {
  int j = s_begin;
  while (j < s_end) {
    const int e = find_element(breaks, E, phi_row[j]);
    int k = j + 1;
    while (k < s_end && in_element(breaks, E, e, phi_row[k])) ++k;
    for (int t = j; t < k; t += width) tile(e, t, k - t < width ? k - t : width);
    j = k;
  }
}

// The one-thread time of the tiles: evaluate_value_ns a (row, piece, sample) value plus
// evaluate_term_ns per Chebyshev term of it.  Measured at KOKKOS_NUM_THREADS=1 (evaluate, medians
// of 7, the 8-core VM shared with other builds) over (B, P, N, O) = (1, 4, 65536, 3): 7.1 ns a
// value, (64, 4, 4096, 3): 5.9, (4, 16, 16384, 3): 4.2, (1, 4, 65536, 8): 8.4, (1, 4, 65536, 16):
// 11.6; evaluate_grad at (1, 4, 16384, O = 3 and 8, D = 2 and 4): 4.6 and 6.0 ns per value and
// direction.
inline constexpr double evaluate_value_ns = 4.0;
inline constexpr double evaluate_term_ns = 0.5;

// The estimate of `values` tile values (a gradient direction counts as a value).
template <class T>
std::int64_t tile_work_ns(const EvalConfig<T>& cfg, std::int64_t values) {
  return saturated_sum(work_ns(values, evaluate_value_ns), work_ns(saturated_product(values, cfg.O), evaluate_term_ns));
}

// Samples [s_begin, s_end) of row b for pieces p_lo .. P - 1.
template <class T>
inline void eval_runs(const EvalConfig<T>& cfg, int b, const T* phi_row, int s_begin, int s_end, T* out_row, int N,
                      int p_lo) {
  const int max_m = max_abs_m(cfg, p_lo);
  walk_runs(cfg.breaks, cfg.E, phi_row, s_begin, s_end, tile_lanes, [&](int e, int s0, int n) {
    with_lanes<tile_lanes>(
        n, [&](auto lanes) { eval_tile<decltype(lanes)::value>(cfg, b, e, phi_row, s0, n, out_row, N, p_lo, max_m); });
  });
}

}  // namespace dzz::evaluator
