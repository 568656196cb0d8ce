#pragma once
// Sixteen-sample tiles of the gradient kernels.
//
// At phase phi a piece is V = C(x) F with F = exp(i m phase_sign phi); along parameter
// direction d its coefficients G_d give dV/dtheta_d = G_d(x) F at a fixed phase.  At a fixed
// time the phase moves too: tau_b(phi) = t gives
//     sigma_d = dphi/dtheta_d = -(dtau/dtheta_d) / tau'(phi),
//     dV/dtheta_d = (G_d + sigma_d (C' + i m phase_sign C)) F,
// where C' = dC/dphi comes from the derivative recurrence run beside Clenshaw's.
#include "evaluator/detail/config.hpp"
#include "evaluator/detail/eval_tile.hpp"

namespace dzz::evaluator {

inline constexpr int grad_lanes = 16;

// Powers z^k, z = exp(i phase_sign phi), of every lane: one sincos per lane per tile.
template <class T>
struct PhaseTable {
  static constexpr int L = grad_lanes;
  T c[power_table_max + 1][L], s[power_table_max + 1][L];
  int top = 0;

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
template <class T>
inline void series16(const T* c, int O, const T* x, const T* x2, T* yr, T* yi) {
  constexpr int L = grad_lanes;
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
template <class T>
inline void series_slope16(const T* c, int O, const T* x, const T* x2, T h, T* y, T* yp) {
  constexpr int L = grad_lanes;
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
template <class T>
inline void series_real16(const T* c, int O, const T* x, const T* x2, T* y) {
  constexpr int L = grad_lanes;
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

template <class T>
inline void store_product16(const T* ar, const T* ai, const T* fr, const T* fi, T* out, int n) {
  for (int l = 0; l < n; ++l) {
    out[2 * l] = ar[l] * fr[l] - ai[l] * fi[l];
    out[2 * l + 1] = ar[l] * fi[l] + ai[l] * fr[l];
  }
}

// Values (B, P, N) and fixed-phase gradients (B, D, P, N) of samples j0 .. j0 + n - 1 of row b.
template <class T>
inline void eval_grad_tile(const EvalConfig<T>& cfg, int b, int e, const T* phi_row, int j0, int n, T* values,
                           T* grads, int N, int mmax) {
  constexpr int L = grad_lanes;
  T ph[L], x[L], x2[L];
  const T a = cfg.breaks[e];
  const T h = cfg.breaks[e + 1] - a;
  for (int l = 0; l < L; ++l) {
    ph[l] = phi_row[j0 + (l < n ? l : 0)];
    const T d = ph[l] - a;
    x[l] = (d + d) / h - T(1);
    x2[l] = x[l] + x[l];
  }
  PhaseTable<T> table;
  table.build(cfg.phase_sign, ph, mmax);
  const int P = cfg.P, E = cfg.E, O = cfg.O;
  for (int p = 0; p < P; ++p) {
    T fr[L], fi[L], yr[L], yi[L];
    table.factor(cfg.emm[p], fr, fi);
    series16(pair_at(cfg.coefs, ((b * P + p) * E + e) * O), O, x, x2, yr, yi);
    store_product16(yr, yi, fr, fi, pair_at(values, (b * P + p) * N + j0), n);
    for (int d = 0; d < cfg.D; ++d) {
      series16(pair_at(cfg.gcoefs, ((b * cfg.D * P + d * P + p) * E + e) * O), O, x, x2, yr, yi);
      store_product16(yr, yi, fr, fi, pair_at(grads, ((b * cfg.D + d) * P + p) * N + j0), n);
    }
  }
}

// As eval_grad_tile at phases inverted from fixed times: the gradients carry the motion of
// the phase through the time map of piece `tau_piece`.
template <class T>
inline void eval_time_grad_tile(const EvalConfig<T>& cfg, int b, int tau_piece, int e, const T* phi_row, int j0,
                                int n, T* values, T* grads, int N, int mmax) {
  constexpr int L = grad_lanes;
  const int P = cfg.P, E = cfg.E, O = cfg.O, D = cfg.D;
  T ph[L], x[L], x2[L];
  const T a = cfg.breaks[e];
  const T h = (cfg.breaks[e + 1] - a) * T(0.5);
  for (int l = 0; l < L; ++l) {
    ph[l] = phi_row[j0 + (l < n ? l : 0)];
    x[l] = (ph[l] - a) / h - T(1);
    x2[l] = x[l] + x[l];
  }

  T slope[L], tau[L];
  series_slope16(pair_at(cfg.coefs, ((b * P + tau_piece) * E + e) * O), O, x, x2, h, tau, slope);
  T sigma[max_directions][L];
  for (int d = 0; d < D; ++d) {
    T g[L];
    series_real16(pair_at(cfg.gcoefs, ((b * D * P + d * P + tau_piece) * E + e) * O), O, x, x2, g);
    for (int l = 0; l < L; ++l) sigma[d][l] = (-g[l]) / slope[l];
  }

  PhaseTable<T> table;
  table.build(cfg.phase_sign, ph, mmax);
  for (int p = 0; p < P; ++p) {
    const int m = cfg.emm[p];
    T fr[L], fi[L];
    table.factor(m, fr, fi);
    const T mu = m == 0 ? T(0) : static_cast<T>(m) * cfg.phase_sign;
    const T* c = pair_at(cfg.coefs, ((b * P + p) * E + e) * O);
    T cr[L], ci[L], cpr[L], cpi[L];
    series_slope16(c, O, x, x2, h, cr, cpr);
    series_slope16(c + 1, O, x, x2, h, ci, cpi);
    store_product16(cr, ci, fr, fi, pair_at(values, (b * P + p) * N + j0), n);
    T kr[L], ki[L];
    for (int l = 0; l < L; ++l) {
      kr[l] = cpr[l] - mu * ci[l];
      ki[l] = cpi[l] + mu * cr[l];
    }
    for (int d = 0; d < D; ++d) {
      T gr[L], gi[L];
      series16(pair_at(cfg.gcoefs, ((b * D * P + d * P + p) * E + e) * O), O, x, x2, gr, gi);
      for (int l = 0; l < L; ++l) {
        gr[l] = gr[l] + sigma[d][l] * kr[l];
        gi[l] = gi[l] + sigma[d][l] * ki[l];
      }
      store_product16(gr, gi, fr, fi, pair_at(grads, ((b * D + d) * P + p) * N + j0), n);
    }
  }
}

}  // namespace dzz::evaluator
