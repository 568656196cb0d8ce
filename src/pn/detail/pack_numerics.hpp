#pragma once
// Scalar numerics of the extension-pack builder: element fits and their derivative, equally
// spaced grids, the median, the quadrature-grid rule, the not-a-knot cubic spline with its
// cumulative integral, evaluation of its pieces, and linear interpolation.
//
// Every helper works on caller-owned memory: none allocates, throws or keeps state, so the
// builder's kernel bodies call them from any thread.  Where an fma or an order of operations is
// written, it is the order of evaluation: the scalar and the batched builders run this code, and
// their results agree bit for bit.  (This Clenshaw form is the builder's own, not the one the
// fused coefficient stage uses.)
//
// Searches clamp the index they find, so a NaN abscissa or unsorted breaks never read outside
// the table: an abscissa outside the breaks, or NaN, extrapolates the end element.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>

namespace dzz::pn {

// One complex element fit over E elements, O Chebyshev coefficients each (lowest order first):
// element i's coefficients at coefs[i * O ...].  Borrowed memory.
struct ChebPieces {
  const double* breaks = nullptr;  // E + 1 boundaries
  const std::complex<double>* coefs = nullptr;
  int E = 0;
  int O = 0;
};

// The real twin, for derivative pieces: every element has O coefficients.
struct ChebPiecesReal {
  const double* breaks = nullptr;
  const double* coefs = nullptr;
  int E = 0;
  int O = 0;
};

// Index of the piece that holds x among the m = P + 1 sorted knots: the first knot above x,
// minus one, clamped to [0, P - 1].  A knot itself starts its piece.
inline int piece_index(const double* knots, int P, double x) {
  const std::int64_t i = std::upper_bound(knots, knots + P + 1, x) - knots - 1;
  return static_cast<int>(std::clamp<std::int64_t>(i, 0, P - 1));
}

// t on [-1, 1] of x on element i (outside it for x beyond the element).
inline double element_t(const double* breaks, std::int64_t i, double x) {
  return ((x - breaks[i]) * 2.0) / (breaks[i + 1] - breaks[i]) - 1.0;
}

// Sum c_k T_k(t) of O real coefficients read at c[k * stride]: one term as it is, two as one
// fma, more by Clenshaw's recurrence with (h, f) = (c_{O-1}, c_{O-2}) folded down to k = 0.
inline double clenshaw(const double* c, std::int64_t stride, int O, double t) {
  if (O == 2) return std::fma(t, c[stride], c[0]);
  double f = c[(O - 2) * stride], h = c[(O - 1) * stride];
  const double t2 = 2.0 * t;
  for (int k = O - 3; k >= 0; --k) {
    const double h_next = std::fma(h, t2, f);
    f = c[k * stride] - h;
    h = h_next;
  }
  return std::fma(h, t, f);
}

// The real part of the fit at x: the same steps as cheb_pieces_eval on the real parts alone.
inline double cheb_pieces_eval_re(const ChebPieces& p, double x) {
  const int i = piece_index(p.breaks, p.E, x);
  const double* c = reinterpret_cast<const double*>(p.coefs + std::int64_t{i} * p.O);
  if (p.O == 1) return c[0];
  return clenshaw(c, 2, p.O, element_t(p.breaks, i, x));
}

// The fit at x; its real and imaginary parts run the same steps with the same t.
inline std::complex<double> cheb_pieces_eval(const ChebPieces& p, double x) {
  const int i = piece_index(p.breaks, p.E, x);
  const double* c = reinterpret_cast<const double*>(p.coefs + std::int64_t{i} * p.O);
  if (p.O == 1) return {c[0], c[1]};
  const double t = element_t(p.breaks, i, x);
  return {clenshaw(c, 2, p.O, t), clenshaw(c + 1, 2, p.O, t)};
}

inline double cheb_pieces_eval_real(const ChebPiecesReal& p, double x) {
  const int i = piece_index(p.breaks, p.E, x);
  const double* c = p.coefs + std::int64_t{i} * p.O;
  if (p.O == 1) return c[0];
  return clenshaw(c, 1, p.O, element_t(p.breaks, i, x));
}

// Coefficients per element of cheb_pieces_derivative's result.
inline int derivative_order(int O) { return O > 1 ? O - 1 : 1; }

// d/dx of the real part of the fit, per element, into out (E * derivative_order(O) doubles):
// NumPy's chebder recurrence on the element's real coefficients (copied to `scratch`, O
// doubles), then the factor 2 / (b_{i+1} - b_i) of the map from x to t.
inline ChebPiecesReal cheb_pieces_derivative(const ChebPieces& p, double* out, double* scratch) {
  const int n = p.O - 1, D = derivative_order(p.O);
  for (int i = 0; i < p.E; ++i) {
    double* der = out + std::int64_t{i} * D;
    if (n == 0) {
      der[0] = 0.0;
      continue;
    }
    const std::complex<double>* c = p.coefs + std::int64_t{i} * p.O;
    double* a = scratch;
    for (int k = 0; k < p.O; ++k) a[k] = c[k].real();
    for (int j = n; j >= 3; --j) {
      der[j - 1] = (2.0 * j) * a[j];
      a[j - 2] = a[j - 2] + (j * a[j]) / (j - 2);
    }
    if (n > 1) der[1] = 4.0 * a[2];
    der[0] = a[1];
    const double s = 2.0 / (p.breaks[i + 1] - p.breaks[i]);
    for (int k = 0; k < n; ++k) der[k] = der[k] * s;
  }
  return {p.breaks, out, p.E, D};
}

// n values from a to b: fma(i, s, a) with one step s, the last set to b exactly ([b] for n = 1).
inline void linspace(double a, double b, std::int64_t n, double* out) {
  if (n <= 0) return;
  const double s = (b - a) / static_cast<double>(n - 1);
  for (std::int64_t i = 0; i + 1 < n; ++i) out[i] = std::fma(static_cast<double>(i), s, a);
  out[n - 1] = b;
}

// Ascending order with every NaN after every number: a strict weak order even with NaNs, which
// std::sort needs (plain < is not one, and sorting by it may read outside the range).
inline bool nan_last_less(double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; }

// Sorts v[0 .. n) in that order and returns its middle element (the mean of the two middle
// ones for even n).  n >= 1.
inline double median_inplace(double* v, int n) {
  std::sort(v, v + n, nan_last_less);
  if (n % 2 == 1) return v[n / 2];
  return (v[n / 2] + v[n / 2 - 1]) * 0.5;
}

// The quadrature-grid rule: the number of x samples the PN arm uses for [x_lo, x_hi], from the
// leading-order orbit count and an error target; never above n_x_max, at least 256 when the
// rule applies.  A NaN orbit count passes the floor of one orbit (std::max would replace it by
// 1), so it ends at n_x_max below.
inline int quadrature_grid_size(double q, double /*chi1z*/, double /*chi2z*/, double x_lo, double x_hi, int n_x_max,
                                double err_target) {
  const double nu = q / ((q + 1.0) * (q + 1.0));
  const double orbits = (std::pow(x_lo, -2.5) - std::pow(x_hi, -2.5)) / (nu * 100.53096491487338);
  const double floor_orbits = (orbits < 1.0) ? 1.0 : orbits;
  const double c = err_target / (std::pow(floor_orbits, 0.77) * 4.4);
  if (c < 0.0) return n_x_max;
  const double L = std::log(x_hi / x_lo);
  if (!(L > 0.0)) return n_x_max;
  const double h = std::sqrt(c);
  if (!(h > 0.0)) return n_x_max;
  const double e = std::ceil(L / h) + 1.0;
  if (!(e > 0.0) || e >= static_cast<double>(n_x_max)) return n_x_max;
  return std::min(n_x_max, std::max(256, static_cast<int>(e)));
}

// The not-a-knot cubic spline (third derivative continuous at x_1 and x_{n-2}) through n >= 4
// points solves a tridiagonal system for its slopes s_i, without pivoting:
//   row 0:      beta_0 = h_1, gamma_0 = D0 = x_2 - x_0,
//               rho_0 = fma(fma(D0, 2, h_0) h_1, delta_0, (h_0 h_0) delta_1) / D0;
//   row i:      alpha_i = h_i, beta_i = 2 (h_i + h_{i-1}), gamma_i = h_{i-1},
//               rho_i = 3 fma(delta_{i-1}, h_i, h_{i-1} delta_i);
//   row n - 1:  alpha = D1 = x_{n-1} - x_{n-3}, beta = h_{n-3},
//               rho = fma(h_{n-2} h_{n-2}, delta_{n-3}, (fma(D1, 2, h_{n-2}) h_{n-3}) delta_{n-2}) / D1;
// with h_i = x_{i+1} - x_i and delta_i = (y_{i+1} - y_i) / h_i.  Forward elimination takes
// w = alpha_i / beta_{i-1}, rho_i = fma(-rho_{i-1}, w, rho_i), beta_i = fma(-gamma_{i-1}, w, beta_i);
// back substitution s_{n-1} = rho_{n-1} / beta_{n-1}, s_j = fma(-s_{j+1}, gamma_j, rho_j) / beta_j.
// The piece between knots k and k + 1 is then c3 = t / h_k, c2 = (delta_k - s_k) / h_k - t,
// c1 = s_k, c0 = y_k with t = fma(-2, delta_k, s_k + s_{k+1}) / h_k.
//
// The matrix, and so h, w and the eliminated beta, depend on the knots alone: SplineKnots forms
// them once, and every spline over those knots takes the same values, so it gets the bits it
// would get on its own.  A value used twice (delta_k) is computed again by the same operation.

// The knots' share of the solve: h (n - 1), w and the eliminated beta (n each), in 3 n doubles.
struct SplineKnots {
  const double* x = nullptr;
  std::int64_t n = 0;
  const double* h = nullptr;
  const double* w = nullptr;
  const double* beta = nullptr;

