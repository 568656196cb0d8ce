// Harmonic and merger-ringdown kernels, per twin.
#include "module/frame.hpp"

#include "swsph/imr_join_grad.hpp"
#include "swsph/mr_blend.hpp"
#include "swsph/mr_segment_grad.hpp"
#include "swsph/swsh_weights.hpp"
#include "swsph/swsph_extras.hpp"

namespace dzz {
namespace {

// Each binding enters first: its twin's space refuses a finalized Kokkos before any argument is
// looked at.

template <class Twin, class T>
py::tuple swsph_extras(const carray<double>& chi_grid, const carray<double>& wtab, const int32_array& is_mode,
                       const carray<double>& ctab_re, const carray<double>& ctab_im, const int32_array& kvalid,
                       const carray<double>& chi_f, const carray<double>& M_f, double s_rot) {
  // The returned space and pool are what the planning and kernel calls below run on and take their
  // workspace from.
  const auto at = enter<Twin>();
  const swsph::ExtrasArgs args{.chi_grid = arg(chi_grid),
                               .wtab = arg(wtab),
                               .is_mode = arg(is_mode, "is_mode"),
                               .ctab_re = arg(ctab_re),
                               .ctab_im = arg(ctab_im),
                               .kvalid = arg(kvalid, "kvalid"),
                               .chi_f = arg(chi_f),
                               .M_f = arg(M_f)};
  // Every shape check runs here, before either output array is allocated, so an input that does
  // not fit throws before any result memory exists. The checks cover at least 2 grid nodes, wtab
  // as (P, G), ctab_re and ctab_im as (nblk, nl, nl, G), kvalid of length nblk, chi_f and M_f of
  // equal length B, is_mode of length P, and a G that int32 can index.
  const auto shape = swsph::plan_swsph_extras(args);
  // With T = float the kernel still computes each rate in double and rounds it to float only on
  // store, so the two precisions share every step except the last.
  py::array_t<T> rates({shape.B, shape.P});
  // std::complex<T> is stored as two adjacent T values, so the reinterpret_cast below turns this
  // (B, nblk, nl, nl) array into the kernel's (B, nblk, nl, 2 nl) view of T values. For example,
  // nl = 2 gives 4 T values per row, alternating real and imaginary parts.
  py::array_t<std::complex<T>> mixing({shape.B, shape.nblk, shape.nl, shape.nl});
  swsph::swsph_extras<T>(at.space, at.pool, shape, args, s_rot, rates.mutable_data(),
                         reinterpret_cast<T*>(mixing.mutable_data()));
  return py::make_tuple(rates, mixing);
}

// Returns nothing: the join is written into the caller's own h and dh arrays.
template <class Twin>
void imr_join_grad(const inplace_c64& h, const inplace_c64& dh, const carray<cplx64>& h_mr, const carray<cplx64>& dh_mr,
                   const carray<cplx64>& dh_mr_dt, const carray<double>& ramp, const carray<double>& ramp_gradient,
                   const carray<double>& peak_time_gradient, std::int64_t window_start) {
  const auto at = enter<Twin>();
  // The writeable flags of h and dh travel in args next to their views, so plan_imr_join_grad
  // receives them before anything is written.
  const swsph::JoinArgs args{.h = arg(h, "h"),
                             .dh = arg(dh, "dh"),
                             .h_writeable = h.array->writeable(),
                             .dh_writeable = dh.array->writeable(),
                             .h_mr = arg(h_mr),
                             .dh_mr = arg(dh_mr),
                             .dh_mr_dt = arg(dh_mr_dt),
                             .ramp = arg(ramp),
                             .ramp_gradient = arg(ramp_gradient),
                             .peak_time_gradient = arg(peak_time_gradient),
                             .window_start = window_start};
  const auto shape = swsph::plan_imr_join_grad(args);
  // Copying a pybind11 array handle shares its buffer, so writes through mutable_data() land in
  // the caller's h and dh. pybind11's mutable_data() throws on an array that is not writeable.
  auto h_out = *h.array, dh_out = *dh.array;
  swsph::imr_join_grad(at.space, at.pool, shape, args, h_out.mutable_data(), dh_out.mutable_data());
}

template <class Twin>
py::tuple mr_segment_grad(const carray<double>& ring_breaks, const carray<cplx64>& ring_coefficients,
                          const carray<cplx64>& ring_coefficient_gradients, const carray<double>& plunge_breaks,
                          const carray<cplx64>& plunge_coefficients, const carray<cplx64>& plunge_coefficient_gradients,
                          const carray<double>& rewind_rate, const carray<double>& rewind_rate_gradient,
                          const int32_array& mixing_blocks, const carray<cplx64>& mixing_matrices,
                          const carray<cplx64>& mixing_matrix_chi_slopes, const carray<double>& remnant_spin_gradient,
                          const carray<double>& t, double t_split, double t_blend_end, bool want_time_derivative) {
  // The time grid t and the two split times are the only inputs that set which samples go to the
  // plunge and which to the ringdown; everything else is per-row tables.
  const auto at = enter<Twin>();
  const swsph::SegmentArgs args{.ring_breaks = arg(ring_breaks),
                                .ring_coefficients = arg(ring_coefficients),
                                .ring_coefficient_gradients = arg(ring_coefficient_gradients),
                                .plunge_breaks = arg(plunge_breaks),
                                .plunge_coefficients = arg(plunge_coefficients),
                                .plunge_coefficient_gradients = arg(plunge_coefficient_gradients),
                                .rewind_rate = arg(rewind_rate),
                                .rewind_rate_gradient = arg(rewind_rate_gradient),
                                .mixing_blocks = arg(mixing_blocks, "mixing_blocks"),
                                .mixing_matrices = arg(mixing_matrices),
                                .mixing_matrix_chi_slopes = arg(mixing_matrix_chi_slopes),
                                .remnant_spin_gradient = arg(remnant_spin_gradient),
                                .t = arg(t)};
  const auto shape = swsph::plan_mr_segment_grad(args);
  // h, dh and dhdt all take their (B, P, N) extents from the plan, so they match the batch, piece
  // and time counts that the kernel indexes.
  py::array_t<cplx64> h({shape.B, shape.P, shape.N});
  // The axis of length 3 holds one gradient per theta channel, matching dh (B, 3, P, N) as the
  // binding's docstring describes it.
  py::array_t<cplx64> dh({shape.B, std::int64_t{3}, shape.P, shape.N});
  // Without the time derivative the kernel gets a (1, 1, 1) array that it never touches.
  py::array_t<cplx64> dhdt =
      want_time_derivative ? py::array_t<cplx64>({shape.B, shape.P, shape.N}) : py::array_t<cplx64>({1, 1, 1});
  // dhdt.mutable_data() is passed either way, because the kernel's signature always takes a
  // pointer; want_time_derivative tells it whether to write there.
  swsph::mr_segment_grad(at.space, at.pool, shape, args, t_split, t_blend_end, want_time_derivative, h.mutable_data(),
                         dh.mutable_data(), dhdt.mutable_data());
  // Returning None keeps the untouched (1, 1, 1) placeholder from reaching Python.
  if (!want_time_derivative) return py::make_tuple(h, dh, py::none());
  return py::make_tuple(h, dh, dhdt);
}

// C is cplx64 or cplx32 (see the registrations below). R is its component type, so the inputs
// reach the kernel as interleaved (real, imag) R pairs.
template <class Twin, class C>
py::array_t<cplx64> mr_blend(const carray<C>& h_p, const carray<C>& h_r, const carray<double>& w) {
  using R = typename C::value_type;
  const auto at = enter<Twin>();
  // The plan receives h_p, h_r and w as views only; the raw pointers handed to the kernel
  // afterwards are trusted to have the extents the plan accepted.
  const auto shape = swsph::plan_mr_blend(arg(h_p), arg(h_r), arg(w));
  // The output is complex128 for both input precisions, so the kernel writes double pairs even
  // when R is float.
  py::array_t<cplx64> out({shape.B, shape.P, shape.N});
  swsph::mr_blend(at.space, at.pool, shape, reinterpret_cast<const R*>(h_p.data()),
                  reinterpret_cast<const R*>(h_r.data()), w.data(), reinterpret_cast<double*>(out.mutable_data()));
  return out;
}

template <class Twin>
py::array_t<cplx64> swsh_weights(const int32_array& ells, const int32_array& emms, const carray<double>& inclination,
                                 const carray<double>& azimuth) {
  const auto at = enter<Twin>();
  // The two int arrays get names; the double angle arrays below do not.
  const auto l = arg(ells, "ells"), m = arg(emms, "emms");
  const auto incl = arg(inclination), azim = arg(azimuth);
  // The plan rejects K >= 2**28 and any B*K beyond the 32-bit index range. Only after that can K
  // be cast to int below without overflow. For example, B = 16 directions and K = 12 modes give a
  // (16, 12) output.
  const auto shape = swsph::plan_swsh_weights(l, m, incl, azim);
  // The buffers returned by copy_values are temporaries that live until the end of this full
  // expression, so their data() pointers stay valid for the whole build_swsh_term_table call.
  const auto table =
      swsph::build_swsh_term_table(copy_values(l).data(), copy_values(m).data(), static_cast<int>(shape.K));
  py::array_t<cplx64> out({shape.B, shape.K});
  swsph::swsh_weights(at.space, at.pool, shape, table, incl.data, azim.data, out.mutable_data());
  return out;
}

// One docstring serves both precisions of the extras binding, and likewise for blend_doc below.
constexpr const char* extras_doc =
    "enable_swsph's NumPy body: (B, P) re-wind rates and the padded (B, nblk, nlmax, nlmax) mixing tensor from ~175 "
    "np.interp calls reduced to one dispatch. Bitwise: np.interp verbatim, the rate cast on store, and explicit +0.0 "
    "padding.";
constexpr const char* blend_doc =
    "Fused merger-ringdown blend: (1 - w) h_p + w h_r over (B, P, N) in one pass, no temporaries. w is (B, N) or (1, "
    "N). Returns complex128 in BOTH precisions, reproducing the numpy path's complex64 * float64 -> complex128 "
    "promotion. Bitwise vs numpy: the complex-times-real products carry numpy's dead +0.0 terms.";

}  // namespace

// All three groups of bindings are templated on the twin, so the same source registers both the
// parallel and the serial execution spaces.
template <class Twin>
void register_swsph(py::module_& m) {
  // The two precisions take the same float64 inputs; only the results are float32 and complex64.
  def_kernel<Twin>(m, "swsph_extras64", &swsph_extras<Twin, double>, py::arg("chi_grid"), py::arg("wtab"),
                   py::arg("is_mode"), py::arg("ctab_re"), py::arg("ctab_im"), py::arg("kvalid"), py::arg("chi_f"),
                   py::arg("M_f"), py::arg("s_rot"), extras_doc);
  // Only T differs from the 64-bit binding; the argument names and order are identical.
  def_kernel<Twin>(m, "swsph_extras32", &swsph_extras<Twin, float>, py::arg("chi_grid"), py::arg("wtab"),
                   py::arg("is_mode"), py::arg("ctab_re"), py::arg("ctab_im"), py::arg("kvalid"), py::arg("chi_f"),
                   py::arg("M_f"), py::arg("s_rot"), extras_doc);
  // want_time_derivative defaults to false, so a call that omits it gets None as the third element
  // of the tuple.
  def_kernel<Twin>(m, "mr_segment_grad", &mr_segment_grad<Twin>, py::arg("ring_breaks"), py::arg("ring_coefficients"),
                   py::arg("ring_coefficient_gradients"), py::arg("plunge_breaks"), py::arg("plunge_coefficients"),
                   py::arg("plunge_coefficient_gradients"), py::arg("rewind_rate"), py::arg("rewind_rate_gradient"),
                   py::arg("mixing_blocks"), py::arg("mixing_matrices"), py::arg("mixing_matrix_chi_slopes"),
                   py::arg("remnant_spin_gradient"), py::arg("t"), py::arg("t_split"), py::arg("t_blend_end"),
                   py::arg("want_time_derivative") = false,
                   "Merger-ringdown values and parameter gradients for a batch: the per-sample body of "
                   "physics.spin_weighted_angular_harmonics.spherical_plunge_spheroidal_ringdown_grad, fused. "
                   "Returns (h (B,P,N), dh (B,3,P,N), dh/dt (B,P,N) or None). All three theta channels -- "
                   "coefficients, detrend, mixing -- are carried.");
  // h and dh are written in place: only a C-contiguous complex128 ndarray in native byte order
  // is taken, so an update can never land in a converted copy.  noconvert: the signature shows
  // them as the NDArray they must be.
  def_kernel<Twin>(
      m, "imr_join_grad", &imr_join_grad<Twin>, py::arg("h").noconvert(), py::arg("dh").noconvert(), py::arg("h_mr"),
      py::arg("dh_mr"), py::arg("dh_mr_dt"), py::arg("ramp"), py::arg("ramp_gradient"), py::arg("peak_time_gradient"),
      py::arg("window_start"),
      "The inspiral/merger-ringdown cosine join, differentiated, applied IN PLACE to h and dh over the "
      "contiguous sample window [window_start, window_start + Nw). Carries the dw (h_MR - h_insp) term and the "
      "peak-alignment clock term dh_MR/dt dtau_end/dtheta.");
}

// The blend bindings are registered by their own function, separate from register_swsph.
template <class Twin>
void register_swsph_blend(py::module_& m) {
  // mr_blend64 reads complex128 inputs.
  def_kernel<Twin>(m, "mr_blend64", &mr_blend<Twin, cplx64>, py::arg("h_p"), py::arg("h_r"), py::arg("w"), blend_doc);
  // mr_blend32 reads complex64 inputs, yet it still returns complex128 because the output array is
  // always cplx64.
  def_kernel<Twin>(m, "mr_blend32", &mr_blend<Twin, cplx32>, py::arg("h_p"), py::arg("h_r"), py::arg("w"), blend_doc);
}

template <class Twin>
void register_swsh_weights(py::module_& m) {
  // Only a 64-bit binding exists here: the kernel reads double angles and writes complex128.
  def_kernel<Twin>(
      m, "swsh_weights64", &swsh_weights<Twin>, py::arg("ells"), py::arg("emms"), py::arg("inclination"),
      py::arg("azimuth"),
      "Spin-weight -2 spherical harmonics on the device: (B, K) complex128 with out[b, k] = "
      "-2Y_{l_k m_k}(inclination_b, azimuth_b), the Goldberg closed form of fisher.spin_weighted_ylm term for "
      "term. Any signed m with |m| <= l, 2 <= l <= 8; a negative m is its own term table, not a reflection.");
}

// The register templates are defined in this file, so these explicit instantiations are what let
// other translation units call them for ParallelTwin and SerialTwin. A new twin needs its own
// lines here.
template void register_swsph<ParallelTwin>(py::module_&);
template void register_swsph<SerialTwin>(py::module_&);
template void register_swsph_blend<ParallelTwin>(py::module_&);
template void register_swsph_blend<SerialTwin>(py::module_&);
template void register_swsh_weights<ParallelTwin>(py::module_&);
template void register_swsh_weights<SerialTwin>(py::module_&);

}  // namespace dzz
