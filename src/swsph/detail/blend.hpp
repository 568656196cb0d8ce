#pragma once
// One sample of the merger-ringdown blend, (1 - w) h_p + w h_r, as NumPy computes it.
//
// NumPy multiplies a complex by a real by first making the real complex with imaginary part
// 0.0, so each product carries a cross term with +0.0:
//     (a + 0i)(x_r + i x_i) = (a x_r - 0.0 x_i) + i (a x_i + 0.0 x_r).
// The cross terms are evaluated, never folded: they turn an infinite part into NaN in the
// other part and decide the sign of zero results.  Every operation is rounded by itself.
#include <Kokkos_Core.hpp>

namespace dzz::swsph::detail {

struct BlendSample {
  double re, im;
};

KOKKOS_INLINE_FUNCTION BlendSample blend_sample(double w, double xr, double xi, double yr, double yi) {
  const double a = 1.0 - w;
  const double p_re = a * xr - 0.0 * xi;
  const double p_im = a * xi + 0.0 * xr;
  const double q_re = w * yr - 0.0 * yi;
  const double q_im = w * yi + 0.0 * yr;
  return {p_re + q_re, p_im + q_im};
}

}  // namespace dzz::swsph::detail
