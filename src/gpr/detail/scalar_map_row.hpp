#pragma once
// One row of the spheroidal scalar map and of its gradient.
//
// Coordinates of a source point (log q, chi1z, chi2z):
//     x0 = log q / L0,  x1 = 2 (chi_s - chi_lo) / span - 1,  x2 = ((chi1z - chi2z) / 2) / A0,
// with chi_s = (chi1z + chi2z) / 2; exchanging the bodies maps x to x' = (-x0, x1, -x2) exactly.
// The value is a Chebyshev trend plus an exchange-symmetrised squared-exponential kernel sum,
//     y = sum_t T_a(x0) T_b(x1) T_c(x2) trend[t] + sum_n (k'_n + k_n) / 2 alpha[n],
//     k_n = exp(-|(x - u_n) / ls|^2 / 2),  k'_n the same at x'.
// Its gradient in x: the trend with one factor replaced by dT_k = k U_{k-1} (second kind), and
//     dk_n/dxj = (u_nj - xj) / ls_j^2 k_n,  dk'_n/dxj = s_j (u_nj - x'j) / ls_j^2 k'_n,
// s = (-1, 1, -1); the chain rule through the coordinate map gives the (log q, chi1z, chi2z)
// columns.  Every sum is NumPy's pairwise sum, every operation is rounded by itself in the
// order written (no fma), and exp is the C library's, so a row is bitwise the NumPy body's.
#include <Kokkos_Core.hpp>
#include <cmath>
#include <cstddef>

#include "gpr/detail/pairwise_sum.hpp"

