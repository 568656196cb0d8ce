// PN extension pack and mode weights: two constant flags, then thirteen module functions.
#include "module/frame.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <tuple>
#include <vector>

#include "pn/blend_project.hpp"
#include "pn/pn4_dmode_batch.hpp"
#include "pn/pn4_probe.hpp"
#include "pn/pn4_probe2.hpp"
#include "pn/pn4_weights_batch.hpp"
#include "pn/pn4_weights_grid.hpp"

namespace dzz {
namespace {

// Each binding: exec_space first (before any array is looked at), then every check of the plan,
// then the result, then the launch.  Inputs are read in place once aligned.

py::array_t<cplx64> weights_grid(const carray<double>& v_in, double q, double chi1z, double chi2z,
                                 const exec_space_arg& exec_space) {
  check_exec_space(exec_space.value);
  const std::int64_t N = pn::plan_weights_grid(arg(v_in));
  const auto space = parallel_space();
  const auto v = aligned(v_in);
  py::array_t<cplx64> out(std::vector<py::ssize_t>{pn::mode_weight_count, N});
  pn::pn4_weights_grid(space, v.data(), N, q, chi1z, chi2z, out.mutable_data());
  return out;
}

template <int Slots, class Launch>
py::array_t<cplx64> batch(const carray<double>& v_in, const carray<double>& thetas_in, const char* result_shape,
                          Launch launch) {
  const auto shape = pn::plan_rows(arg(v_in), arg(thetas_in), Slots, result_shape);
  const auto space = parallel_space();
  const auto v = aligned(v_in);
  const auto thetas = aligned(thetas_in);
  py::array_t<cplx64> out(std::vector<py::ssize_t>{shape.B, Slots, shape.N});
  launch(space, shape, v.data(), thetas.data(), out.mutable_data());
  return out;
}

py::array_t<cplx64> weights_batch(const carray<double>& v, const carray<double>& thetas,
                                  const exec_space_arg& exec_space) {
  check_exec_space(exec_space.value);
  return batch<pn::mode_weight_count>(v, thetas, "(B, 8, N)", [](auto&&... a) { pn::pn4_weights_batch(a...); });
}

py::array_t<cplx64> dmode_batch(const carray<double>& v, const carray<double>& thetas) {
  return batch<pn::dmode_weight_count>(v, thetas, "(B, 32, N)", [](auto&&... a) { pn::pn4_dmode_batch(a...); });
}

}  // namespace

void register_pack_bindings(py::module_& m) {
  m.attr("normaliser_uniform_35pn") = true;
  m.attr("dmode_normaliser_uniform_35pn") = true;

  m.def(
      "build_extension_pack",
      [](carray<double>, carray<cplx64>, carray<cplx64>, carray<cplx64>, carray<int>, carray<int>, carray<int>, double,
         double, double, double, bool, bool, double, double, int, int, bool,
         double) -> py::object { not_built("build_extension_pack"); },
      py::arg("breaks"), py::arg("tau_coefs"), py::arg("J_coefs"), py::arg("mode_coefs"), py::arg("l"), py::arg("m"),
      py::arg("weight_index"), py::arg("q"), py::arg("chi1z"), py::arg("chi2z"), py::arg("f_low"),
      py::arg("seam_anchor_omega") = false, py::arg("ratio_powerlaw") = false, py::arg("roll_orbits") = 4.0,
      py::arg("anchor_orbits") = 4.0, py::arg("n_per_orbit") = 256, py::arg("n_x") = 6000, py::arg("n_x_rule") = false,
      py::arg("n_x_err_target") = 1e-06,
      "Compiled stage-1 of the call-time hybridisation: the coarse extension pack (J-anchored 4PN continuation, "
      "R_edge, R_roll*h^PN content, spline tensors) from predicted coefficient tensors. Returns None when f_low "
      "is inside the model's reach.");
  m.def(
      "build_extension_pack_batch",
      [](carray<double>, carray<cplx64>, carray<cplx64>, carray<cplx64>, carray<int>, carray<int>, carray<int>,
         carray<double>, carray<double>, bool, bool, double, double, int, int, bool,
         double) -> py::object { not_built("build_extension_pack_batch"); },
      py::arg("breaks"), py::arg("tau_coefs"), py::arg("J_coefs"), py::arg("mode_coefs"), py::arg("l"), py::arg("m"),
      py::arg("weight_index"), py::arg("thetas"), py::arg("f_low"), py::arg("seam_anchor_omega") = false,
      py::arg("ratio_powerlaw") = false, py::arg("roll_orbits") = 4.0, py::arg("anchor_orbits") = 4.0,
      py::arg("n_per_orbit") = 256, py::arg("n_x") = 6000, py::arg("n_x_rule") = false,
      py::arg("n_x_err_target") = 1e-06,
      "WI-3/H1: BATCHED extension-pack build -- one call for the whole chunk, rows parallel on the host "
      "execution space, per-row arithmetic bitwise the scalar builder's.  Returns a dict with RAGGED packs "
      "(flat t_knots/phi_knots + (4, C) phi_c + (K, 4, C) mode_c, with (B+1) int64 knot and coefficient-column "
      "offsets), a (B,) engaged flag (False = f_low inside that row's reach), and a dict-of-arrays report.");
  m.def(
      "quadrature_grid_size_probe",
      [](double, double, double, double, double, int, double) -> py::object {
        not_built("quadrature_grid_size_probe");
      },
      py::arg("q"), py::arg("chi1z"), py::arg("chi2z"), py::arg("x_grid_lo"), py::arg("x_grid_hi"),
      py::arg("n_x_max") = 6000, py::arg("err_target") = 1e-06,
      "The span-sizing rule, exposed so the two-language mirror can be CHECKED rather than asserted.  Returns "
      "the number of 4PN quadrature points this build would use for a grid spanning [x_grid_lo, x_grid_hi]; "
      "must equal redivazidaduv.pn_extend.quadrature_grid_size as an INTEGER, since a one-point difference is a "
      "different quadrature and therefore a different PN track under h than under dh.  A probe only -- the "
      "builder calls the rule itself.");
  m.def("pn4_weights_grid", &weights_grid, py::arg("v"), py::arg("q"), py::arg("chi1z"), py::arg("chi2z"),
        py::arg("exec_space") = "host",
        "Two-stage 4PN mode weights on a v grid: (8, N) complex (7 AA modes + the delta-stripped (5, 5)).  "
        "exec_space selects the Kokkos execution space ('host' | 'device'); mode_coeffs always runs host-side "
        "(see the source note).");
  m.def("pn4_weights_batch", &weights_batch, py::arg("v"), py::arg("thetas"), py::arg("exec_space") = "host",
        "Batched two-stage 4PN mode weights: (B, 8, N) complex, bitwise np.stack of per-row pn4_weights_grid "
        "calls (one dispatch).");
  m.def("pn4_dmode_batch", &dmode_batch, py::arg("v"), py::arg("thetas"),
        "Batched exact 4PN mode-weight partials: (B, 32, N) complex, slot 4 * j + p = d h_j / d (v, q, chi1z, "
        "chi2z)[p] over the 7 AA modes then the delta-stripped (5, 5).");
  m.def(
      "dc_grid_batch",
      [](carray<cplx64>, carray<double>, carray<double>, carray<double>, carray<int>, carray<int>, carray<int>,
         carray<int>, carray<double>, carray<double>) -> py::object { not_built("dc_grid_batch"); },
      py::arg("vals"), py::arg("v"), py::arg("dv"), py::arg("thetas"), py::arg("dIdx"), py::arg("rIdx"),
      py::arg("pnIdx"), py::arg("emm"), py::arg("W"), py::arg("dW"),
      "The gradient-side dc stage: dc_lm/dtheta on the phi grid for a whole batch, (B, 3, K, N) complex -- the "
      "compiled replacement for aa_grad_device._dc_row and its fork pool.");
  m.def(
      "median_h2_batch",
      [](carray<double>, carray<double>, carray<double>, carray<int>) -> py::object { not_built("median_h2_batch"); },
      py::arg("v"), py::arg("dv"), py::arg("thetas"), py::arg("pnIdx"),
      "Batched median(|h^PN_lm|)**2 and its theta-gradient: (med2 (B, K), dmed2 (B, 3, K)) -- the compiled "
      "replacement for aa_gradients._median_h2_grads.  pnIdx < 0 skips a mode.");
  m.def(
      "blend_project",
      [](carray<double>, carray<cplx64>, carray<double>, int, int, carray<int>, carray<int>, carray<int>, carray<int>,
         carray<double>, carray<double>, carray<double>, carray<double>, carray<std::int64_t>, carray<double>,
         carray<double>, std::string, bool) -> py::object { not_built("blend_project"); },
      py::arg("breaks"), py::arg("Craw"), py::arg("phi"), py::arg("p_tau"), py::arg("p_xpc"), py::arg("dIdx"),
      py::arg("rIdx"), py::arg("wIdx"), py::arg("emm"), py::arg("thetas"), py::arg("vD"), py::arg("pvR"),
      py::arg("calR"), py::arg("i0"), py::arg("stw"), py::arg("p2s"), py::arg("exec_space") = "host",
      py::arg("timing") = false,
      "Fused host coefficient stage: raw-piece synthesis on the shared phi grid + two-stage 4PN weights + "
      "inverse-variance blend + element projection.  Returns ((B, K, E, O2) blended mode coefficients, (B, N) "
      "tau grid for the monotonicity check); with timing=True a third element carries per-kernel fenced "
      "seconds.  exec_space ('host' | 'device') picks the execution space for all four kernels; the default "
      "reproduces the pre-port behaviour.");
  m.def(
      "pack_device_available", []() { return false; },
      "True when this build has a device execution space distinct from the host one, i.e. when "
      "exec_space='device' actually goes to a device.  False on a CPU-only build, where 'device' silently means "
      "host.");
  m.def(
      "pack_kernel_names",
      []() {
        const auto& k = pn::blend_project_kernels;
        return std::tuple<std::string, std::string, std::string, std::string>(k[0], k[1], k[2], k[3]);
      },
      "The blend_project kernels, in dispatch order, as they are keyed in the timing dict.");
  m.def(
      "pn4_probe2",
      [](double v, double q, double chi1z, double chi2z) {
        py::array_t<cplx64> h(pn::mode_weight_count);
        pn::pn4_probe2(v, q, chi1z, chi2z, h.mutable_data());
        return h;
      },
      py::arg("v"), py::arg("q"), py::arg("chi1z"), py::arg("chi2z"),
      "Two-stage weight probe: (8,) complex at one v (gate vs Python).");
  m.def(
      "pn4_probe",
      [](double v, double q, double chi1z, double chi2z) {
        const pn::Pn4Probe r = pn::pn4_probe(v, q, chi1z, chi2z);
        py::array_t<cplx64> h(pn::probe_weight_count);
        std::copy(std::begin(r.h), std::end(r.h), h.mutable_data());
        return std::make_tuple(r.L, r.dL_dx, r.E, r.dE_dx, r.F, h);
      },
      py::arg("v"), py::arg("q"), py::arg("chi1z"), py::arg("chi2z"),
      "Autogenerated 4PN series probe: (L, dL/dx, E, dE/dx, F, h_lm[7]) at x = v^2 (gate vs the certified "
      "Python implementations).");
}

}  // namespace dzz
