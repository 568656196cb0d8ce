#pragma once
// The hybrid synthesis tile: up to 16 consecutive samples of one chunk of one pack row.
//
// Lanes are samples held in fixed-size arrays so the cubics, the power table and the
// rotations vectorise; a short tile is padded with copies of its first sample, whose results
// are not stored.  Each lane runs the per-sample maths of hybrid_sample.hpp: the power table
// entry e + 1 is entry e times z by the same multiplication as the loop in `power`, and a
// negative m takes the entry with its sine negated, which is bitwise the power of
// (cos, -sin).  So a sample's bits depend neither on its tile or chunk nor on the modes
// beside it (max |m| above 16 switches to the loop, which gives the same entries).
#include <cstddef>

#include "evaluator/detail/hybrid_sample.hpp"

namespace dzz::evaluator::hybrid {

inline constexpr int tile_lanes = 16;
inline constexpr int chunk_samples = 1024;
inline constexpr int table_max = 16;

// What the single-row kernel captures.
struct RowArgs {
  PackRow row;
  const int* m = nullptr;
  int K = 0;
  double phase_sign = 0;
  const double* t = nullptr;
  const double* weights = nullptr;  // null without weighting
  double* phi_of_t = nullptr;       // null when the phases are not kept
  double* strain = nullptr;         // (K, W) interleaved complex
  std::ptrdiff_t W = 0;
};

// Segment hints of one chunk: the last time and phase segments found, -1 before the first.
struct Hints {
  int time = -1;
  int phase = -1;
};

inline int max_abs_m(const int* m, int K) {
  int M = 0;
  for (int q = 0; q < K; ++q) {
    const int a = m[q] > 0 ? m[q] : -m[q];
    if (a > M) M = a;
  }
  return M;
}

template <int L>
inline bool all_equal(const int* k) {
  bool same = true;
  for (int l = 1; l < L; ++l) same &= k[l] == k[0];
  return same;
}

// Samples j0 .. j0 + len - 1 (len in 1 .. 16); M = max |m| over the modes.
inline void synthesis_tile(const RowArgs& a, std::ptrdiff_t j0, int len, Hints& h, int M) {
  constexpr int L = tile_lanes;
  const PackRow& row = a.row;
  const std::ptrdiff_t sc = row.stride;

  // Lane l < len is sample j0 + l (len >= 1); the other lanes copy lane 0.
  double x[L] = {};
  int k[L] = {};
  for (int l = 0; l < len; ++l) {
    x[l] = a.t[j0 + l];
    h.time = segment_hinted(row.t_knots, row.n, x[l], h.time);
    k[l] = h.time;
  }
  for (int l = len; l < L; ++l) {
    x[l] = x[0];
    k[l] = k[0];
  }

  double phi[L];
  if (all_equal<L>(k)) {
    const double* c = row.phi_c + k[0];
    const double c0 = c[0], c1 = c[sc], c2 = c[2 * sc], c3 = c[3 * sc], t0 = row.t_knots[k[0]];
    for (int l = 0; l < L; ++l) phi[l] = cubic(c3, c2, c1, c0, powers(x[l] - t0));
  } else {
    for (int l = 0; l < L; ++l) phi[l] = time_map(row, k[l], x[l]);
  }
  if (a.phi_of_t != nullptr)
    for (int l = 0; l < len; ++l) a.phi_of_t[j0 + l] = phi[l];

  int p[L] = {};
  for (int l = 0; l < len; ++l) {
    h.phase = segment_hinted(row.phi_knots, row.n, phi[l], h.phase);
    p[l] = h.phase;
  }
  for (int l = len; l < L; ++l) p[l] = p[0];

  double cs[table_max + 1][L], sn[table_max + 1][L];
  for (int l = 0; l < L; ++l) sin_cos(a.phase_sign * phi[l], sn[1][l], cs[1][l]);
  const bool table = M >= 2 && M <= table_max;
  if (table)
    for (int e = 2; e <= M; ++e)
      for (int l = 0; l < L; ++l) {
        cs[e][l] = cs[e - 1][l];
        sn[e][l] = sn[e - 1][l];
        multiply(cs[e][l], sn[e][l], cs[1][l], sn[1][l]);
      }

  Powers dy[L];
  for (int l = 0; l < L; ++l) dy[l] = powers(phi[l] - row.phi_knots[p[l]]);

  const bool same_phase = all_equal<L>(p);
  for (int q = 0; q < a.K; ++q) {
    double re[L], im[L];
    if (same_phase) {
      const double* c = row.mode_c + 2 * (4 * q * sc + p[0]);
      const std::ptrdiff_t s2 = 2 * sc;
      const double r0 = c[0], r1 = c[s2], r2 = c[2 * s2], r3 = c[3 * s2];
      const double i0 = c[1], i1 = c[s2 + 1], i2 = c[2 * s2 + 1], i3 = c[3 * s2 + 1];
      for (int l = 0; l < L; ++l) {
        re[l] = cubic(r3, r2, r1, r0, dy[l]);
        im[l] = cubic(i3, i2, i1, i0, dy[l]);
      }
    } else {
      for (int l = 0; l < L; ++l) amplitude(row, q, p[l], dy[l], re[l], im[l]);
    }

    const int mq = a.m[q];
    if (mq != 0) {
      const int am = mq > 0 ? mq : -mq;
      if (am == 1 || table) {
        const double* zc = cs[am];
        const double* zs = sn[am];
        if (mq > 0)
          for (int l = 0; l < L; ++l) multiply(re[l], im[l], zc[l], zs[l]);
        else
          for (int l = 0; l < L; ++l) multiply(re[l], im[l], zc[l], -zs[l]);
      } else {
        for (int l = 0; l < L; ++l) {
          double zr, zi;
          power(am, cs[1][l], mq > 0 ? sn[1][l] : -sn[1][l], zr, zi);
          multiply(re[l], im[l], zr, zi);
        }
      }
    }

    if (a.weights != nullptr)
      for (int l = 0; l < L; ++l) weigh(re[l], im[l], a.weights[j0 + (l < len ? l : 0)]);

    double* out = a.strain + 2 * (q * a.W + j0);
    for (int l = 0; l < len; ++l) {
      out[2 * l] = re[l];
      out[2 * l + 1] = im[l];
    }
  }
}

// A chunk of samples [begin, end), at most chunk_samples long and starting at a multiple of it,
// in tiles of 16, hints fresh per chunk.
inline void synthesis_chunk(const RowArgs& a, std::ptrdiff_t begin, std::ptrdiff_t end) {
  const int M = max_abs_m(a.m, a.K);
  Hints h;
  for (std::ptrdiff_t j0 = begin; j0 < end; j0 += tile_lanes) {
    const std::ptrdiff_t rest = end - j0;
    synthesis_tile(a, j0, static_cast<int>(rest < tile_lanes ? rest : tile_lanes), h, M);
  }
}

}  // namespace dzz::evaluator::hybrid
