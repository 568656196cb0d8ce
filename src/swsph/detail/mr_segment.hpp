#pragma once
// Per-sample maths of the merger-ringdown segment: the cosine ramp, the clamped element search,
// the Chebyshev series with its time derivative, and the complex products of the mixing sums.
//
// For piece q in row r of block i, x the clamped ring time and sums over the block's slots k:
//     h   = (1 - w) Pl_q + w M_q,            M_q = sum_k F_rk exp(i w_k x) V_k
//     dh  = (1 - w) dPl_q + w (sum_k F_rk exp(i w_k x) (dV_k + i x dw_k V_k) + dchi sum_k K_rk exp(i w_k x) V_k)
//     dht = (1 - w) Pl'_q + w sum_k F_rk exp(i w_k x) (V'_k + i w_k V_k) + (M_q - Pl_q) w'
// Every operation is rounded on its own, in the bracketing written below: the products with 0.0
// that a complex-times-real product carries stay (they make an infinite part NaN in the other
// part and set the signs of zeros), and each mixed sum starts as its first product + 0.0.
#include <Kokkos_Core.hpp>

#include <cmath>
#include <cstdint>

namespace dzz::swsph::detail {

struct Cplx {
  double re, im;
};

// The matrix entry F times the value Z.
KOKKOS_INLINE_FUNCTION Cplx cmul(Cplx f, Cplx z) { return {f.re * z.re - f.im * z.im, f.im * z.re + f.re * z.im}; }

// Z rotated by the angle whose sine and cosine are s and c.
KOKKOS_INLINE_FUNCTION Cplx rotate(double s, double c, Cplx z) { return {c * z.re - s * z.im, s * z.re + c * z.im}; }

struct Ramp {
  double w, wbar, dw;  // w, 1 - w and dw/dt
};

// The cosine ramp from ts to te; a step at ts when te <= ts or either is NaN.
inline Ramp ramp_at(double t, double ts, double te) {
  double w = 0.0, dw = 0.0;
  if (te > ts) {
    const double width = te - ts;
    const double tau = (t - ts) / width;
    double alpha = 0.0;
    if (!(tau < 0.0)) {
      const double m = 1.0 < tau ? 1.0 : tau;  // a NaN tau stays NaN
      alpha = m * 3.141592653589793;
      w = (1.0 - std::cos(alpha)) * 0.5;
    }
    if (ts < t && t < te) dw = (std::sin(alpha) * 1.5707963267948966) / width;
  } else {
    w = t >= ts ? 1.0 : 0.0;  // 0 below ts and for an unordered comparison
  }
  return {w, 1.0 - w, dw};
}

// The largest e in [0, E - 1] with a[e] <= x, and 0 for a NaN x.  The midpoint is formed without
// overflow for every E below 2**31 - 1.
template <class Breaks>
KOKKOS_INLINE_FUNCTION std::int32_t element_of(const Breaks& a, std::int32_t E, double x) {
  std::int32_t lo = 0, hi = E - 1;
  while (lo < hi) {
    const std::int32_t mid = lo + (hi - lo + 1) / 2;
    if (!(x >= a[mid]))
      hi = mid - 1;
    else
      lo = mid;
  }
  return lo;
}

struct Located {
  double x, u, hw;  // clamped time, local coordinate in [-1, 1], half-width of the element
  std::int64_t e;   // element
};

// t clamped to [a_0, a_E], its element and local coordinate.
KOKKOS_INLINE_FUNCTION Located locate(const double* a, std::int32_t E, double first, double last, double t) {
  const double x = first > t ? first : (last < t ? last : t);
  const std::int32_t e = element_of(a, E, x);
  const double lo = a[e], hi = a[e + 1];
  const double d = x - lo;
  return {x, (d + d) / (hi - lo) - 1.0, (hi - lo) * 0.5, e};
}

// Clenshaw's sums at u of four complex coefficient rows c[0 .. 3] (a piece's value row and its three
// gradient rows), each part a chain of its own, the four run side by side in one loop; with Deriv also
// the time derivative of row 0 on an element of half-width hw.
//     beta_k = ((2u beta_{k+1}) + c_k) - beta_{k+2},   value = ((u beta_1) + c_0) - beta_2
//     delta_k = ((2u delta_{k+1}) + (beta_{k+1} + beta_{k+1})) - delta_{k+2},
//     value' = (((u delta_1) + beta_1) - delta_2) / hw
// with 2u formed as u + u.  Running chains side by side changes none of their operations.
struct Series4 {
  Cplx value[4];
  Cplx deriv;  // of row 0, only with Deriv
};

template <bool Deriv>
KOKKOS_INLINE_FUNCTION Series4 series4(const double* const c[4], std::int64_t O, double u, double hw) {
  const double u2 = u + u;
  double b1[8] = {}, b2[8] = {};  // beta_{k+1}, beta_{k+2} of (row, part) = (x / 2, x % 2)
  double d1[2] = {}, d2[2] = {};  // delta_{k+1}, delta_{k+2} of row 0
  for (std::int64_t k = O - 1; k >= 1; --k) {
    if constexpr (Deriv) {
      for (int x = 0; x < 2; ++x) {
        const double d = ((u2 * d1[x]) + (b1[x] + b1[x])) - d2[x];
        d2[x] = d1[x];
        d1[x] = d;
      }
    }
    for (int x = 0; x < 8; ++x) {
      const double b = ((u2 * b1[x]) + c[x / 2][2 * k + x % 2]) - b2[x];
      b2[x] = b1[x];
      b1[x] = b;
    }
  }
  Series4 s{};
  for (int r = 0; r < 4; ++r)
    s.value[r] = {((u * b1[2 * r]) + c[r][0]) - b2[2 * r], ((u * b1[2 * r + 1]) + c[r][1]) - b2[2 * r + 1]};
  if constexpr (Deriv) s.deriv = {(((u * d1[0]) + b1[0]) - d2[0]) / hw, (((u * d1[1]) + b1[1]) - d2[1]) / hw};
  return s;
}

// The rewind rotation's derivative along a channel, before rotating: G + i a V with the dead
// products of a real factor times a complex value.
KOKKOS_INLINE_FUNCTION Cplx detrend_term(Cplx g, double a, Cplx v) {
  return {g.re + ((v.re * 0.0) - (a * v.im)), g.im + ((a * v.re) + (v.im * 0.0))};
}

// The time derivative before rotating: i omega V + V'.
KOKKOS_INLINE_FUNCTION Cplx clock_term(double omega, Cplx v, Cplx dv) {
  return {((v.re * 0.0) - (omega * v.im)) + dv.re, ((omega * v.re) + (v.im * 0.0)) + dv.im};
}

// sum_k f_k z_k over k < W, with f the (re, im) pairs of a matrix row, each part started as
// (first product) + 0.0.
KOKKOS_INLINE_FUNCTION Cplx mixed_sum(const double* f, const Cplx* z, int W) {
  const Cplx first = cmul({f[0], f[1]}, z[0]);
  Cplx acc{first.re + 0.0, first.im + 0.0};
  for (int k = 1; k < W; ++k) {
    const Cplx p = cmul({f[2 * k], f[2 * k + 1]}, z[k]);
    acc.re = acc.re + p.re;
    acc.im = acc.im + p.im;
  }
  return acc;
}

// (1 - w) p + w m, per part.
KOKKOS_INLINE_FUNCTION Cplx blend(const Ramp& r, Cplx p, Cplx m) {
  return {(p.re * r.wbar) + (r.w * m.re), (p.im * r.wbar) + (r.w * m.im)};
}

// (1 - w) dP + w (g L + MG), per part.
KOKKOS_INLINE_FUNCTION Cplx blend_gradient(const Ramp& r, Cplx dp, double g, Cplx l, Cplx mg) {
  return {(dp.re * r.wbar) + (((g * l.re) + mg.re) * r.w), (dp.im * r.wbar) + (((g * l.im) + mg.im) * r.w)};
}

// ((1 - w) P' + w MT) + (M - P) w', per part.
KOKKOS_INLINE_FUNCTION Cplx blend_time(const Ramp& r, Cplx dp, Cplx mt, Cplx m, Cplx p) {
  return {((dp.re * r.wbar) + (r.w * mt.re)) + ((m.re - p.re) * r.dw),
          ((dp.im * r.wbar) + (r.w * mt.im)) + ((m.im - p.im) * r.dw)};
}

}  // namespace dzz::swsph::detail
