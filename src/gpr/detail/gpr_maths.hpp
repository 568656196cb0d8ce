#pragma once
// Per-point maths of GPRContraction, shared by the point and the batched evaluation.
//
// Every operation order here is part of the model's definition: the batched path promises the
// point path's bits row by row, so both call these functions and nothing else does arithmetic.
// Products and sums written apart are rounded apart (the build sets -ffp-contract=off); the
// only fused steps are the std::fma calls.
//
// Coordinates.  Default (scheme 0): x_j = (2 (v_j - lo_j)) / span_j - 1 with span_j = hi_j - lo_j
// when positive, else 1; groups clamp to [-1, 1] (NaN passes), variance keys do not.
// Symmetric (other schemes): chi_s, chi_a the half sum and difference of the spins, optionally
// chi_s += r chi_a / (1 - 76 eta / 113) with r = (q - 1)/(q + 1), eta = q/(q + 1)^2; then
// x = (log q / L0, 2 (chi_s - chi_lo)/span - 1, chi_a / A0).  Exchanging the bodies maps x to
// (-x0, x1, -x2).
//
// Chebyshev tables: cos(k acos x) for default coordinates (the angle k*a formed as 0*a, a, a+a,
// k*a), the three-term recurrence with one fma per step for symmetric ones.
//
// Complex column sums (trend and Gaussian-process weights): real and imaginary parts from +0.0
// in index order, the first 4*floor(L/4) terms as rounded product then add, the last L mod 4 by
// fma.  Variance sums: product then add, the last term by fma when the length is odd.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "gpr/detail/double_vectors.hpp"

