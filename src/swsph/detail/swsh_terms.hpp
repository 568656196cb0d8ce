#pragma once
// Spin-weight -2 spherical harmonics in Goldberg's closed form, one term list per mode.
//
//   -2Y_lm(theta, phi) = sum_r coef_r cos(theta/2)^(2r - 2 - m) sin(theta/2)^(2l - 2r + 2 + m) e^{i m phi}
//
// over the r with 0 <= r - 2 - m <= l - 2, where
//
//   coef_r = (-1)^(l - r) (-1)^m sqrt((2l + 1) / (4 pi) (l + m)! (l - m)! / ((l - 2)! (l + 2)!))
//            C(l + 2, r) C(l - 2, r - 2 - m).
//
// The host folds factorials, binomials, the normalisation and the signs into one coefficient
// per term, once per call; the kernel then needs per element only the half-angle cosine and
// sine, at most seven terms and one sincos.  A negative m has its own term list: no mode is
// obtained from another by a symmetry relation.  Powers 0, 1 and 2 are products, higher ones
// the C library's pow; nothing is fused, so the bits follow the C library alone.
#include <Kokkos_Core.hpp>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace dzz::swsph {

inline constexpr int swsh_l_min = 2;
inline constexpr int swsh_l_max = 8;

// Term lists of K modes, mode after mode; the terms of mode k are [offset[k], offset[k + 1]).
struct SwshTermTable {
  std::vector<double> coef;
  std::vector<std::int32_t> cos_power;
  std::vector<std::int32_t> sin_power;
  std::vector<std::int32_t> offset{0};
  std::vector<std::int32_t> emm;
};

namespace detail {

// n! as an exact double, for 0 <= n <= 16 (16! < 2**53).
inline double factorial(int n) {
  double f = 1.0;
  for (int i = 2; i <= n; ++i) f *= i;
  return f;
}

// C(n, q) in exact integer steps: each multiplies, then divides without remainder.
inline std::int64_t binomial(std::int64_t n, std::int64_t q) {
  std::int64_t c = 1;
  for (std::int64_t t = 1; t <= q; ++t) c = c * (n - q + t) / t;
  return c;
}

// sqrt((2l + 1) / 4pi (l + m)! (l - m)! / ((l - 2)! (l + 2)!)), negated for odd m.
inline double swsh_normalisation(int l, int m) {
  double w = (2.0 * l + 1.0) / 12.566370614359172;  // the double nearest 4 pi
  w = w * factorial(l + m);
  w = w * factorial(l - m);
  w = w / (factorial(l - 2) * factorial(l + 2));
  const double N = std::sqrt(w);
  return (m & 1) ? -N : N;
}

// v * x^p: nothing for p = 0, one product for 1, x*x for 2, pow above.
KOKKOS_INLINE_FUNCTION double times_power(double v, double x, std::int32_t p) {
  if (p == 0) return v;
  if (p == 1) return v * x;
  if (p == 2) return v * (x * x);
  return v * std::pow(x, static_cast<double>(p));
}

// The polar factor of one mode: its terms summed in order from +0.0.
KOKKOS_INLINE_FUNCTION double swsh_polar(const double* coef, const std::int32_t* cos_power,
                                         const std::int32_t* sin_power, std::int32_t begin, std::int32_t end, double c,
                                         double s) {
  double acc = 0.0;
  for (std::int32_t t = begin; t < end; ++t) {
    double v = coef[t];
    v = times_power(v, c, cos_power[t]);
    v = times_power(v, s, sin_power[t]);
    acc = acc + v;
  }
  return acc;
}

}  // namespace detail

// The term table of modes (ells[k], emms[k]); throws std::invalid_argument at the first bad mode.
inline SwshTermTable build_swsh_term_table(const int* ells, const int* emms, int K) {
  SwshTermTable table;
  for (int k = 0; k < K; ++k) {
    const int l = ells[k];
    if (l < swsh_l_min || l > swsh_l_max)
      throw std::invalid_argument("swsh_weights: l = " + std::to_string(l) + " is outside [2, " +
                                  std::to_string(swsh_l_max) + "]");
    const int m = emms[k];
    if (m < -l || m > l)
      throw std::invalid_argument("swsh_weights: |m| > l for (l, m) = (" + std::to_string(l) + ", " +
                                  std::to_string(m) + ")");
    const double N = detail::swsh_normalisation(l, m);
    for (int r = 0; r <= l + 2; ++r) {
      const int j = r - 2 - m;
      if (j < 0 || j > l - 2) continue;
      double v = N;
      if (r > 0) v = static_cast<double>(detail::binomial(l + 2, r)) * N;
      if (j > 0) v = v * static_cast<double>(detail::binomial(l - 2, j));
      if ((l - r) & 1) v = -v;
      table.coef.push_back(v);
      table.cos_power.push_back(2 * r - 2 - m);
      table.sin_power.push_back(2 * l - 2 * r + 2 + m);
    }
    table.offset.push_back(static_cast<std::int32_t>(table.coef.size()));
    table.emm.push_back(m);
  }
  return table;
}

}  // namespace dzz::swsph
