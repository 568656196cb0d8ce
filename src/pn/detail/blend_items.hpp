#pragma once
// The work items of blend_project's four kernels, and the per-sample maths they share.
//
// Chebyshev pieces are summed by Clenshaw's recurrence from the top coefficient down:
//   b_i = fma(2x, b_{i+1}, c_i) - b_{i+2}   for i = O - 1 down to 1, b_O = b_{O+1} = 0,
//   S(x) = fma(x, b_1, c_0) - b_2,          2x formed as x + x,
// on the real and imaginary parts side by side; one coefficient is its own value.  A complex
// product u = w P is Re u = fma(Re w, Re P, -(Im w Im P)), Im u = fma(Re w, Im P, Im w Re P).
//
// The per-sample kernels take a work item's samples in runs of up to `lanes` consecutive
// samples that lie in one element, so every lane of a run reads the same coefficients and the
// recurrence runs across the lanes; each lane takes exactly the steps of a run of one sample,
// so how the samples fall into runs, chunks or threads changes no bit.  Lanes past the end of
// a short run compute on x = 0 and are never stored.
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

#include "pn/detail/pn4_series.hpp"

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

// The projection keeps an element's collocation values in locals of this many doubles.
inline constexpr std::int64_t blend_max_collocation = 32;

// What the four kernels read and write.  Complex arrays are interleaved (re, im) doubles.
struct BlendKernel {
  std::int64_t B, R, E, O, N, K, C, O2;
  std::int64_t chunks, L;  // chunks per row and samples per chunk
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
  const double* p2s;                   // (O2, C)
  double* tau;                         // (B, N)
  double* coefs;                       // (B, K, E, O2) complex
  double* W;                           // bp_W (B, 8, N) complex
  double* blend;                       // bp_blend (B, K, N) complex
  double* med;                         // bp_med (B, K)
  double* vR;                          // bp_vR (B, K)
  double* mag;                         // bp_mag (B, K, N)
};