namespace dzz::gpr::detail {

inline constexpr int table_size = 8;

// The object's coordinate settings, copied by value into kernels.
struct CoordMap {
  double lo[3];
  double hi[3];
  double L0;
  double chi_lo;
  double chi_hi;
  double A0;
  bool pn;
};

inline void default_coords(const CoordMap& m, const double v[3], bool clamp, double x[3]) {
  for (int j = 0; j < 3; ++j) {
    const double span = m.hi[j] > m.lo[j] ? m.hi[j] - m.lo[j] : 1.0;
    const double d = v[j] - m.lo[j];
    double xj = (d + d) / span - 1.0;
    if (clamp) {
      if (-1.0 > xj) xj = -1.0;
      if (1.0 < xj) xj = 1.0;
    }
    x[j] = xj;
  }
}

inline void sym_coords(const CoordMap& m, const double v[3], double x[3]) {
  const double lq = v[0];
  double chi_s = (v[1] + v[2]) * 0.5;
  const double chi_a = (v[1] - v[2]) * 0.5;
  if (m.pn) {
    const double qq = std::exp(lq);
    const double r = (qq - 1.0) / (qq + 1.0);
    const double u = r * chi_a;
    const double eta = qq / ((qq + 1.0) * (qq + 1.0));
    const double f = (eta * 76.0) / 113.0;
    chi_s = chi_s + u / (1.0 - f);
  }
  const double span = m.chi_hi > m.chi_lo ? m.chi_hi - m.chi_lo : 1.0;
  x[0] = lq / m.L0;
  const double d = chi_s - m.chi_lo;
  x[1] = (d + d) / span - 1.0;
  x[2] = chi_a / m.A0;
}

inline void chebyshev_default(double x, int degree, double* T) {
  const double a = std::acos(x);
  for (int k = 0; k <= degree; ++k) {
    const double angle = k == 0 ? 0.0 * a : k == 1 ? a : k == 2 ? a + a : static_cast<double>(k) * a;
    T[k] = std::cos(angle);
  }
}

inline void chebyshev_sym(double x, int degree, double* T) {
  T[0] = 1.0;
  if (degree >= 1) T[1] = x;
  const double tx = x + x;
  for (int k = 2; k <= degree; ++k) T[k] = std::fma(tx, T[k - 1], -T[k - 2]);
}

// exp(-|(x - u) / ls|^2 / 2) for one training point u.
inline double sq_exp(const double x[3], const double* u, const double ls[3]) {
  const double h0 = (x[0] - u[0]) / ls[0];
  const double h1 = (x[1] - u[1]) / ls[1];
  const double h2 = (x[2] - u[2]) / ls[2];
  const double s = std::fma(h2, h2, std::fma(h1, h1, std::fma(h0, h0, 0.0)));
  return std::exp(s * -0.5);
}

// Kernel row over n training points, optionally exchange-symmetrised with sign sg, value i at
// row[i * stride]: each value is folded with its mirror as soon as both are known, which gives
// the bits of a whole mirrored row folded afterwards.
inline void kernel_row(const double x[3], const double* U, int n, const double ls[3], bool symmetrise, double sg,
                       double* row, int stride = 1) {
  const double xm[3] = {-x[0], x[1], -x[2]};
  for (int i = 0; i < n; ++i) {
    const double* u = U + std::int64_t{3} * i;
    const double k = sq_exp(x, u, ls);
    row[std::int64_t{i} * stride] = symmetrise ? std::fma(sg, sq_exp(xm, u, ls), k) * 0.5 : k;
  }
}

inline double exchange_sign(int parity) { return parity != 0 ? -1.0 : 1.0; }

// The coordinates of a group or key at v: clamped default, unclamped default or symmetric.
inline void coords(const CoordMap& m, int scheme, bool clamp, const double v[3], double x[3]) {
  if (scheme == 0)
    default_coords(m, v, clamp, x);
  else
    sym_coords(m, v, x);
}

// Trend basis of n_terms terms: (T0[a] * T1[b]) * T2[c] per (a, b, c) triple, term t at out[t * stride].
inline void basis_values(int scheme, int degree, const double x[3], const int* terms, int n_terms, double* out,
                         int stride = 1) {
  double T[3][table_size];
  for (int j = 0; j < 3; ++j) {
    if (scheme == 0)
      chebyshev_default(x[j], degree, T[j]);
    else
      chebyshev_sym(x[j], degree, T[j]);
  }
  for (int t = 0; t < n_terms; ++t) {
    const int* d = terms + std::int64_t{3} * t;
    out[std::int64_t{t} * stride] = (T[0][d[0]] * T[1][d[1]]) * T[2][d[2]];
  }
}

// Complex sums of C columns for R rows at once: row r of column c sums w[t * ws + r] * z_c[t] for
// t < L, the (re, im) pair z_c[t] at z + t * zs + 2 * c (doubles).  A sum's bits depend on neither
// R nor C: the rows share the loads of z, the columns those of w, and each sum has its own
// accumulators, locals so that they stay in registers (and fill whole vector registers for R = 4,
// or for one row, the (re, im) pairs of the columns side by side).
template <int R, int C>
[[gnu::always_inline]] inline void strip_sums(const double* w, int ws, const double* z, int zs, int L,
                                              double (&re)[C][R], double (&im)[C][R]) {
  double ar[C][R], ai[C][R];
  const int L4 = L - L % 4;
  if constexpr (R == 1 && C % 2 == 0) {
    // One row: the C pairs of a term lie side by side, C / 2 vectors of (re, im, re, im).
    constexpr int V = C / 2;
    Double4 acc[V] = {};
    for (int t = 0; t < L4; ++t) {
      const double wx = w[std::int64_t{t} * ws];
      const Double4 wt = {wx, wx, wx, wx};
      const double* zt = z + std::int64_t{t} * zs;
      for (int v = 0; v < V; ++v) {
        Double4 zv;
        std::memcpy(&zv, zt + 4 * v, sizeof zv);
        acc[v] = acc[v] + wt * zv;
      }
    }
    for (int v = 0; v < V; ++v)
      for (int e = 0; e < 2; ++e) {
        ar[2 * v + e][0] = acc[v][2 * e];
        ai[2 * v + e][0] = acc[v][2 * e + 1];
      }
  } else {
    for (int c = 0; c < C; ++c)
      for (int r = 0; r < R; ++r) ar[c][r] = ai[c][r] = 0.0;
    for (int t = 0; t < L4; ++t) {
      double wt[R];
      for (int r = 0; r < R; ++r) wt[r] = w[std::int64_t{t} * ws + r];
      const double* zt = z + std::int64_t{t} * zs;
      for (int c = 0; c < C; ++c) {
        const double zr = zt[2 * c], zi = zt[2 * c + 1];
        for (int r = 0; r < R; ++r) {
          ar[c][r] = ar[c][r] + wt[r] * zr;
          ai[c][r] = ai[c][r] + wt[r] * zi;
        }
      }
    }
  }
  for (int t = L4; t < L; ++t) {
    const double* zt = z + std::int64_t{t} * zs;
    for (int c = 0; c < C; ++c)
      for (int r = 0; r < R; ++r) {
        const double wt = w[std::int64_t{t} * ws + r];
        ar[c][r] = std::fma(wt, zt[2 * c], ar[c][r]);
        ai[c][r] = std::fma(wt, zt[2 * c + 1], ai[c][r]);
      }
  }
  for (int c = 0; c < C; ++c)
    for (int r = 0; r < R; ++r) {
      re[c][r] = ar[c][r];
      im[c][r] = ai[c][r];
    }
}

// One row's sum over one column, its pairs zs doubles apart: what the point evaluation forms.
inline void column_sum(const double* w, const double* z, int zs, int L, double& re, double& im) {
  double r[1][1], i[1][1];
  strip_sums<1, 1>(w, 1, z, zs, L, r, i);
  re = r[0][0];
  im = i[0][0];
}

// Variance dot products of R rows a[r] with b: products added in order, the last by fma when n is
// odd.  The R sums run side by side (each with its own accumulator), which changes no bit.
template <int R>
inline void var_dots(const double* const (&a)[R], const double* b, int n, double (&out)[R]) {
  const int even = n - n % 2;
  double acc[R];
  for (int r = 0; r < R; ++r) acc[r] = 0.0;
  for (int i = 0; i < even; ++i)
    for (int r = 0; r < R; ++r) acc[r] = acc[r] + a[r][i] * b[i];
  if (even != n)
    for (int r = 0; r < R; ++r) acc[r] = std::fma(a[r][even], b[even], acc[r]);
  for (int r = 0; r < R; ++r) out[r] = acc[r];
}

// A variance key as the kernels read it.
struct KeyData {
  int scheme;
  double sg;
  double ls[3];
  double nug;
  const double* Minv;
  const double* U;
  int n;
};

// The key's predictive variance at v, floored at nug; row is scratch of n doubles.
inline double key_variance(const KeyData& k, const CoordMap& m, const double v[3], double* row) {
  double x[3];
  double prior = 1.0;
  coords(m, k.scheme, false, v, x);
  kernel_row(x, k.U, k.n, k.ls, k.scheme != 0, k.sg, row);
  if (k.scheme != 0) {
    const double a2 = (x[2] + x[2]) / k.ls[2];
    const double a = a2 * a2;
    const double b = (x[0] + x[0]) / k.ls[0];
    const double e = std::exp(std::fma(b, b, a) * -0.5);
    prior = std::fma(e, k.sg, 1.0) * 0.5;
  }
  if (k.n == 0) return prior > k.nug ? prior : k.nug;
  // quad = row . w with w[r] = Minv[r, :] . row; four w[r] at a time, each used in order.
  const int n = k.n, last = n - 1;
  double quad = 0.0;
  const auto add = [&](int r, double w) {
    quad = (n % 2 == 1 && r == last) ? std::fma(row[r], w, quad) : quad + row[r] * w;
  };
  int r = 0;
  for (; r + 4 <= n; r += 4) {
    const double* const rows[4] = {k.Minv + std::int64_t{n} * r, k.Minv + std::int64_t{n} * (r + 1),
                                   k.Minv + std::int64_t{n} * (r + 2), k.Minv + std::int64_t{n} * (r + 3)};
    double w[4];
    var_dots<4>(rows, row, n, w);
    for (int i = 0; i < 4; ++i) add(r + i, w[i]);
  }
  for (; r < n; ++r) {
    const double* const rows[1] = {k.Minv + std::int64_t{n} * r};
    double w[1];
    var_dots<1>(rows, row, n, w);
    add(r, w[0]);
  }
  const double d = prior - quad;
  return d > k.nug ? d : k.nug;
}

}  // namespace dzz::gpr::detail
