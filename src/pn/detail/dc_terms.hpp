#pragma once
// Per-sample maths of dc_grid_batch: the theta-derivative of one PN-weighted mode coefficient.
//
// At one sample, with h = h_j(v(theta); theta) the mode's PN weight, ph its phase factor and V, U
// the values of its primary and blended pieces (their theta-derivatives V'_p, U'_p sit in the
// three slots after each piece):
//   not blended:  c = ph (h V)                      dc_p = ph (V Dh_p + h V'_p)
//   blended:      c = w V + (1 - w) ph (h U)        dc_p = ((1 - w) X'_p + w V'_p) + dw_p (V - X)
// with X = ph (h U), X'_p = ph (U Dh_p + h U'_p) and Dh_p = (dh/dv) dv_p + dh/dtheta_p the total
// derivative of the weight through v(theta) and theta itself.
//
// Every product of two complex numbers is the ordinary one, (ac - bd) + i (ad + bc), written out
// here so that no library routine (GCC's __muldc3 mends infinities) and no contraction (the build
// forbids it) changes a bit; a real factor scales both parts.  The groupings above are the order
// of evaluation, so an oracle that does the same real operations gets the same bits.

namespace dzz::pn {

struct Cx {
  double re, im;
};

inline Cx cx_mul(Cx a, Cx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline Cx cx_add(Cx a, Cx b) { return {a.re + b.re, a.im + b.im}; }
inline Cx cx_sub(Cx a, Cx b) { return {a.re - b.re, a.im - b.im}; }
inline Cx cx_scale(double s, Cx a) { return {s * a.re, s * a.im}; }

// Dh_p: the v-partial scaled by the real dv_p, plus the explicit theta_p-partial.
inline Cx total_partial(Cx dh_dv, double dv, Cx dh_dtheta) { return cx_add(cx_scale(dv, dh_dv), dh_dtheta); }

// ph (V Dh + h V'): the derivative of ph h V, and of the blended part X = ph h U with U for V.
inline Cx weighted_piece_partial(Cx ph, Cx h, Cx Dh, Cx V, Cx dV) {
  return cx_mul(ph, cx_add(cx_mul(V, Dh), cx_mul(h, dV)));
}

// The blended mode's dc_p from X'_p, V'_p, X = ph h U and V; one_minus_w = 1 - w formed once per mode.
inline Cx blended_partial(Cx dX, Cx dV, Cx X, Cx V, double w, double one_minus_w, double dw) {
  return cx_add(cx_add(cx_scale(one_minus_w, dX), cx_scale(w, dV)), cx_scale(dw, cx_sub(V, X)));
}

}  // namespace dzz::pn
