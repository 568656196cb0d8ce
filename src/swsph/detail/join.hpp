#pragma once
// One sample of the differentiated inspiral/merger-ringdown join, per real component.
//
// On the window the waveform becomes H = (1 - w) h + w h_MR(t + tau_end(theta)), so along a
// parameter channel
//     dH = (dtau_end * dh_MR/dt + dh_MR) w + (1 - w) dh + dw (h_MR - h):
// the clock term of the peak alignment, the blended gradients, and the ramp-gradient term,
// in that bracketing.  Products of a real and a complex number act on each part alone, and
// every operation is rounded by itself.
#include <Kokkos_Core.hpp>

namespace dzz::swsph::detail {

// ((t a + e) w + u g) + v d
KOKKOS_INLINE_FUNCTION double join_gradient(double t, double a, double e, double w, double u, double g, double v,
                                            double d) {
  const double clock = t * a;
  const double mr = clock + e;
  const double blended = mr * w + u * g;
  return blended + v * d;
}

// u h0 + w hm
KOKKOS_INLINE_FUNCTION double join_value(double u, double h0, double w, double hm) { return u * h0 + w * hm; }

}  // namespace dzz::swsph::detail
