#pragma once
// The work items of blend_project's four kernels, and the per-sample maths they share.
//
// Chebyshev pieces are summed by Clenshaw's recurrence from the top coefficient down:
//   b_i = fma(2x, b_{i+1}, c_i) - b_{i+2}   for i = O - 1 down to 1, b_O = b_{O+1} = 0,
//   S(x) = fma(x, b_1, c_0) - b_2,          2x formed as x + x,
// on the real and imaginary parts side by side; one coefficient is its own value.  A complex
// product a b, a the factor written first (w P in the median; P W, D pw and R pw in the blend),
// is Re = fma(Re a, Re b, -(Im a Im b)), Im = fma(Re a, Im b, Im a Re b).
//
// The per-sample kernels take a work item's samples in runs of up to blend_lanes consecutive
// samples that lie in one element, so every lane of a run reads the same coefficients and the
// recurrence runs across the lanes; each lane takes exactly the steps of a run of one sample,
// so how the samples fall into runs, chunks or threads changes no bit.  Lanes past the end of
// a short run compute on x = 0 and zero weights and are never stored.
//
// Each item function is compiled for several instruction sets (the copy is chosen once, at
// load time): without FMA hardware in the instruction set, std::fma is a library call.  Every
// operation is rounded on its own in each copy (no contraction), so all copies give the same
// bits.
#include <Kokkos_Core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "module/exec_space.hpp"
#include "pn/detail/pn4_series.hpp"

