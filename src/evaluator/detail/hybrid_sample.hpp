#pragma once
// Per-sample maths of the hybrid synthesis, which its tiles run lane by lane.
//
// A pack row holds n knots and n - 1 cubic segments.  Segment k of the time map gives
//     Phi = (((0 + c3) + c2 dx) + c1 dx^2) + c0 dx^3,   dx = t - t_knots[k],
// with cr the coefficient of row r (row 0 multiplies the cube, row 3 is the constant); each
// mode's amplitude is the same cubic in dy = Phi - phi_knots[p], real and imaginary parts
// apart.  The leading 0 + c3 is a real addition: it turns a -0 constant into +0.  The mode is
// then rotated by z^|m|, z = (cos s Phi, +-sin s Phi) from one sincos, the power built by
// |m| - 1 successive complex multiplications by z.  Every operation is rounded by itself in
// the grouping written here (no fma); the tiles tabulate the same powers by the same
// multiplications, so a sample's bits do not depend on the tile that computes it.
#include <cmath>
#include <cstddef>

namespace dzz::evaluator::hybrid {

// One pack row as the kernels read it.  Coefficient (r, k) of the time map is
// phi_c[r * stride + k]; coefficient (q, r, k) of the modes is the interleaved complex
// mode_c[2 * ((4 q + r) * stride + k)], so a row of a ragged pack is its slice of the flat arrays.
struct PackRow {
  const double* t_knots = nullptr;
  const double* phi_knots = nullptr;
  const double* phi_c = nullptr;
  const double* mode_c = nullptr;
  int n = 0;
  std::ptrdiff_t stride = 0;
};

// Largest k in [0, n - 2] with knots[k] <= x; 0 when there is none (NaN included).
inline int segment_search(const double* knots, int n, double x) {
  int lo = 0, hi = n - 2;
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (knots[mid] <= x)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// The same segment found by walking from k (a previous sample's segment); for non-decreasing
// knots both searches agree, and the walk stays in [0, n - 2] whatever the knots hold.
inline int segment_walk(const double* knots, int n, double x, int k) {
  while (k > 0 && x < knots[k]) --k;
  while (k + 1 <= n - 2 && knots[k + 1] <= x) ++k;
  return k;
}

// The walk from a hint, or the binary search when there is none yet (hint < 0).
inline int segment_hinted(const double* knots, int n, double x, int hint) {
  return hint < 0 ? segment_search(knots, n, x) : segment_walk(knots, n, x, hint);
}

struct Powers {
  double d, d2, d3;
};

inline Powers powers(double d) {
  const double d2 = d * d;
  return {d, d2, d * d2};
}

// The power form of a cubic, not Horner.
inline double cubic(double c3, double c2, double c1, double c0, const Powers& x) {
  return (((0.0 + c3) + c2 * x.d) + c1 * x.d2) + c0 * x.d3;
}

// Phi at time x in segment k.
inline double time_map(const PackRow& row, int k, double x) {
  const std::ptrdiff_t s = row.stride;
  const double* c = row.phi_c + k;
  return cubic(c[3 * s], c[2 * s], c[s], c[0], powers(x - row.t_knots[k]));
}

// Mode q's amplitude at phase offset dy in segment p.
inline void amplitude(const PackRow& row, int q, int p, const Powers& dy, double& re, double& im) {
  const std::ptrdiff_t s = 2 * row.stride;
  const double* c = row.mode_c + 2 * (4 * q * row.stride + p);
  re = cubic(c[3 * s], c[2 * s], c[s], c[0], dy);
  im = cubic(c[3 * s + 1], c[2 * s + 1], c[s + 1], c[1], dy);
}

// (re, im) times (zr, zi).
inline void multiply(double& re, double& im, double zr, double zi) {
  const double r = re * zr - im * zi;
  const double i = re * zi + im * zr;
  re = r;
  im = i;
}

// z^am for am >= 1 by am - 1 successive multiplications by z.
inline void power(int am, double zr, double zi, double& pr, double& pi) {
  pr = zr;
  pi = zi;
  for (int e = 1; e < am; ++e) multiply(pr, pi, zr, zi);
}

// 0 + (w + 0i) v: -0 parts become +0, an infinite part turns its partner into NaN.
inline void weigh(double& re, double& im, double w) {
  const double r = ((w * re) - (im * 0.0)) + 0.0;
  const double i = ((re * 0.0) + (w * im)) + 0.0;
  re = r;
  im = i;
}

inline void sin_cos(double a, double& s, double& c) { ::sincos(a, &s, &c); }

}  // namespace dzz::evaluator::hybrid
