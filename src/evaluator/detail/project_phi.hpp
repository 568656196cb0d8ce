#pragma once
// One work item of the phase projection: row r = b*K + k of the samples, element e.
//
// Node c of element e lies between grid points j = i0[e*C + c] and j + 1 with weight t of the
// right one: v[c] = t*y[r, j + 1] + (1 - t)*y[r, j], per component, the two products rounded
// by themselves and then added (not left + t*(right - left)).  Coefficient o is the sum over
// c = 0 .. C - 1, in that order, of the rounded products p2s[o, c]*v[c], started from +0.0.
// The outputs are computed in blocks of `lanes` coefficients at a time so the products of one
// c vectorise across o; each coefficient still sees its own products in increasing c, so the
// block width never changes a bit.
#include <cstdint>

namespace dzz::evaluator {

// Nodes per element an item can hold: its node values live in two fixed arrays on its stack.
inline constexpr int max_collocation = 64;

struct ProjectStencil {
  const double* y = nullptr;         // (B*K, N) complex, interleaved
  const std::int64_t* i0 = nullptr;  // (E*C,)
  const double* w = nullptr;         // (E*C,)
  const double* p2s = nullptr;       // (O, C)
  double* out = nullptr;             // (B*K*E, O) complex, interleaved
  std::int64_t N = 0;
  std::int64_t E = 0;
  int C = 0, O = 0;
};

// Interpolated node values of element e of row r.
inline void project_nodes(const ProjectStencil& s, std::int64_t r, std::int64_t e, double* vr, double* vi) {
  const double* row = s.y + 2 * r * s.N;
  const std::int64_t first = e * s.C;
  for (int c = 0; c < s.C; ++c) {
    const std::int64_t j = s.i0[first + c];
    const double t = s.w[first + c];
    const double u = 1.0 - t;
    const double* left = row + 2 * j;
    vr[c] = t * left[2] + u * left[0];
    vi[c] = t * left[3] + u * left[1];
  }
}

// Coefficients o0 .. o0 + n - 1 (n <= lanes) of one item, written as pairs at out.
template <int lanes>
inline void project_coefficients(const ProjectStencil& s, int o0, int n, const double* vr, const double* vi,
                                 double* out) {
  double re[lanes], im[lanes];
  for (int l = 0; l < lanes; ++l) re[l] = im[l] = 0.0;
  const double* p = s.p2s + static_cast<std::int64_t>(o0) * s.C;
  for (int c = 0; c < s.C; ++c)
    for (int l = 0; l < lanes; ++l) {
      // Rows past n repeat row 0: their sums are computed and never stored.
      const double a = p[(l < n ? l : 0) * static_cast<std::int64_t>(s.C) + c];
      re[l] += a * vr[c];
      im[l] += a * vi[c];
    }
  for (int l = 0; l < n; ++l) {
    out[2 * l] = re[l];
    out[2 * l + 1] = im[l];
  }
}

// Work item a = (b*K + k)*E + e: its O coefficients at pair a*O of the result.
inline void project_item(const ProjectStencil& s, std::int64_t a) {
  constexpr int lanes = 8;
  const std::int64_t r = a / s.E, e = a % s.E;
  double vr[max_collocation], vi[max_collocation];
  project_nodes(s, r, e, vr, vi);
  double* out = s.out + 2 * a * s.O;
  for (int o0 = 0; o0 < s.O; o0 += lanes) {
    const int n = s.O - o0 < lanes ? s.O - o0 : lanes;
    project_coefficients<lanes>(s, o0, n, vr, vi, out + 2 * std::int64_t{o0});
  }
}

}  // namespace dzz::evaluator
