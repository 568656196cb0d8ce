#pragma once
// Per-lane building blocks of the evaluation tiles: lanes are independent samples held in
// fixed-size arrays so the loops vectorise; every operation is rounded by itself, so the lane
// count never changes a bit.
#include "evaluator/detail/config.hpp"

namespace dzz::evaluator {

inline constexpr int power_table_max = 16;

// Powers z^k, z = exp(i phase_sign phi), of every lane: one sincos per lane per tile.
template <int L, class T>
struct PhaseTable {
  T c[power_table_max + 1][L], s[power_table_max + 1][L];
  int top = 0;

  // Tabulates the powers up to min(mmax, 16); nothing when mmax is 0.
  void build(T phase_sign, const T* ph, int mmax) {
    if (mmax == 0) return;
    for (int l = 0; l < L; ++l) sin_cos(phase_sign * ph[l], c[1][l], s[1][l]);
    top = mmax < power_table_max ? mmax : power_table_max;
    for (int k = 2; k <= top; ++k)
      for (int l = 0; l < L; ++l) {
        c[k][l] = c[k - 1][l] * c[1][l] - s[k - 1][l] * s[1][l];
        s[k][l] = c[k - 1][l] * s[1][l] + s[k - 1][l] * c[1][l];
      }
  }

  // exp(i m phase_sign phi) of every lane.
  void factor(int m, T* fr, T* fi) const {
    if (m == 0) {
      for (int l = 0; l < L; ++l) {
        fr[l] = T(1);
        fi[l] = T(0);
      }
      return;
    }
    const int am = m > 0 ? m : -m;
    const T sigma = m > 0 ? T(1) : T(-1);
    if (am <= power_table_max) {
      for (int l = 0; l < L; ++l) {
        fr[l] = c[am][l];
        fi[l] = sigma * s[am][l];
      }
      return;
    }
    for (int l = 0; l < L; ++l) {
      const T c1 = c[1][l], s1 = sigma * s[1][l];
      T r = c1, im = s1;
      for (int k = 1; k < am; ++k) {
        const T nr = r * c1 - im * s1;
        const T ni = r * s1 + im * c1;
        r = nr;
        im = ni;
      }
      fr[l] = r;
      fi[l] = im;
    }
  }
};

// Clenshaw over the interleaved complex coefficients c (real and imaginary apart).
template <int L, class T>
inline void clenshaw(const T* c, int O, const T* x, const T* x2, T* yr, T* yi) {
  T b1r[L] = {}, b1i[L] = {}, b2r[L] = {}, b2i[L] = {};
  for (int k = O - 1; k >= 1; --k) {
    const T cr = c[2 * k], ci = c[2 * k + 1];
    for (int l = 0; l < L; ++l) {
      const T nr = ((b1r[l] * x2[l]) + cr) - b2r[l];
      const T ni = ((b1i[l] * x2[l]) + ci) - b2i[l];
      b2r[l] = b1r[l];
      b2i[l] = b1i[l];
      b1r[l] = nr;
      b1i[l] = ni;
    }
  }
  for (int l = 0; l < L; ++l) {
    yr[l] = ((x[l] * b1r[l]) + c[0]) - b2r[l];
    yi[l] = ((x[l] * b1i[l]) + c[1]) - b2i[l];
  }
}

// The series and its derivative along phi (h the element's half width) of one component.
template <int L, class T>
inline void clenshaw_slope(const T* c, int O, const T* x, const T* x2, T h, T* y, T* yp) {
  T b1[L] = {}, b2[L] = {}, d1[L] = {}, d2[L] = {};
  for (int k = O - 1; k >= 1; --k) {
    const T ck = c[2 * k];
    for (int l = 0; l < L; ++l) {
      const T nd = ((b1[l] + b1[l]) + (x2[l] * d1[l])) - d2[l];
      const T nb = ((b1[l] * x2[l]) + ck) - b2[l];
      d2[l] = d1[l];
      d1[l] = nd;
      b2[l] = b1[l];
      b1[l] = nb;
    }
  }
  for (int l = 0; l < L; ++l) {
    y[l] = ((x[l] * b1[l]) + c[0]) - b2[l];
    yp[l] = (((x[l] * d1[l]) + b1[l]) - d2[l]) / h;
  }
}

// Real part only: Clenshaw over the real parts of c.
template <int L, class T>
inline void clenshaw_real(const T* c, int O, const T* x, const T* x2, T* y) {
  T b1[L] = {}, b2[L] = {};
  for (int k = O - 1; k >= 1; --k) {
    const T ck = c[2 * k];
    for (int l = 0; l < L; ++l) {
      const T nb = ((b1[l] * x2[l]) + ck) - b2[l];
      b2[l] = b1[l];
      b1[l] = nb;
    }
  }
  for (int l = 0; l < L; ++l) y[l] = ((x[l] * b1[l]) + c[0]) - b2[l];
}

// out[l] = a[l] F[l] for the first n lanes (n <= L), interleaved.
template <int L, class T>
inline void store_product(const T* ar, const T* ai, const T* fr, const T* fi, T* out, int n) {
  const int lanes = n < L ? n : L;
  for (int l = 0; l < lanes; ++l) {
    out[2 * l] = ar[l] * fr[l] - ai[l] * fi[l];
    out[2 * l + 1] = ar[l] * fi[l] + ai[l] * fr[l];
  }
}

}  // namespace dzz::evaluator
