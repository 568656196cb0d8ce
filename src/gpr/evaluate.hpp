#pragma once
// GPRContraction.evaluate: the coefficient tensor (P, E, O) and per-piece variances at one point.
//
// Coordinates, basis, kernel rows and variances run on the calling thread; per group one
// "gpr_contract" launch stores the trend of every group column, then one "gpr_kernel" launch per
// block adds the block's Gaussian-process sums in block order.  Each launch writes each element
// from one index (gidx and loc entries are distinct), so the bits do not depend on the threads;
// a launch too small to repay waking the team runs on the calling thread.
#include <Kokkos_Core.hpp>
#include <cmath>
#include <vector>

#include "gpr/detail/model_data.hpp"
#include "gpr/gpr_contraction.hpp"
#include "module/exec_space.hpp"

namespace dzz::gpr {

inline constexpr const char* contract_label = "gpr_contract";
inline constexpr const char* kernel_label = "gpr_kernel";

// One-thread cost of one term of a column's sum, measured on models of 4 to 16 pieces, E x O of
// 144 and 400, 20 or 30 terms and 100 to 300 training points:
// - "gpr_contract", per (group column, trend term): 0.84-1.39 ns;
inline constexpr double gpr_contract_term_ns = 1.0;
// - "gpr_kernel", per (block column, training point): 0.69-0.84 ns.
inline constexpr double gpr_kernel_term_ns = 1.0;

// Every check, in order (after the binding's enter, which refuses a finalized Kokkos first):
// piece_key entries naming keys, then the coordinate maps, whose absence evaluate reports where it
// first needs them.
inline detail::CoordCheck plan_evaluate(const GPRContraction& g) {
  g.require_piece_keys();
  return detail::check_coords(g);
}

// The per-piece variances at v into var (P values): zeros without a per-piece map.
inline void point_variances(const GPRContraction& g, const double v[3], double* var) {
  const std::size_t P = static_cast<std::size_t>(g.P);
  if (g.piece_key.empty()) {
    std::fill_n(var, P, 0.0);
    return;
  }
  const detail::CoordMap m = detail::coord_map(g);
  std::vector<double> key_var(g.var_keys.size()), row;
  for (std::size_t i = 0; i < g.var_keys.size(); ++i) {
    const auto& key = g.var_keys[i];
    row.resize(static_cast<std::size_t>(key.n));
    key_var[i] = detail::key_variance(detail::key_data(key), m, v, row.data());
  }
  for (std::size_t p = 0; p < P; ++p) var[p] = key_var[static_cast<std::size_t>(g.piece_key[p])] * g.mean_signal_var[p];
}

// Fills coefs (P * EO complex values) and var (P values), allocated by the caller after plan_evaluate.
template <class Space>
void evaluate(const Space& space, const GPRContraction& g, const detail::CoordCheck& coords, double q, double chi1z,
              double chi2z, Cd* coefs, double* var) {
  static_assert(Kokkos::is_execution_space_v<Space>);
  const double v[3] = {std::log(q), chi1z, chi2z};
  const int EO = g.EO;
  std::fill_n(coefs, std::size_t(g.P) * std::size_t(EO), Cd(0.0, 0.0));
  double* out = reinterpret_cast<double*>(coefs);
  const detail::CoordMap m = detail::coord_map(g);
  for (std::size_t i = 0; i < coords.groups_ready; ++i) {
    const auto& grp = g.groups[i];
    const auto blocks = detail::block_data(grp);
    const detail::GroupData gd = detail::group_data(g, grp, blocks);
    std::vector<double> basis(static_cast<std::size_t>(gd.n_terms));
    std::vector<double> krows(blocks.size() * static_cast<std::size_t>(gd.n_train));
    detail::group_row(gd, m, v, basis.data(), krows.data(), gd.n_train);

    const double* w = basis.data();
    const Space trend_space =
        launch_space(space, work_ns(saturated_product(std::int64_t{gd.Pg} * EO, gd.n_terms), gpr_contract_term_ns));
    Kokkos::parallel_for(
        contract_label, Kokkos::RangePolicy<Space>(trend_space, 0, gd.Pg * EO), KOKKOS_LAMBDA(int c) {
          const int s = c / EO, i = c - s * EO;
          double re, im;
          const StripColumn z = strip_column(gd.n_terms, EO, c);
          detail::column_sum(w, gd.T + 2 * z.first, 2 * z.stride, gd.n_terms, re, im);
          double* o = out + 2 * (std::int64_t{gd.gidx[s]} * EO + i);
          o[0] = re;
          o[1] = im;
        });
    // Each launch may run on its own instance (the team or the calling thread): each completes
    // before the next reads what it wrote, and before the group's scratch goes out of scope.
    trend_space.fence();
    for (int u = 0; u < gd.n_blocks; ++u) {
      const detail::BlockData blk = blocks[static_cast<std::size_t>(u)];
      const double* krow = krows.data() + std::int64_t{u} * gd.n_train;
      const Space block_space =
          launch_space(space, work_ns(saturated_product(std::int64_t{blk.k} * EO, gd.n_train), gpr_kernel_term_ns));
      Kokkos::parallel_for(
          kernel_label, Kokkos::RangePolicy<Space>(block_space, 0, blk.k * EO), KOKKOS_LAMBDA(int c) {
            const int j = c / EO, i = c - j * EO;
            double re, im;
            const StripColumn z = strip_column(gd.n_train, EO, c);
            detail::column_sum(krow, blk.A + 2 * z.first, 2 * z.stride, gd.n_train, re, im);
            double* o = out + 2 * (std::int64_t{gd.gidx[blk.loc[j]]} * EO + i);
            o[0] = o[0] + re;
            o[1] = o[1] + im;
          });
      block_space.fence();
    }
  }
  coords.raise_missing();
  point_variances(g, v, var);
}

}  // namespace dzz::gpr
