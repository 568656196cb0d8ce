#pragma once
// One sample of the IMR assembly: masks, the inspiral/merger-ringdown blend and the
// reflection mode sum.
//
// A sample at time t of row b is live when t >= tau0 - tol, t <= mr_hi + tol and not
// t < t_start - tol (a NaN time is dead); a dead sample is (+0, +0).  Before the tail sample i0
// the modes are the inspiral's.  From i0 on, with tt = min(mr_hi, max(tau0, t)) and
// x = (tt - b0) / (min(blend1, tau_end) - b0) clamped to [0, 1] (NaN stays NaN), the ramp is
// w = (1 - cos(pi x)) * 0.5 and each mode is w*h_mr + (1 - w)*h_insp per component, the
// inspiral replaced by 0 once tt lies past tau_end.  The sum S over the modes l, in order from
// 0 + 0i, adds conj(h_l)*wm_l + h_l*wp_l as two textbook complex products, and the sample is
// (re S, -im S).  Every operation is rounded by itself in this order; the float variant does
// all of it in float with cosf, so no step depends on how samples are grouped.
#include <algorithm>
#include <cmath>

namespace dzz::evaluator {

// The call's scalars in the working precision (the float variant rounds each on entry).
template <class T>
struct AssembleScalars {
  T tol = T(0), mr_hi = T(0), b0 = T(0), blend1 = T(0), pi = T(0);
};

template <class T>
AssembleScalars<T> assemble_scalars(double mr_hi, double b0, double blend1) {
  return {.tol = static_cast<T>(1e-9),
          .mr_hi = static_cast<T>(mr_hi),
          .b0 = static_cast<T>(b0),
          .blend1 = static_cast<T>(blend1),
          .pi = static_cast<T>(3.14159265358979323846)};
}

template <class T>
inline bool sample_live(const AssembleScalars<T>& s, T t, T tau0, T t_start) {
  return (t >= tau0 - s.tol) & (t <= s.mr_hi + s.tol) & !(t < t_start - s.tol);
}

// The clamped time of a tail sample: min(mr_hi, max(tau0, t)), first argument kept on ties.
template <class T>
inline T tail_time(const AssembleScalars<T>& s, T t, T tau0) {
  return std::min(s.mr_hi, std::max(tau0, t));
}

// The weight w of the merger-ringdown at clamped time tt.
template <class T>
inline T blend_ramp(const AssembleScalars<T>& s, T tt, T tau_end) {
  T x = (tt - s.b0) / (std::min(s.blend1, tau_end) - s.b0);
  if (x < T(0)) {
    x = T(0);
  } else if (x > T(1)) {
    x = T(1);
  }
  return (T(1) - std::cos(s.pi * x)) * T(0.5);
}

// Accumulates conj(h)*wm + h*wp into (sr, si); wp and wm are (re, im) pairs.
template <class T>
inline void add_reflection(T& sr, T& si, T hr, T hi, const T* wp, const T* wm) {
  const T nhi = -hi;
  sr += (hr * wm[0] - nhi * wm[1]) + (hr * wp[0] - hi * wp[1]);
  si += (hr * wm[1] + nhi * wm[0]) + (hr * wp[1] + hi * wp[0]);
}

}  // namespace dzz::evaluator