namespace detail {

inline constexpr int blend_lanes = 8;

// Coefficients of piece p of row b on element e: O complex values.
inline const double* piece_coefficients(const BlendKernel& k, std::int64_t b, std::int64_t p, std::int64_t e) {
  return k.craw + 2 * (((b * k.R + p) * k.E + e) * k.O);
}

// Order > 0 fixes the length of the series at Order; 0 takes k.O.
template <int Order>
[[gnu::always_inline]] inline std::int64_t series_length(std::int64_t O) {
  return Order > 0 ? Order : O;
}

// Real part of the series c (complex, interleaved) at the T points x.
template <int Order, int T>
[[gnu::always_inline]] inline void clenshaw_real(const double* c, std::int64_t O, const double* x, double* out) {
  const std::int64_t n = series_length<Order>(O);
  if (n == 1) {
    for (int l = 0; l < T; ++l) out[l] = c[0];
    return;
  }
  double x2[T], b1[T], b2[T];
  for (int l = 0; l < T; ++l) {
    x2[l] = x[l] + x[l];
    b1[l] = 0.0;
    b2[l] = 0.0;
  }
  for (std::int64_t i = n - 1; i >= 1; --i) {
    const double ci = c[2 * i];
    for (int l = 0; l < T; ++l) {
      const double t = std::fma(x2[l], b1[l], ci) - b2[l];
      b2[l] = b1[l];
      b1[l] = t;
    }
  }
  for (int l = 0; l < T; ++l) out[l] = std::fma(x[l], b1[l], c[0]) - b2[l];
}

// The complex series c at the T points x.
template <int Order, int T>
[[gnu::always_inline]] inline void clenshaw_complex(const double* c, std::int64_t O, const double* x, double* re,
                                                    double* im) {
  const std::int64_t n = series_length<Order>(O);
  if (n == 1) {
    for (int l = 0; l < T; ++l) {
      re[l] = c[0];
      im[l] = c[1];
    }
    return;
  }
  double x2[T], r1[T], r2[T], i1[T], i2[T];
  for (int l = 0; l < T; ++l) {
    x2[l] = x[l] + x[l];
    r1[l] = r2[l] = i1[l] = i2[l] = 0.0;
  }
  for (std::int64_t i = n - 1; i >= 1; --i) {
    const double cr = c[2 * i], ci = c[2 * i + 1];
    for (int l = 0; l < T; ++l) {
      const double tr = std::fma(x2[l], r1[l], cr) - r2[l];
      const double ti = std::fma(x2[l], i1[l], ci) - i2[l];
      r2[l] = r1[l];
      r1[l] = tr;
      i2[l] = i1[l];
      i1[l] = ti;
    }
  }
  for (int l = 0; l < T; ++l) {
    re[l] = std::fma(x[l], r1[l], c[0]) - r2[l];
    im[l] = std::fma(x[l], i1[l], c[1]) - i2[l];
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

// "fused_pieces_weights", work item i: the samples of chunk i % chunks of row i / chunks.  tau
// and x from the real parts of their pieces, v = sqrt(max(1e-8, x)), then the eight weights.
template <int Order>
DZZ_BLEND_CLONES void pieces_weights_item(const BlendKernel& k, std::int64_t i) {
  constexpr int T = blend_lanes;
  const std::int64_t b = i / k.chunks;
  const std::int64_t begin = (i % k.chunks) * k.L;
  const std::int64_t end = std::min(k.N, begin + k.L);
  if (begin >= end) return;
  double f[mode_factor_count];
  mode_weight_factors(k.pn_tables + b * mode_coeff_count, f);
  double* tau = k.tau + b * k.N;
  double* W = k.W + 2 * b * mode_weight_count * k.N;
  for (std::int64_t n0 = begin; n0 < end;) {
    std::int64_t e;
    const int m = element_run(k, n0, end, e);
    double x[T], t[T], xv[T], v[T], lnv[T], re[mode_weight_count * T], im[mode_weight_count * T];
    run_coordinates(k, n0, m, x);
    clenshaw_real<Order, T>(piece_coefficients(k, b, k.p_tau, e), k.O, x, t);
    clenshaw_real<Order, T>(piece_coefficients(k, b, k.p_xpc, e), k.O, x, xv);
    for (int l = 0; l < T; ++l) v[l] = pn_velocity(xv[l]);
    for (int l = 0; l < m; ++l) lnv[l] = std::log(v[l]);
    for (int l = 0; l < m; ++l) mode_weights_at<T>(f, re + l, im + l, v[l], lnv[l]);
    for (int l = 0; l < m; ++l) tau[n0 + l] = t[l];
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

// "fused_blend", work item i: the samples of one chunk of row b = i / chunks, every mode.  A
// mode without a ratio piece takes D P W; one whose median weight is zero takes Q = R P W;
// the others (D / V_D + Q / V_R) / (1 / V_D + 1 / V_R), formed in the order written below.
template <int Order>
DZZ_BLEND_CLONES void blend_item(const BlendKernel& k, std::int64_t i) {
  constexpr int T = blend_lanes;
  const std::int64_t b = i / k.chunks;
  const std::int64_t begin = (i % k.chunks) * k.L;
  const std::int64_t end = std::min(k.N, begin + k.L);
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
      for (int l = 0; l < T; ++l) {
        const double wr = l < m ? w[2 * l] : 0.0, wi = l < m ? w[2 * l + 1] : 0.0;
        complex_product(pr, pi, wr, wi, pwr[l], pwi[l]);
      }
      if (md.ratio_piece < 0) {
        double dr[T], di[T];
        clenshaw_complex<Order, T>(piece_coefficients(k, b, md.direct_piece, e), k.O, x, dr, di);
        for (int l = 0; l < T; ++l) complex_product(dr[l], di[l], pwr[l], pwi[l], outr[l], outi[l]);
      } else {
        double rr[T], ri[T];
        clenshaw_complex<Order, T>(piece_coefficients(k, b, md.ratio_piece, e), k.O, x, rr, ri);
        for (int l = 0; l < T; ++l) complex_product(rr[l], ri[l], pwr[l], pwi[l], outr[l], outi[l]);
        if (k.med[b * k.K + mode] != 0.0) {
          double dr[T], di[T];
          clenshaw_complex<Order, T>(piece_coefficients(k, b, md.direct_piece, e), k.O, x, dr, di);
          const double VD = k.vD[b * k.K + mode], VR = k.vR[b * k.K + mode];
          const double a = 1.0 / VD, c = 1.0 / VR, s = a + c;
          for (int l = 0; l < T; ++l) {
            const double qr = outr[l] / VR, qi = outi[l] / VR;
            const double pdr = dr[l] / VD, pdi = di[l] / VD;
            outr[l] = (pdr + qr) / s;
            outi[l] = (pdi + qi) / s;
          }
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
  double* out = k.coefs + 2 * i * k.O2;
  for (std::int64_t o = 0; o < k.O2; ++o) {
    const double* p = k.p2s + o * k.C;
    double sr = 0.0, si = 0.0;
    for (std::int64_t j = 0; j < k.C; ++j) {
      sr = sr + p[j] * yr[j];
      si = si + p[j] * yi[j];
    }
    out[2 * o] = sr;
    out[2 * o + 1] = si;
  }
}

}  // namespace detail
}  // namespace dzz::pn
