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
#include "evaluator/detail/lanes.hpp"

namespace dzz::evaluator {

inline constexpr int grad_lanes = 16;

// Values (B, P, N) and fixed-phase gradients (B, D, P, N) of samples j0 .. j0 + n - 1 of row b.
template <int L, class T>
inline void eval_grad_tile(const EvalConfig<T>& cfg, int b, int e, const T* phi_row, int j0, int n, T* values, T* grads,
                           int N, int mmax) {
  T ph[L], x[L], x2[L];
  const T a = cfg.breaks[e];
  const T h = cfg.breaks[e + 1] - a;
  for (int l = 0; l < L; ++l) {
    ph[l] = phi_row[j0 + (l < n ? l : 0)];
    const T d = ph[l] - a;
    x[l] = (d + d) / h - T(1);
    x2[l] = x[l] + x[l];
  }
  PhaseTable<L, T> table;
  table.build(cfg.phase_sign, ph, mmax);
  const int P = cfg.P, E = cfg.E, O = cfg.O;
  for (int p = 0; p < P; ++p) {
    T fr[L], fi[L], yr[L], yi[L];
    table.factor(cfg.emm[p], fr, fi);
    clenshaw<L>(pair_at(cfg.coefs, ((b * P + p) * E + e) * O), O, x, x2, yr, yi);
    store_product<L>(yr, yi, fr, fi, pair_at(values, (b * P + p) * N + j0), n);
    for (int d = 0; d < cfg.D; ++d) {
      clenshaw<L>(pair_at(cfg.gcoefs, ((b * cfg.D * P + d * P + p) * E + e) * O), O, x, x2, yr, yi);
      store_product<L>(yr, yi, fr, fi, pair_at(grads, ((b * cfg.D + d) * P + p) * N + j0), n);
    }
  }
}

// As eval_grad_tile at phases inverted from fixed times: the gradients carry the motion of
// the phase through the time map of piece `tau_piece`.
template <int L, class T>
inline void eval_time_grad_tile(const EvalConfig<T>& cfg, int b, int tau_piece, int e, const T* phi_row, int j0, int n,
                                T* values, T* grads, int N, int mmax) {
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
  clenshaw_slope<L>(pair_at(cfg.coefs, ((b * P + tau_piece) * E + e) * O), O, x, x2, h, tau, slope);
  T sigma[max_D][L];
  for (int d = 0; d < D; ++d) {
    T g[L];
    clenshaw_real<L>(pair_at(cfg.gcoefs, ((b * D * P + d * P + tau_piece) * E + e) * O), O, x, x2, g);
    for (int l = 0; l < L; ++l) sigma[d][l] = (-g[l]) / slope[l];
  }

  PhaseTable<L, T> table;
  table.build(cfg.phase_sign, ph, mmax);
  for (int p = 0; p < P; ++p) {
    const int m = cfg.emm[p];
    T fr[L], fi[L];
    table.factor(m, fr, fi);
    const T mu = m == 0 ? T(0) : static_cast<T>(m) * cfg.phase_sign;
    const T* c = pair_at(cfg.coefs, ((b * P + p) * E + e) * O);
    T cr[L], ci[L], cpr[L], cpi[L];
    clenshaw_slope<L>(c, O, x, x2, h, cr, cpr);
    clenshaw_slope<L>(c + 1, O, x, x2, h, ci, cpi);
    store_product<L>(cr, ci, fr, fi, pair_at(values, (b * P + p) * N + j0), n);
    T kr[L], ki[L];
    for (int l = 0; l < L; ++l) {
      kr[l] = cpr[l] - mu * ci[l];
      ki[l] = cpi[l] + mu * cr[l];
    }
    for (int d = 0; d < D; ++d) {
      T gr[L], gi[L];
      clenshaw<L>(pair_at(cfg.gcoefs, ((b * D * P + d * P + p) * E + e) * O), O, x, x2, gr, gi);
      for (int l = 0; l < L; ++l) {
        gr[l] = gr[l] + sigma[d][l] * kr[l];
        gi[l] = gi[l] + sigma[d][l] * ki[l];
      }
      store_product<L>(gr, gi, fr, fi, pair_at(grads, ((b * D + d) * P + p) * N + j0), n);
    }
  }
}

}  // namespace dzz::evaluator