  double gamma(std::int64_t j) const { return j == 0 ? x[2] - x[0] : h[j - 1]; }
};

// Forms the knots' share in `work` (3 n doubles).  n >= 4.
inline SplineKnots spline_knots(const double* x, std::int64_t n, double* work) {
  double* h = work;
  double* w = h + n;
  double* be = w + n;
  for (std::int64_t i = 0; i + 1 < n; ++i) h[i] = x[i + 1] - x[i];
  const SplineKnots k{x, n, h, w, be};
  be[0] = h[1];
  for (std::int64_t i = 1; i + 1 < n; ++i) be[i] = 2.0 * (h[i] + h[i - 1]);
  be[n - 1] = h[n - 3];
  w[0] = 0.0;
  for (std::int64_t i = 1; i < n; ++i) {
    const double alpha = i + 1 < n ? h[i] : x[n - 1] - x[n - 3];
    w[i] = alpha / be[i - 1];
    be[i] = std::fma(-k.gamma(i - 1), w[i], be[i]);
  }
  return k;
}

// S splines over the knots of `k`, y_s,i read at y[s][i * ys], block element (r, k) of spline s
// written to out[s][(r * (n - 1) + k) * os]; `work` holds S n doubles (right-hand sides, then
// slopes).  The S independent chains run side by side.  Two steps: the sweeps that find the
// slopes (spline_nak_slopes), then the pieces, each from its own two slopes (spline_nak_pieces,
// for any range of pieces, in any order: the same values).
template <int S>
inline void spline_nak_slopes(const SplineKnots& k, const double* const (&y)[S], std::int64_t ys, double* work) {
  const std::int64_t n = k.n;
  const double* x = k.x;
  const double* h = k.h;
  auto delta = [&](int s, std::int64_t i) { return (y[s][(i + 1) * ys] - y[s][i * ys]) / h[i]; };
  const double D0 = x[2] - x[0], D1 = x[n - 1] - x[n - 3];
  double rho[S];
  for (int s = 0; s < S; ++s) {
    rho[s] = std::fma(std::fma(D0, 2.0, h[0]) * h[1], delta(s, 0), (h[0] * h[0]) * delta(s, 1)) / D0;
    work[s * n] = rho[s];
  }
  double before[S];  // delta_{i-1}
  for (int s = 0; s < S; ++s) before[s] = delta(s, 0);
  for (std::int64_t i = 1; i + 1 < n; ++i)
    for (int s = 0; s < S; ++s) {
      const double d = delta(s, i);
      rho[s] = std::fma(-rho[s], k.w[i], 3.0 * std::fma(before[s], h[i], h[i - 1] * d));
      before[s] = d;
      work[s * n + i] = rho[s];
    }
  for (int s = 0; s < S; ++s) {
    const double r =
        std::fma(h[n - 2] * h[n - 2], delta(s, n - 3), (std::fma(D1, 2.0, h[n - 2]) * h[n - 3]) * delta(s, n - 2)) / D1;
    work[s * n + n - 1] = std::fma(-rho[s], k.w[n - 1], r);
  }
  // Back substitution, each slope over its right-hand side.
  double next[S];
  for (int s = 0; s < S; ++s) next[s] = work[s * n + n - 1] = work[s * n + n - 1] / k.beta[n - 1];
  for (std::int64_t j = n - 2; j >= 0; --j)
    for (int s = 0; s < S; ++s) next[s] = work[s * n + j] = std::fma(-next[s], k.gamma(j), work[s * n + j]) / k.beta[j];
}

template <int S>
inline void spline_nak_pieces(const SplineKnots& k, const double* const (&y)[S], std::int64_t ys, const double* work,
                              double* const (&out)[S], std::int64_t os, std::int64_t begin, std::int64_t end) {
  const std::int64_t n = k.n, P = n - 1;
  const double* h = k.h;
  for (std::int64_t i = begin; i < end; ++i)
    for (int s = 0; s < S; ++s) {
      const double* sl = work + s * n;
      const double d = (y[s][(i + 1) * ys] - y[s][i * ys]) / h[i];
      const double t = std::fma(-2.0, d, sl[i] + sl[i + 1]) / h[i];
      out[s][(0 * P + i) * os] = t / h[i];
      out[s][(1 * P + i) * os] = (d - sl[i]) / h[i] - t;
      out[s][(2 * P + i) * os] = sl[i];
      out[s][(3 * P + i) * os] = y[s][i * ys];
    }
}

template <int S>
inline void spline_nak_solve(const SplineKnots& k, const double* const (&y)[S], std::int64_t ys,
                             double* const (&out)[S], std::int64_t os, double* work) {
  spline_nak_slopes<S>(k, y, ys, work);
  spline_nak_pieces<S>(k, y, ys, work, out, os, 0, k.n - 1);
}

// Doubles of the work space of S splines over n shared knots.
template <int S = 1>
constexpr std::int64_t spline_work_size(std::int64_t n) {
  return (3 + S) * n;
}

// S splines through (x_i, y_s,i) over shared knots (spline_knots, then spline_nak_solve);
// `work` holds spline_work_size<S>(n) doubles.  False, with out untouched, when n <= 3.
template <int S>
inline bool spline_nak_shared(const double* x, const double* const (&y)[S], std::int64_t ys, std::int64_t n,
                              double* const (&out)[S], std::int64_t os, double* work) {
  if (n <= 3) return false;
  spline_nak_solve<S>(spline_knots(x, n, work), y, ys, out, os, work + 3 * n);
  return true;
}

// One spline: the coefficient block of (x, y), y read at y[i * ys], element (r, k) to
// out[(r * (n - 1) + k) * os].  False, with out untouched, when n <= 3.
inline bool spline_nak(const double* x, const double* y, std::int64_t ys, std::int64_t n, double* out, std::int64_t os,
                       double* work) {
  return spline_nak_shared<1>(x, {y}, ys, n, {out}, os, work);
}

// Doubles of the work space of S spline integrals over n shared knots (their blocks, then the
// splines' work space).
template <int S = 1>
constexpr std::int64_t spline_integral_work_size(std::int64_t n) {
  return S * 4 * (n - 1) + spline_work_size<S>(n);
}

// I[i] = the integral from x_0 to x_i, i < n, of the spline with coefficient block `block` over
// the n knots x, summed piece by piece.
inline void spline_block_integral(const double* x, const double* block, std::int64_t n, double* I) {
  const std::int64_t P = n - 1;
  I[0] = 0.0;
  for (std::int64_t i = 0; i < P; ++i) {
    const double dx = x[i + 1] - x[i];
    const double dx2 = dx * dx, dx3 = dx * dx2, dx4 = dx * dx3;
    double acc = I[i] + 0.0;
    acc = std::fma(dx, block[3 * P + i], acc);
    acc = std::fma(0.5 * block[2 * P + i], dx2, acc);
    acc = std::fma(block[1 * P + i] / 3.0, dx3, acc);
    acc = std::fma(0.25 * block[0 * P + i], dx4, acc);
    I[i + 1] = acc;
  }
}

// out[s][i] = the integral of the not-a-knot spline through (x, y_s) from x_0 to x_i, i < n,
// summed piece by piece, for S splines over shared knots.  False, with out untouched, when n <= 3.
template <int S>
inline bool spline_nak_integral_shared(const double* x, const double* const (&y)[S], std::int64_t n,
                                       double* const (&out)[S], double* work) {
  if (n <= 3) return false;
  const std::int64_t P = n - 1;
  double* blocks[S];
  for (int s = 0; s < S; ++s) blocks[s] = work + s * 4 * P;
  if (!spline_nak_shared<S>(x, y, 1, n, blocks, 1, work + S * 4 * P)) return false;
  for (int s = 0; s < S; ++s) spline_block_integral(x, blocks[s], n, out[s]);
  return true;
}

inline bool spline_nak_integral(const double* x, const double* y, std::int64_t n, double* out, double* work) {
  return spline_nak_integral_shared<1>(x, {y}, n, {out}, work);
}

// The spline with coefficient block `block` over P + 1 knots at x; the end pieces extrapolate.
inline double ppoly_cubic_eval(const double* knots, const double* block, int P, double x) {
  const int i = piece_index(knots, P, x);
  const double d = x - knots[i];
  double acc = 0.0 + block[3 * std::int64_t{P} + i];
  acc = std::fma(d, block[2 * std::int64_t{P} + i], acc);
  acc = std::fma(d * d, block[1 * std::int64_t{P} + i], acc);
  return std::fma((d * d) * d, block[i], acc);
}

// np.interp with its default ends over m >= 1 sorted abscissae: ys_0 below xs_0, ys_{m-1} from
// xs_{m-1} on, else the line through the bracketing points.  A NaN x takes the last interval.
inline double interp_linear(const double* xs, const double* ys, int m, double x) {
  if (x < xs[0]) return ys[0];
  if (x >= xs[m - 1] || m < 2) return ys[m - 1];
  const std::int64_t j = std::clamp<std::int64_t>(std::upper_bound(xs, xs + m, x) - xs - 1, 0, std::int64_t{m} - 2);
  return std::fma(x - xs[j], (ys[j + 1] - ys[j]) / (xs[j + 1] - xs[j]), ys[j]);
}

}  // namespace dzz::pn