// The loops over the lanes of a run are vectorised (element by element, so no bit changes).
#define DZZ_LANES _Pragma("omp simd")

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define DZZ_BLEND_CLONES [[gnu::target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")]]
#else
#define DZZ_BLEND_CLONES
#endif

namespace dzz::pn {

// One mode of the blend: its direct piece, its ratio piece (< 0: none), its PN weight slot and m.
struct BlendModeIndex {
  std::int32_t direct_piece;
  std::int32_t ratio_piece;
  std::int32_t weight_slot;
  std::int32_t emm;
};

// The element of a sample at phi among E elements, by bisection: the largest e in [0, E - 1]
// with !(phi < breaks[e]), so a phi below breaks[0] lands in element 0, and one at or above
// breaks[E - 1], or NaN, in element E - 1.  The evaluator's find_element tests phi >= breaks[e]
// instead, which sends a NaN phi or break the other way, and piece_index probes other breaks
// (the same element for sorted breaks only): either would change the bits of such input.
inline std::int64_t sample_element(const double* breaks, std::int64_t E, double phi) {
  std::int64_t lo = 0, hi = E - 1;
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo + 1) / 2;
    if (phi < breaks[mid])
      hi = mid - 1;
    else
      lo = mid;
  }
  return lo;
}

// The projection keeps an element's collocation values in locals of this many doubles.
inline constexpr std::int64_t blend_max_collocation = 32;

// The projection sums this many outputs side by side.
inline constexpr int blend_project_lanes = 8;

// What the four kernels read and write.  Complex arrays are interleaved (re, im) doubles.
struct BlendKernel {
  std::int64_t B, R, E, O, N, K, C, O2;
  std::int64_t p_tau, p_xpc;
  const double* craw;                  // (B, R, E, O) complex
  const BlendModeIndex* modes;         // (K,)
  const double* mode_phase;            // (K,) complex
  const std::int64_t* sample_element;  // (N,)
  const double* sample_x;              // (N,)
  const double* pn_tables;             // (B, mode_coeff_count)
  const double* vD;                    // (B, K)
  const double* pvR;                   // (B, K)
  const double* calR;                  // (K,)
  const std::int64_t* i0;              // (E * C,)
  const double* stw;                   // (E * C,)
  const double* p2s_t;                 // p2s transposed, (C, O2_padded), zero past O2
  std::int64_t O2_padded;              // O2 rounded up to a multiple of blend_project_lanes
  double* tau;                         // (B, N)
  double* coefs;                       // (B, K, E, O2) complex
  double* W;                           // bp_W (B, 8, N) complex
  double* blend;                       // bp_blend (B, K, N) complex
  double* med;                         // bp_med (B, K)
  double* vR;                          // bp_vR (B, K)
  double* mag;                         // bp_mag (B, K, N)
};

namespace detail {

inline constexpr int blend_lanes = 16;

// Coefficients of piece p of row b on element e: O complex values.
inline const double* piece_coefficients(const BlendKernel& k, std::int64_t b, std::int64_t p, std::int64_t e) {
  return k.craw + 2 * (((b * k.R + p) * k.E + e) * k.O);
}

// Order > 0 fixes the length of the series at Order; 0 takes k.O.
template <int Order>
[[gnu::always_inline]] inline std::int64_t series_length(std::int64_t O) {
  return Order > 0 ? Order : O;
}

// P real series at the T points x, side by side: series q has coefficient i at c[q][2 i] (a
// real or an imaginary part of complex coefficients), its values go to out[q].  Running several
// series at once keeps independent recurrences in flight; each takes its own steps unchanged.
template <int Order, int T, int P>
[[gnu::always_inline]] inline void clenshaw(const double* const (&c)[P], std::int64_t O, const double* x,
                                            double (&out)[P][T]) {
  const std::int64_t n = series_length<Order>(O);
  if (n == 1) {
    for (int q = 0; q < P; ++q)
      for (int l = 0; l < T; ++l) out[q][l] = c[q][0];
    return;
  }
  double x2[T], b1[P][T], b2[P][T];
  DZZ_LANES
  for (int l = 0; l < T; ++l) x2[l] = x[l] + x[l];
  for (int q = 0; q < P; ++q)
    for (int l = 0; l < T; ++l) b1[q][l] = b2[q][l] = 0.0;
  for (std::int64_t i = n - 1; i >= 1; --i) {
    for (int q = 0; q < P; ++q) {
      const double ci = c[q][2 * i];
      DZZ_LANES
      for (int l = 0; l < T; ++l) {
        const double t = std::fma(x2[l], b1[q][l], ci) - b2[q][l];
        b2[q][l] = b1[q][l];
        b1[q][l] = t;
      }
    }
  }
  for (int q = 0; q < P; ++q) {
    const double c0 = c[q][0];
    DZZ_LANES
    for (int l = 0; l < T; ++l) out[q][l] = std::fma(x[l], b1[q][l], c0) - b2[q][l];
  }
}

// u = a b with one rounding in each fused step.
[[gnu::always_inline]] inline void complex_product(double ar, double ai, double br, double bi, double& ur, double& ui) {
  ur = std::fma(ar, br, -(ai * bi));
  ui = std::fma(ar, bi, ai * br);
}

// v from the PN parameter x: sqrt(max(1e-8, x)), written so that a NaN x stays NaN.
[[gnu::always_inline]] inline double pn_velocity(double x) { return std::sqrt(x < 1e-8 ? 1e-8 : x); }

// The first run of samples from n0 (before end) that lie in one element: its element and length.
[[gnu::always_inline]] inline int element_run(const BlendKernel& k, std::int64_t n0, std::int64_t end,
                                              std::int64_t& e) {
  e = k.sample_element[n0];
  int m = 1;
  while (m < blend_lanes && n0 + m < end && k.sample_element[n0 + m] == e) ++m;
  return m;
}

// The local coordinates of a run, zero past its end.
[[gnu::always_inline]] inline void run_coordinates(const BlendKernel& k, std::int64_t n0, int m, double* x) {
  for (int l = 0; l < blend_lanes; ++l) x[l] = l < m ? k.sample_x[n0 + l] : 0.0;
}

// Median of a[0..N-1] (N >= 1), found in place by Hoare selection around the middle element;
// for even N the mean of the t-th smallest and the largest of the t below it (t = N / 2).  Every
// index stays in [0, N) whatever the values, NaN included: each scan stops at the pivot or at an
// element a swap has just put in its way.
inline double select_median(double* a, std::int64_t N) {
  const std::int64_t t = N / 2;
  std::int64_t lo = 0, hi = N - 1;
  while (lo < hi) {
    const double pivot = a[(lo + hi) / 2];
    std::int64_t i = lo, j = hi;
    do {
      while (a[i] < pivot) ++i;
      while (pivot < a[j]) --j;
      if (i <= j) {
        std::swap(a[i], a[j]);
        ++i;
        --j;
      }
    } while (i <= j);
    if (t <= j)
      hi = j;
    else if (i <= t)
      lo = i;
    else
      break;
  }
  if (N % 2 == 1) return a[t];
  double g = a[0];
  for (std::int64_t q = 1; q < t; ++q)
    if (a[q] > g) g = a[q];
  return (a[t] + g) * 0.5;
}

// "fused_pieces_weights", work item i of the chunk plan: its row's samples [begin, end).  tau
// and x from the real parts of their pieces, v = sqrt(max(1e-8, x)), then the eight weights.
template <int Order>
DZZ_BLEND_CLONES void pieces_weights_item(const BlendKernel& k, const ChunkPlan& chunks, std::int64_t i) {
  constexpr int T = blend_lanes;
  const auto [b, begin, end] = chunks.item(i);
  if (begin >= end) return;
  double f[mode_factor_count];
  mode_weight_factors(k.pn_tables + b * mode_coeff_count, f);
  double* tau = k.tau + b * k.N;
  double* W = k.W + 2 * b * mode_weight_count * k.N;
  for (std::int64_t n0 = begin; n0 < end;) {
    std::int64_t e;
    const int m = element_run(k, n0, end, e);
    double x[T], tx[2][T], v[T], lnv[T], re[mode_weight_count * T], im[mode_weight_count * T];
    run_coordinates(k, n0, m, x);
    // The real parts of the tau and x pieces.
    const double* const c[2] = {piece_coefficients(k, b, k.p_tau, e), piece_coefficients(k, b, k.p_xpc, e)};
    clenshaw<Order, T>(c, k.O, x, tx);
    for (int l = 0; l < T; ++l) v[l] = pn_velocity(tx[1][l]);
    for (int l = 0; l < m; ++l) lnv[l] = std::log(v[l]);
    for (int l = 0; l < m; ++l) mode_weights_at<T>(f, re + l, im + l, v[l], lnv[l]);
    for (int l = 0; l < m; ++l) tau[n0 + l] = tx[0][l];
    for (int j = 0; j < mode_weight_count; ++j) {
      double* w = W + 2 * (j * k.N + n0);
      for (int l = 0; l < m; ++l) {
        w[2 * l] = re[j * T + l];
        w[2 * l + 1] = im[j * T + l];
      }
    }
    n0 += m;
  }
}

// "fused_median", work item i = b K + k: the squared median magnitude of mode k's phased PN
// weight over row b's samples, and from it the variance of the ratio estimate.
template <int Order>
DZZ_BLEND_CLONES void median_item(const BlendKernel& k, std::int64_t i) {
  const std::int64_t b = i / k.K, mode = i % k.K;
  k.vR[i] = 1.0;
  k.med[i] = 0.0;
  const BlendModeIndex md = k.modes[mode];
  if (md.ratio_piece < 0) return;
  const double pr = k.mode_phase[2 * mode], pi = k.mode_phase[2 * mode + 1];
  const double* w = k.W + 2 * (b * mode_weight_count + md.weight_slot) * k.N;
  double* a = k.mag + i * k.N;
  for (std::int64_t n = 0; n < k.N; ++n) {
    double ur, ui;
    complex_product(w[2 * n], w[2 * n + 1], pr, pi, ur, ui);
    a[n] = std::hypot(ur, ui);
  }
  const double m = select_median(a, k.N);
  const double med2 = m * m;
  k.med[i] = med2;
  if (med2 != 0.0) k.vR[i] = (med2 * k.pvR[i]) * k.calR[mode];
}

// "fused_blend", work item i of the chunk plan: the samples of one chunk of row b, every mode.  A
// mode without a ratio piece takes D P W; one whose median weight is zero takes Q = R P W;
// the others (D / V_D + Q / V_R) / (1 / V_D + 1 / V_R), formed in the order written below.
template <int Order>
DZZ_BLEND_CLONES void blend_item(const BlendKernel& k, const ChunkPlan& chunks, std::int64_t i) {
  constexpr int T = blend_lanes;
  const auto [b, begin, end] = chunks.item(i);
  if (begin >= end) return;
  for (std::int64_t n0 = begin; n0 < end;) {
    std::int64_t e;
    const int m = element_run(k, n0, end, e);
    double x[T];
    run_coordinates(k, n0, m, x);
    for (std::int64_t mode = 0; mode < k.K; ++mode) {
      const BlendModeIndex md = k.modes[mode];
      const double pr = k.mode_phase[2 * mode], pi = k.mode_phase[2 * mode + 1];
      const double* w = k.W + 2 * ((b * mode_weight_count + md.weight_slot) * k.N + n0);
      double pwr[T], pwi[T], outr[T], outi[T];
      DZZ_LANES
      for (int l = 0; l < T; ++l) {
        const double wr = l < m ? w[2 * l] : 0.0, wi = l < m ? w[2 * l + 1] : 0.0;
        complex_product(pr, pi, wr, wi, pwr[l], pwi[l]);
      }
      const double* d = piece_coefficients(k, b, md.direct_piece, e);
      if (md.ratio_piece < 0) {
        double D[2][T];
        clenshaw<Order, T>({d, d + 1}, k.O, x, D);
        DZZ_LANES
        for (int l = 0; l < T; ++l) complex_product(D[0][l], D[1][l], pwr[l], pwi[l], outr[l], outi[l]);
      } else if (k.med[b * k.K + mode] == 0.0) {
        const double* r = piece_coefficients(k, b, md.ratio_piece, e);
        double Q[2][T];
        clenshaw<Order, T>({r, r + 1}, k.O, x, Q);
        DZZ_LANES
        for (int l = 0; l < T; ++l) complex_product(Q[0][l], Q[1][l], pwr[l], pwi[l], outr[l], outi[l]);
      } else {
        // The ratio piece (series 0 and 1) and the direct piece (2 and 3) at once.
        const double* r = piece_coefficients(k, b, md.ratio_piece, e);
        double RD[4][T];
        clenshaw<Order, T>({r, r + 1, d, d + 1}, k.O, x, RD);
        const double VD = k.vD[b * k.K + mode], VR = k.vR[b * k.K + mode];
        const double a = 1.0 / VD, c = 1.0 / VR, s = a + c;
        DZZ_LANES
        for (int l = 0; l < T; ++l) {
          double qr, qi;
          complex_product(RD[0][l], RD[1][l], pwr[l], pwi[l], qr, qi);
          qr = qr / VR;
          qi = qi / VR;
          const double dr = RD[2][l] / VD, di = RD[3][l] / VD;
          outr[l] = (dr + qr) / s;
          outi[l] = (di + qi) / s;
        }
      }
      double* out = k.blend + 2 * ((b * k.K + mode) * k.N + n0);
      for (int l = 0; l < m; ++l) {
        out[2 * l] = outr[l];
        out[2 * l + 1] = outi[l];
      }
    }
    n0 += m;
  }
}

// "fused_project", work item i: element e = i % E of the row-mode pair i / E.  The blended
// samples interpolated to the element's C collocation points, then p2s applied to them, each
// output summed from zero in increasing j.
template <int Order>
DZZ_BLEND_CLONES void project_item(const BlendKernel& k, std::int64_t i) {
  const std::int64_t e = i % k.E, pair = i / k.E;
  const double* s = k.blend + 2 * pair * k.N;
  double yr[blend_max_collocation], yi[blend_max_collocation];
  for (std::int64_t j = 0; j < k.C; ++j) {
    const std::int64_t a = k.i0[e * k.C + j];
    const double w = k.stw[e * k.C + j];
    yr[j] = std::fma(w, s[2 * (a + 1)], (1.0 - w) * s[2 * a]);
    yi[j] = std::fma(w, s[2 * (a + 1) + 1], (1.0 - w) * s[2 * a + 1]);
  }
  // Outputs in groups of `lanes`, p2s transposed and padded on the host so that a group's
  // entries for one j are contiguous.
  constexpr int V = blend_project_lanes;
  double* out = k.coefs + 2 * i * k.O2;
  for (std::int64_t o0 = 0; o0 < k.O2; o0 += V) {
    double sr[V], si[V];
    for (int l = 0; l < V; ++l) sr[l] = si[l] = 0.0;
    for (std::int64_t j = 0; j < k.C; ++j) {
      const double* p = k.p2s_t + j * k.O2_padded + o0;
      const double yrj = yr[j], yij = yi[j];
      DZZ_LANES
      for (int l = 0; l < V; ++l) {
        sr[l] = sr[l] + p[l] * yrj;
        si[l] = si[l] + p[l] * yij;
      }
    }
    const std::int64_t n = std::min<std::int64_t>(V, k.O2 - o0);
    for (std::int64_t l = 0; l < n; ++l) {
      out[2 * (o0 + l)] = sr[l];
      out[2 * (o0 + l) + 1] = si[l];
    }
  }
}

}  // namespace detail
}  // namespace dzz::pn