namespace dzz::gpr {

inline constexpr int chebyshev_slots = 8;

// The inputs of every row, as the kernels see them.
struct MapData {
  const double* thetas = nullptr;  // (B, 3)
  const int* terms = nullptr;      // (nt, 3), each entry in 0..degree
  const double* trend = nullptr;   // (nt,)
  const double* alpha = nullptr;   // (n_train,)
  const double* U = nullptr;       // (n_train, 3)
  const double* ls = nullptr;      // (3,)
  double L0 = 1.0, chi_lo = 0.0, span = 1.0, A0 = 1.0;
  int degree = 0, nt = 0, n_train = 0;
};

// chi_hi - chi_lo when the range is proper, else 1.0 (a NaN bound included).
inline double chi_span(double chi_lo, double chi_hi) { return chi_hi > chi_lo ? chi_hi - chi_lo : 1.0; }

struct Coords {
  double x[3];
};

KOKKOS_INLINE_FUNCTION Coords map_coordinates(const MapData& d, const double* theta) {
  const double chi_s = (theta[1] + theta[2]) * 0.5;
  Coords c;
  c.x[0] = theta[0] / d.L0;
  c.x[1] = (2.0 * (chi_s - d.chi_lo)) / d.span - 1.0;
  c.x[2] = ((theta[1] - theta[2]) * 0.5) / d.A0;
  return c;
}

// T_0 .. T_degree at x; slots above degree stay unwritten.
KOKKOS_INLINE_FUNCTION void chebyshev_table(double x, int degree, double* T) {
  T[0] = 1.0;
  if (degree >= 1) T[1] = x;
  const double w = x + x;
  for (int k = 2; k <= degree; ++k) T[k] = w * T[k - 1] - T[k - 2];
}

// dT_0 .. dT_degree at x, through U_0 .. U_{degree-1} of the second kind.
KOKKOS_INLINE_FUNCTION void chebyshev_derivative_table(double x, int degree, double* dT) {
  double U[chebyshev_slots];
  const double w = x + x;
  U[0] = 1.0;
  if (degree >= 2) U[1] = w;
  for (int k = 2; k < degree; ++k) U[k] = w * U[k - 1] - U[k - 2];
  dT[0] = 0.0;
  for (int k = 1; k <= degree; ++k) dT[k] = static_cast<double>(k) * U[k - 1];
}

// k and k' of one training point u.
struct KernelPair {
  double direct, mirrored;
};

KOKKOS_INLINE_FUNCTION KernelPair kernel_pair(const Coords& c, const double* u, const double* ls) {
  const double d0 = (c.x[0] - u[0]) / ls[0];
  const double d1 = (c.x[1] - u[1]) / ls[1];
  const double d2 = (c.x[2] - u[2]) / ls[2];
  const double m0 = (-c.x[0] - u[0]) / ls[0];
  const double m2 = (-c.x[2] - u[2]) / ls[2];
  const double q = ((0.0 + d0 * d0) + d1 * d1) + d2 * d2;
  const double qm = ((0.0 + m0 * m0) + d1 * d1) + m2 * m2;
  return {std::exp(q * -0.5), std::exp(qm * -0.5)};
}

KOKKOS_INLINE_FUNCTION const double* training_point(const MapData& d, int n) {
  return d.U + 3 * static_cast<std::size_t>(n);
}

KOKKOS_INLINE_FUNCTION const int* term_degrees(const MapData& d, int t) {
  return d.terms + 3 * static_cast<std::size_t>(t);
}

KOKKOS_INLINE_FUNCTION double kernel_term(const KernelPair& k, double alpha) {
  return ((k.mirrored + k.direct) * 0.5) * alpha;
}

// The raw value of row i.
KOKKOS_INLINE_FUNCTION double scalar_map_row(const MapData& d, std::size_t i) {
  const Coords c = map_coordinates(d, d.thetas + 3 * i);
  double T[3][chebyshev_slots];
  for (int j = 0; j < 3; ++j) chebyshev_table(c.x[j], d.degree, T[j]);

  const double trend_sum = pairwise_sum<double>(d.nt, [&](int t) {
    const int* a = term_degrees(d, t);
    return ((T[0][a[0]] * T[1][a[1]]) * T[2][a[2]]) * d.trend[t];
  });
  const double kernel_sum = pairwise_sum<double>(
      d.n_train, [&](int n) { return kernel_term(kernel_pair(c, training_point(d, n), d.ls), d.alpha[n]); });
  return kernel_sum + trend_sum;
}

// Row i of the gradient: (y, dy/dlog q, dy/dchi1z, dy/dchi2z).
//
// The value and the three partials of each family are four pairwise sums over the same count,
// carried side by side as lanes: each lane performs the additions of its own sum, so k and k'
// are computed once per training point and still give the bits of four separate passes.
KOKKOS_INLINE_FUNCTION void scalar_map_grad_row(const MapData& d, std::size_t i, double* out) {
  const Coords c = map_coordinates(d, d.thetas + 3 * i);
  double T[3][chebyshev_slots], dT[3][chebyshev_slots];
  for (int j = 0; j < 3; ++j) {
    chebyshev_table(c.x[j], d.degree, T[j]);
    chebyshev_derivative_table(c.x[j], d.degree, dT[j]);
  }

  // Lane 0: S_T; lanes 1..3: G0, G1, G2.
  const Lanes<4> trend = pairwise_sum<Lanes<4>>(d.nt, [&](int t) {
    const int* a = term_degrees(d, t);
    const double w = d.trend[t];
    Lanes<4> r;
    r.v[0] = ((T[0][a[0]] * T[1][a[1]]) * T[2][a[2]]) * w;
    r.v[1] = ((dT[0][a[0]] * T[1][a[1]]) * T[2][a[2]]) * w;
    r.v[2] = ((T[0][a[0]] * dT[1][a[1]]) * T[2][a[2]]) * w;
    r.v[3] = ((T[0][a[0]] * T[1][a[1]]) * dT[2][a[2]]) * w;
    return r;
  });

  const double mirror_sign[3] = {-1.0, 1.0, -1.0};
  const double mirror[3] = {-c.x[0], c.x[1], -c.x[2]};
  double L[3];
  for (int j = 0; j < 3; ++j) L[j] = d.ls[j] * d.ls[j];

  // Lane 0: S_K; lanes 1..3: R0, R1, R2.
  const Lanes<4> kernel = pairwise_sum<Lanes<4>>(d.n_train, [&](int n) {
    const double* u = training_point(d, n);
    const KernelPair k = kernel_pair(c, u, d.ls);
    const double a = d.alpha[n];
    Lanes<4> r;
    r.v[0] = kernel_term(k, a);
    for (int j = 0; j < 3; ++j) {
      const double mirrored = (((u[j] - mirror[j]) / L[j]) * k.mirrored) * mirror_sign[j];
      const double direct = ((u[j] - c.x[j]) / L[j]) * k.direct;
      r.v[1 + j] = ((mirrored + direct) * 0.5) * a;
    }
    return r;
  });

  const double g0 = kernel[1] + trend[1];
  const double g1 = kernel[2] + trend[2];
  const double g2 = kernel[3] + trend[3];
  const double a = g1 / d.span;
  const double b = (g2 / d.A0) * 0.5;
  out[0] = trend[0] + kernel[0];
  out[1] = g0 / d.L0;
  out[2] = a + b;
  out[3] = a - b;
}

}  // namespace dzz::gpr
