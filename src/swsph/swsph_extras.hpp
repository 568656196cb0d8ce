#pragma once
// swsph_extras: per row of a batch, the rewind rates (B, P) and the padded spheroidal mixing
// tensor (B, nblk, nlmax, nlmax), interpolated from tables on a grid of remnant spins.
//
// "swsph_rates" gives rates[b, p] = (interp(chi_f[b]; wtab[p]) * s_rot) / M_f[b] for a piece
// whose is_mode is set and +0.0 otherwise; "swsph_mixing" gives the leading kvalid[k] square
// of block k from ctab_re and ctab_im and +0.0 everywhere else.  Every value is np.interp's
// own arithmetic in double (the verbatim numpy_interp), rounded to T once, on store.  The
// mixing tensor is written as T pairs (B, nblk, nlmax, 2 nlmax).
#include <Kokkos_Core.hpp>

#include <cstdint>
#include <stdexcept>

#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "module/numpy_interp.hpp"
#include "module/staging.hpp"

namespace dzz::swsph {

inline constexpr const char* extras_rates_label = "swsph_rates";
inline constexpr const char* extras_mixing_label = "swsph_mixing";

inline constexpr const char* ex_chi_grid_slot = "swsph.swsph_extras.chi_grid";
inline constexpr const char* ex_wtab_slot = "swsph.swsph_extras.wtab";
inline constexpr const char* ex_is_mode_slot = "swsph.swsph_extras.is_mode";
inline constexpr const char* ex_ctab_re_slot = "swsph.swsph_extras.ctab_re";
inline constexpr const char* ex_ctab_im_slot = "swsph.swsph_extras.ctab_im";
inline constexpr const char* ex_kvalid_slot = "swsph.swsph_extras.kvalid";
inline constexpr const char* ex_chi_f_slot = "swsph.swsph_extras.chi_f";
inline constexpr const char* ex_M_f_slot = "swsph.swsph_extras.M_f";
inline constexpr const char* ex_rate_slot = "swsph.swsph_extras.rate";
inline constexpr const char* ex_mats_slot = "swsph.swsph_extras.mats";

// One-thread cost, from the _serial twin at B = 4096, G = 60, P = 6 (and 4 blocks of 2 x 2): a rate
// costs 17 ns (one interpolation), a mixing entry 26 ns (two; the padding costs less).
inline constexpr double extras_rate_ns = 17.0;
inline constexpr double extras_mixing_ns = 26.0;

struct ExtrasArgs {
  ArrayArg<double> chi_grid, wtab;
  ArrayArg<int> is_mode;
  ArrayArg<double> ctab_re, ctab_im;
  ArrayArg<int> kvalid;
  ArrayArg<double> chi_f, M_f;
};

struct ExtrasShape {
  std::int32_t G = 0;
  std::int64_t P = 0, nblk = 0, nl = 0, B = 0;
};

// Every host check, in order; returns the extents.
inline ExtrasShape plan_swsph_extras(const ExtrasArgs& a) {
  constexpr const char* grid_message = "chi grid needs >= 2 nodes";
  constexpr const char* match_message = "ctab_re and ctab_im must match";
  constexpr const char* kvalid_message = "kvalid must be (nblk,)";
  constexpr const char* length_message = "chi_f and M_f must have the same length";
  constexpr const char* is_mode_message = "is_mode must be (P,)";
  const std::int64_t G = extent(a.chi_grid, 0);
  if (G <= 1) throw std::invalid_argument(grid_message);
  if (a.wtab.ndim() != 2 || a.wtab.shape[1] != G) throw std::invalid_argument("wtab must be (P, G)");
  const std::int64_t P = a.wtab.shape[0];
  if (a.ctab_re.ndim() != 4 || a.ctab_re.shape[3] != G)
    throw std::invalid_argument("ctab must be (nblk, nlmax, nlmax, G)");
  const std::int64_t nblk = a.ctab_re.shape[0], nl = a.ctab_re.shape[1];
  if (a.ctab_re.shape[2] != nl) throw std::invalid_argument(match_message);
  if (extent(a.ctab_im, 0) != nblk || extent(a.ctab_im, 1) != nl || extent(a.ctab_im, 2) != nl)
    throw std::invalid_argument(match_message);
  if (extent(a.ctab_im, 3) != G) throw std::invalid_argument(match_message);
  if (extent(a.kvalid, 0) != nblk) throw std::invalid_argument(kvalid_message);
  const std::int64_t B = extent(a.chi_f, 0);
  if (extent(a.M_f, 0) != B) throw std::invalid_argument(length_message);
  // The kernels read P switches, G nodes, B spins and masses, whole tables and nblk widths:
  // a first extent alone does not show that an array holds them.
  if (extent(a.is_mode, 0) != P) throw std::invalid_argument(is_mode_message);
  require_count(a.chi_grid, G, grid_message);
  require_count(a.is_mode, P, is_mode_message);
  require_count(a.ctab_im, nblk * nl * nl * G, match_message);
  require_count(a.kvalid, nblk, kvalid_message);
  require_count(a.chi_f, B, length_message);
  require_count(a.M_f, B, length_message);
  // The interpolation indexes the grid with int32.
  require_indexable(G, "chi_grid");
  return {.G = static_cast<std::int32_t>(G), .P = P, .nblk = nblk, .nl = nl, .B = B};
}

// Fills rates (B, P) and mixing, (B, nblk, nlmax, nlmax) complex T seen as T pairs; both are
// allocated by the caller after the plan.
template <class T, class Space>
void swsph_extras(const Space& space, WorkspacePool& pool, const ExtrasShape& s, const ExtrasArgs& a, double s_rot,
                  T* rates, T* mixing) {
  using Index = Kokkos::IndexType<std::int64_t>;
  const std::int64_t G = s.G, P = s.P, nblk = s.nblk, nl = s.nl, B = s.B;
  const auto chi_grid = stage_in(pool, ex_chi_grid_slot, a.chi_grid.data, G);
  const auto wtab = stage_in(pool, ex_wtab_slot, a.wtab.data, P * G);
  const auto is_mode = stage_in(pool, ex_is_mode_slot, a.is_mode.data, P);
  const std::int64_t table = nblk * nl * nl * G;
  const auto ctab_re = stage_in(pool, ex_ctab_re_slot, a.ctab_re.data, table);
  const auto ctab_im = stage_in(pool, ex_ctab_im_slot, a.ctab_im.data, table);
  const auto kvalid = stage_in(pool, ex_kvalid_slot, a.kvalid.data, nblk);
  const auto chi_f = stage_in(pool, ex_chi_f_slot, a.chi_f.data, B);
  const auto M_f = stage_in(pool, ex_M_f_slot, a.M_f.data, B);
  const auto rate_out = stage_out(pool, ex_rate_slot, rates, B, P);
  const auto mats_out = stage_out(pool, ex_mats_slot, mixing, B, nblk, nl, 2 * nl);
  const auto rate = rate_out.view;
  const auto mats = mats_out.view;
  const std::int32_t n = s.G;

  Kokkos::parallel_for(
      extras_rates_label,
      Kokkos::MDRangePolicy<Space, Kokkos::Rank<2>, Index>(
          launch_space(space, work_ns(saturated_product(B, P), extras_rate_ns)), {0, 0}, {B, P}),
      KOKKOS_LAMBDA(std::int64_t b, std::int64_t p) {
        if (is_mode(p) == 0) {
          rate(b, p) = T(0);
          return;
        }
        const double v = numpy_interp<InterpForm::verbatim>(chi_f(b), chi_grid.data, wtab.data + p * n, n);
        double r = v * s_rot;
        r = r / M_f(b);
        rate(b, p) = static_cast<T>(r);
      });
  Kokkos::parallel_for(
      extras_mixing_label,
      Kokkos::MDRangePolicy<Space, Kokkos::Rank<3>, Index>(
          launch_space(space, work_ns(saturated_product(B, nblk * nl * nl), extras_mixing_ns)), {0, 0, 0},
          {B, nblk, nl * nl}),
      KOKKOS_LAMBDA(std::int64_t b, std::int64_t k, std::int64_t q) {
        const std::int64_t r = q / nl, c = q % nl;
        const std::int64_t width = kvalid(k);
        if ((r > c ? r : c) >= width) {
          mats(b, k, r, 2 * c) = T(0);
          mats(b, k, r, 2 * c + 1) = T(0);
          return;
        }
        const std::int64_t at = ((k * nl + r) * nl + c) * n;
        const double x = chi_f(b);
        mats(b, k, r, 2 * c) =
            static_cast<T>(numpy_interp<InterpForm::verbatim>(x, chi_grid.data, ctab_re.data + at, n));
        mats(b, k, r, 2 * c + 1) =
            static_cast<T>(numpy_interp<InterpForm::verbatim>(x, chi_grid.data, ctab_im.data + at, n));
      });
  copy_back(rate_out);
  copy_back(mats_out);
}

}  // namespace dzz::swsph
