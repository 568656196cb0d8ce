#pragma once
// swsh_weights: -2Y_{l_k m_k}(inclination_b, azimuth_b) for a batch of B directions and K modes.
//
// The host builds the modes' term table; "swsh_weights" then evaluates each (b, k) on its own
// from the table: the half-angle cosine and sine, the mode's terms, and e^{i m phi} by one
// sincos.  The kernel index is a 32-bit int over B*K, so the plan refuses B*K >= 2**31, and
// K >= 2**28 (the table's int32 offsets count up to 7 terms per mode), before the table exists.
#include <Kokkos_Core.hpp>

#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>

#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "module/staging.hpp"
#include "swsph/detail/swsh_terms.hpp"

namespace dzz::swsph {

inline constexpr const char* swsh_label = "swsh_weights";

inline constexpr const char* swsh_coef_slot = "swsph.swsh_weights.coef";
inline constexpr const char* swsh_cos_power_slot = "swsph.swsh_weights.cos_power";
inline constexpr const char* swsh_sin_power_slot = "swsph.swsh_weights.sin_power";
inline constexpr const char* swsh_offset_slot = "swsph.swsh_weights.offset";
inline constexpr const char* swsh_emm_slot = "swsph.swsh_weights.emm";
inline constexpr const char* swsh_inclination_slot = "swsph.swsh_weights.inclination";
inline constexpr const char* swsh_azimuth_slot = "swsph.swsh_weights.azimuth";
inline constexpr const char* swsh_out_slot = "swsph.swsh_weights.out";

inline constexpr std::int64_t swsh_mode_limit = std::int64_t{1} << 28;

// One-thread cost of a (direction, mode) item, from the _serial twin with the chain's 12 modes at
// B = 16 to 256: 45-54 ns (a cos, a sin, a sincos and the mode's few terms).
inline constexpr double swsh_weight_ns = 45.0;

struct SwshShape {
  std::int64_t B = 0, K = 0;
};

// The shape checks and the index range, in order; returns (B, K).  The modes themselves are
// checked by build_swsh_term_table.
inline SwshShape plan_swsh_weights(const ArrayArg<int>& ells, const ArrayArg<int>& emms,
                                   const ArrayArg<double>& inclination, const ArrayArg<double>& azimuth) {
  if (ells.ndim() != 1 || emms.ndim() != 1 || ells.shape[0] != emms.shape[0])
    throw std::invalid_argument("ells and emms must be (K,) of equal length");
  if (inclination.ndim() != 1 || azimuth.ndim() != 1 || inclination.shape[0] != azimuth.shape[0])
    throw std::invalid_argument(
        "inclination and azimuth must be (B,) of equal length; broadcast a shared angle on the caller's side");
  const std::int64_t K = ells.shape[0], B = inclination.shape[0];
  if (K >= swsh_mode_limit || (K > 0 && B > (index_limit - 1) / K))
    throw std::invalid_argument("swsh_weights: B*K exceeds the 32-bit index range");
  return {.B = B, .K = K};
}

// Fills out (B, K), allocated by the caller after the plan, from the table of the K modes.
template <class Space>
void swsh_weights(const Space& space, WorkspacePool& pool, const SwshShape& s, const SwshTermTable& table,
                  const double* inclination, const double* azimuth, std::complex<double>* out) {
  const std::int64_t T = static_cast<std::int64_t>(table.coef.size());
  const auto coef = stage_in(pool, swsh_coef_slot, table.coef.data(), T);
  const auto cos_power = stage_in(pool, swsh_cos_power_slot, table.cos_power.data(), T);
  const auto sin_power = stage_in(pool, swsh_sin_power_slot, table.sin_power.data(), T);
  const auto offset = stage_in(pool, swsh_offset_slot, table.offset.data(), s.K + 1);
  const auto emm = stage_in(pool, swsh_emm_slot, table.emm.data(), s.K);
  const auto incl = stage_in(pool, swsh_inclination_slot, inclination, s.B);
  const auto azim = stage_in(pool, swsh_azimuth_slot, azimuth, s.B);
  const auto staged = stage_out(pool, swsh_out_slot, out, s.B, s.K);
  const auto res = staged.view;
  const int K = static_cast<int>(s.K);

  Kokkos::parallel_for(
      swsh_label,
      Kokkos::RangePolicy<Space, Kokkos::IndexType<int>>(launch_space(space, work_ns(s.B * s.K, swsh_weight_ns)), 0,
                                                         static_cast<int>(s.B * s.K)),
      KOKKOS_LAMBDA(int i) {
        const int b = i / K, k = i % K;
        const double x = 0.5 * incl(b);
        const double c = std::cos(x);
        const double s = std::sin(x);
        const double acc =
            detail::swsh_polar(coef.data, cos_power.data, sin_power.data, offset(k), offset(k + 1), c, s);
        double sn, cs;
        ::sincos(static_cast<double>(emm(k)) * azim(b), &sn, &cs);
        res(b, k) = std::complex<double>(acc * cs, acc * sn);
      });
  copy_back(staged);
}

}  // namespace dzz::swsph
