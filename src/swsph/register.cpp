// Harmonic and merger-ringdown kernels, plus the GPR scalar maps and theta_contract_grad, per twin.
#include "module/frame.hpp"

namespace dzz {

template <class Twin>
void register_swsph_kernels(py::module_& m) {
  def_kernel<Twin>(
      m, "swsph_scalar_map",
      [](carray<double>, carray<int>, carray<double>, carray<double>, carray<double>, carray<double>, double, double,
         double, double, int) -> py::object { twin_not_built<Twin>("swsph_scalar_map"); },
      py::arg("thetas"), py::arg("terms"), py::arg("trend"), py::arg("alpha"), py::arg("U"), py::arg("ls"),
      py::arg("L0"), py::arg("chi_lo"), py::arg("chi_hi"), py::arg("A0"), py::arg("degree"),
      "swsph._ScalarMap.predict for a batch, WITHOUT the target transform. Bitwise: numpy pairwise reductions, "
      "_rbf's leading 0. + , and std::exp (bitwise numpy's on this build).");
  def_kernel<Twin>(
      m, "swsph_scalar_map_grad",
      [](carray<double>, carray<int>, carray<double>, carray<double>, carray<double>, carray<double>, double, double,
         double, double, int) -> py::object { twin_not_built<Twin>("swsph_scalar_map_grad"); },
      py::arg("thetas"), py::arg("terms"), py::arg("trend"), py::arg("alpha"), py::arg("U"), py::arg("ls"),
      py::arg("L0"), py::arg("chi_lo"), py::arg("chi_hi"), py::arg("A0"), py::arg("degree"),
      "swsph._ScalarMap._raw_value_and_gradient for a batch: (B, 4) as (y, dy/dlog q, dy/dchi1z, dy/dchi2z) of "
      "the RAW output, WITHOUT the target transform. Closed-form GPR gradient; bitwise the numpy body on a "
      "non-contracting build.");
  // The two precisions take the same float64 inputs; only the results are float32 and complex64.
  for (const char* name : {"swsph_extras64", "swsph_extras32"}) {
    def_kernel<Twin>(
        m, name,
        [name](carray<double>, carray<double>, carray<int>, carray<double>, carray<double>, carray<int>, carray<double>,
               carray<double>, double) -> py::object { twin_not_built<Twin>(name); },
        py::arg("chi_grid"), py::arg("wtab"), py::arg("is_mode"), py::arg("ctab_re"), py::arg("ctab_im"),
        py::arg("kvalid"), py::arg("chi_f"), py::arg("M_f"), py::arg("s_rot"),
        "enable_swsph's NumPy body: (B, P) re-wind rates and the padded (B, nblk, nlmax, nlmax) mixing tensor "
        "from ~175 np.interp calls reduced to one dispatch. Bitwise: np.interp verbatim, the rate cast on store, "
        "and explicit +0.0 padding.");
  }
  def_kernel<Twin>(
      m, "mr_segment_grad",
      [](carray<double>, carray<cplx64>, carray<cplx64>, carray<double>, carray<cplx64>, carray<cplx64>, carray<double>,
         carray<double>, carray<int>, carray<cplx64>, carray<cplx64>, carray<double>, carray<double>, double, double,
         bool) -> py::object { twin_not_built<Twin>("mr_segment_grad"); },
      py::arg("ring_breaks"), py::arg("ring_coefficients"), py::arg("ring_coefficient_gradients"),
      py::arg("plunge_breaks"), py::arg("plunge_coefficients"), py::arg("plunge_coefficient_gradients"),
      py::arg("rewind_rate"), py::arg("rewind_rate_gradient"), py::arg("mixing_blocks"), py::arg("mixing_matrices"),
      py::arg("mixing_matrix_chi_slopes"), py::arg("remnant_spin_gradient"), py::arg("t"), py::arg("t_split"),
      py::arg("t_blend_end"), py::arg("want_time_derivative") = false,
      "Merger-ringdown values and parameter gradients for a batch: the per-sample body of "
      "physics.spin_weighted_angular_harmonics.spherical_plunge_spheroidal_ringdown_grad, fused. Returns (h "
      "(B,P,N), dh (B,3,P,N), dh/dt (B,P,N) or None). All three theta channels -- coefficients, detrend, mixing "
      "-- are carried.");
  def_kernel<Twin>(
      m, "imr_join_grad",
      [](inplace_c64, inplace_c64, carray<cplx64>, carray<cplx64>, carray<cplx64>, carray<double>, carray<double>,
         carray<double>, std::int64_t) -> py::object { twin_not_built<Twin>("imr_join_grad"); },
      py::arg("h"), py::arg("dh"), py::arg("h_mr"), py::arg("dh_mr"), py::arg("dh_mr_dt"), py::arg("ramp"),
      py::arg("ramp_gradient"), py::arg("peak_time_gradient"), py::arg("window_start"),
      "The inspiral/merger-ringdown cosine join, differentiated, applied IN PLACE to h and dh over the "
      "contiguous sample window [window_start, window_start + Nw). Carries the dw (h_MR - h_insp) term and the "
      "peak-alignment clock term dh_MR/dt dtau_end/dtheta.");
  def_theta_contract_grad<Twin>(m);
  def_kernel<Twin>(
      m, "mr_blend64",
      [](carray<cplx64>, carray<cplx64>, carray<double>) -> py::object { twin_not_built<Twin>("mr_blend64"); },
      py::arg("h_p"), py::arg("h_r"), py::arg("w"),
      "Fused merger-ringdown blend: (1 - w) h_p + w h_r over (B, P, N) in one pass, no temporaries. w is (B, N) "
      "or (1, N). Returns complex128 in BOTH precisions, reproducing the numpy path's complex64 * float64 -> "
      "complex128 promotion. Bitwise vs numpy: the complex-times-real products carry numpy's dead +0.0 terms.");
  def_kernel<Twin>(
      m, "mr_blend32",
      [](carray<cplx32>, carray<cplx32>, carray<double>) -> py::object { twin_not_built<Twin>("mr_blend32"); },
      py::arg("h_p"), py::arg("h_r"), py::arg("w"),
      "Fused merger-ringdown blend: (1 - w) h_p + w h_r over (B, P, N) in one pass, no temporaries. w is (B, N) "
      "or (1, N). Returns complex128 in BOTH precisions, reproducing the numpy path's complex64 * float64 -> "
      "complex128 promotion. Bitwise vs numpy: the complex-times-real products carry numpy's dead +0.0 terms.");
}

template <class Twin>
void def_swsh_weights64(py::module_& m, const char* name) {
  m.def(
      name,
      [full = std::string(name)](carray<int>, carray<int>, carray<double>, carray<double>) -> py::object {
        not_built(full.c_str());
      },
      py::arg("ells"), py::arg("emms"), py::arg("inclination"), py::arg("azimuth"),
      "Spin-weight -2 spherical harmonics on the device: (B, K) complex128 with out[b, k] = "
      "-2Y_{l_k m_k}(inclination_b, azimuth_b), the Goldberg closed form of fisher.spin_weighted_ylm term for "
      "term. Any signed m with |m| <= l, 2 <= l <= 8; a negative m is its own term table, not a reflection.");
}

template void register_swsph_kernels<ParallelTwin>(py::module_&);
template void register_swsph_kernels<SerialTwin>(py::module_&);
template void def_swsh_weights64<ParallelTwin>(py::module_&, const char*);
template void def_swsh_weights64<SerialTwin>(py::module_&, const char*);

}  // namespace dzz
