// PN extension pack and mode weights: two constant flags, then thirteen module functions.
#include "module/frame.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pn/blend_project.hpp"
#include "pn/build_extension_pack.hpp"
#include "pn/build_extension_pack_batch.hpp"
#include "pn/dc_grid_batch.hpp"
#include "pn/detail/pack_numerics.hpp"
#include "pn/median_h2_batch.hpp"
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

py::array_t<cplx64> dc_grid(const carray<cplx64>& vals_in, const carray<double>& v_in, const carray<double>& dv_in,
                            const carray<double>& thetas_in, const int32_array& dIdx, const int32_array& rIdx,
                            const int32_array& pnIdx, const int32_array& emm, const carray<double>& W_in,
                            const carray<double>& dW_in) {
  const pn::DcPlan plan =
      pn::plan_dc_grid({arg(vals_in), arg(v_in), arg(dv_in), arg(thetas_in), arg(dIdx, "dIdx"), arg(rIdx, "rIdx"),
                        arg(pnIdx, "pnIdx"), arg(emm, "emm"), arg(W_in), arg(dW_in)});
  const auto space = parallel_space();
  const auto vals = aligned(vals_in);
  const auto v = aligned(v_in);
  const auto dv = aligned(dv_in);
  const auto thetas = aligned(thetas_in);
  const auto W = aligned(W_in);
  const auto dW = aligned(dW_in);
  py::array_t<cplx64> out(std::vector<py::ssize_t>{plan.B, 3, plan.K, plan.N});
  pn::dc_grid_batch(space, plan, vals.data(), v.data(), dv.data(), thetas.data(), W.data(), dW.data(),
                    out.mutable_data());
  return out;
}

py::tuple median_h2(const carray<double>& v_in, const carray<double>& dv_in, const carray<double>& thetas_in,
                    const int32_array& pnIdx) {
  const pn::MedianPlan plan = pn::plan_median_h2(arg(v_in), arg(dv_in), arg(thetas_in), arg(pnIdx, "pnIdx"));
  const auto space = parallel_space();
  const auto v = aligned(v_in);
  const auto dv = aligned(dv_in);
  const auto thetas = aligned(thetas_in);
  py::array_t<double> med2(std::vector<py::ssize_t>{plan.B, plan.K});
  py::array_t<double> dmed2(std::vector<py::ssize_t>{plan.B, 3, plan.K});
  std::fill_n(med2.mutable_data(), med2.size(), 0.0);
  std::fill_n(dmed2.mutable_data(), dmed2.size(), 0.0);
  pn::median_h2_batch(space, plan, v.data(), dv.data(), thetas.data(), med2.mutable_data(), dmed2.mutable_data());
  return py::make_tuple(med2, dmed2);
}

// exec_space, the int32 conversions, every check; then the host data, the results and the
// launches.  O = 25 runs the instantiation with the series length fixed at 25.
py::object blend_project(const carray<double>& breaks, const carray<cplx64>& Craw, const carray<double>& phi, int p_tau,
                         int p_xpc, const int32_array& dIdx, const int32_array& rIdx, const int32_array& wIdx,
                         const int32_array& emm, const carray<double>& thetas, const carray<double>& vD,
                         const carray<double>& pvR, const carray<double>& calR, const carray<std::int64_t>& i0,
                         const carray<double>& stw, const carray<double>& p2s, const exec_space_arg& exec_space,
                         bool timing) {
  py::dict timings;
  check_exec_space(exec_space.value);
  const pn::BlendArgs args{arg(breaks),     arg(Craw),         arg(phi),          p_tau,
                           p_xpc,           arg(dIdx, "dIdx"), arg(rIdx, "rIdx"), arg(wIdx, "wIdx"),
                           arg(emm, "emm"), arg(thetas),       arg(vD),           arg(pvR),
                           arg(calR),       arg(i0),           arg(stw),          arg(p2s)};
  const pn::BlendPlan plan = pn::plan_blend_project(args);
  const auto space = parallel_space();
  const auto breaks_a = aligned(breaks), phi_a = aligned(phi), thetas_a = aligned(thetas);
  const auto Craw_a = aligned(Craw);
  const auto vD_a = aligned(vD), pvR_a = aligned(pvR), calR_a = aligned(calR), stw_a = aligned(stw);
  const auto i0_a = aligned(i0);
  const auto p2s_a = aligned(p2s);
  const pn::BlendInputs in{breaks_a.data(), Craw_a.data(), phi_a.data(), thetas_a.data(), vD_a.data(),
                           pvR_a.data(),    calR_a.data(), i0_a.data(),  stw_a.data(),    p2s_a.data()};
  pn::BlendTimings seconds{};
  auto call = [&](auto order) {
    pn::BlendProject<ParallelSpace, decltype(order)::value> stage(space, plan, in, timing ? &seconds : nullptr);
    py::array_t<double> tau(std::vector<py::ssize_t>{plan.B, plan.N});
    py::array_t<cplx64> coefs(std::vector<py::ssize_t>{plan.B, plan.K, plan.E, plan.O2});
    stage.run(coefs.mutable_data(), tau.mutable_data());
    return std::make_pair(coefs, tau);
  };
  const auto [coefs, tau] =
      plan.O == 25 ? call(std::integral_constant<int, 25>{}) : call(std::integral_constant<int, 0>{});
  if (!timing) return py::make_tuple(coefs, tau);
  for (int q = 0; q < pn::blend_timing_count; ++q) timings[pn::blend_timing_keys[q]] = seconds[q];
  return py::make_tuple(coefs, tau, timings);
}

// A new array of `shape` that takes over the memory of the pack buffer b.
template <class T>
py::array_t<T> adopt(pn::PackBuffer<T>& b, std::vector<py::ssize_t> shape) {
  if (b.empty()) return py::array_t<T>(std::move(shape));
  py::capsule owner(b.data(), [](void* p) { std::free(p); });
  py::array_t<T> a(std::move(shape), b.data(), owner);
  b.release();
  return a;
}

py::dict pack_report(const pn::PackOut& out, const pn::PackIn& in) {
  py::dict report;
  report["Phi_start"] = out.Phi_start;
  report["Phi_edge"] = out.Phi_edge;
  report["Phi_anchor"] = out.Phi_anchor;
  report["anchor"] = in.seam_anchor_omega ? "omega-seam" : "J-action";
  report["x_anchor"] = out.x_anchor;
  report["J_anchor"] = out.J_anchor;
  report["orbits_added"] = out.orbits_added;
  report["t_added"] = out.t_added;
  report["f22_start"] = out.f22_start;
  report["f22_edge"] = out.f22_edge;
  report["dt_edge"] = out.dt_edge;
  report["roll_orbits"] = in.roll_orbits;
  report["n_x"] = static_cast<long long>(out.n_x);
  py::dict modes;
  if (in.K > 0 && out.i_edge > 0 && out.i_edge < out.n)
    for (int k = 0; k < in.K; ++k) {
      py::dict mode;
      mode["edge_step_rel"] = out.edge_step_rel[k];
      mode["R_edge"] = py::make_tuple(out.R_edge[k].real(), out.R_edge[k].imag());
      modes[py::str(std::to_string(in.l[k]) + std::to_string(in.m[k]))] = mode;
    }
  report["modes"] = modes;
  return report;
}

// The options every row of a pack call shares, with the borrowed fits and mode lists (the
// batched call advances the fits to each row and sets its source point).
pn::PackIn pack_input(const double* breaks, const cplx64* tau, const cplx64* J, const cplx64* modes, const int* l,
                      const int* m, const int* widx, int E, int O, int K, bool seam_anchor_omega, bool ratio_powerlaw,
                      double roll_orbits, double anchor_orbits, int n_per_orbit, int n_x, bool n_x_rule,
                      double n_x_err_target) {
  pn::PackIn in;
  in.breaks = breaks;
  in.tau_coefs = tau;
  in.J_coefs = J;
  in.mode_coefs = modes;
  in.l = l;
  in.m = m;
  in.weight_index = widx;
  in.E = E;
  in.O = O;
  in.K = K;
  in.roll_orbits = roll_orbits;
  in.anchor_orbits = anchor_orbits;
  in.n_per_orbit = n_per_orbit;
  in.n_x = n_x;
  in.seam_anchor_omega = seam_anchor_omega;
  in.ratio_powerlaw = ratio_powerlaw;
  in.n_x_rule = n_x_rule;
  in.n_x_err_target = n_x_err_target;
  return in;
}

// A failed build as its Python exception: status 2 a ValueError, 8 a MemoryError, any other a
// RuntimeError, each with `message`.
[[noreturn]] void raise_pack_failure(int status, const std::string& message) {
  if (status == pn::pack_f_low_not_positive) throw std::invalid_argument(message);
  if (status == pn::pack_out_of_memory) {
    py::set_error(PyExc_MemoryError, message.c_str());
    throw py::error_already_set();
  }
  throw std::runtime_error(message);
}

std::optional<py::dict> extension_pack(const carray<double>& breaks_in, const carray<cplx64>& tau_in,
                                       const carray<cplx64>& J_in, const carray<cplx64>& modes_in,
                                       const int32_array& l_in, const int32_array& m_in, const int32_array& widx_in,
                                       double q, double chi1z, double chi2z, double f_low, bool seam_anchor_omega,
                                       bool ratio_powerlaw, double roll_orbits, double anchor_orbits, int n_per_orbit,
                                       int n_x, bool n_x_rule, double n_x_err_target) {
  const auto l_arg = arg(l_in, "l"), m_arg = arg(m_in, "m"), widx_arg = arg(widx_in, "weight_index");
  const auto shape =
      pn::plan_extension_pack({arg(breaks_in), arg(tau_in), arg(J_in), arg(modes_in), l_arg, m_arg, widx_arg}, n_x);
  const auto space = parallel_space();
  const auto breaks = aligned(breaks_in);
  const auto tau = aligned(tau_in), J = aligned(J_in), modes = aligned(modes_in);
  const auto l = aligned(l_in.array), m = aligned(m_in.array), widx = aligned(widx_in.array);

  pn::PackIn in = pack_input(breaks.data(), tau.data(), J.data(), modes.data(), l.data(), m.data(), widx.data(),
                             shape.E, shape.O, shape.K, seam_anchor_omega, ratio_powerlaw, roll_orbits, anchor_orbits,
                             n_per_orbit, n_x, n_x_rule, n_x_err_target);
  in.q = q;
  in.chi1z = chi1z;
  in.chi2z = chi2z;
  in.f_low = f_low;
  pn::PackOut out;
  const int status = pn::build_extension_pack(space, in, out);
  if (status == pn::pack_declined) return std::nullopt;
  if (status != pn::pack_built) {
    // A status without a text of its own reads as the missing anchor.
    const char* text = pn::pack_status_text(status);
    raise_pack_failure(status, text ? text : pn::pack_status_text(pn::pack_no_anchor));
  }

  const py::ssize_t n = out.n, K = in.K;
  py::dict pack;
  pack["t_knots"] = adopt(out.t_knots, {n});
  pack["phi_knots"] = adopt(out.phi_knots, {n});
  pack["phi_c"] = adopt(out.phi_c, {4, n - 1});
  pack["mode_c"] = adopt(out.mode_c, {K, 4, n - 1});
  pack["report"] = pack_report(out, in);
  return pack;
}

// One (B,) column of the batch report: field `field` of every row's record, as T.
template <class T, class Field>
py::array_t<T> pack_report_column(const std::vector<pn::PackOut>& rows, Field field) {
  py::array_t<T> column(static_cast<py::ssize_t>(rows.size()));
  T* c = column.mutable_data();
  for (std::size_t b = 0; b < rows.size(); ++b) c[b] = static_cast<T>(rows[b].*field);
  return column;
}

// A (B, K) column of per-mode values, zeros for a row without a pack.
template <class T>
py::array_t<T> pack_report_modes(const std::vector<pn::PackOut>& rows, pn::PackBuffer<T> pn::PackOut::* field, int K) {
  py::array_t<T> column(std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows.size()), K});
  T* c = column.mutable_data();
  std::fill_n(c, column.size(), T{});
  for (std::size_t b = 0; b < rows.size(); ++b) {
    const auto& values = rows[b].*field;
    if (values.size() == static_cast<std::size_t>(K)) std::copy(values.begin(), values.end(), c + b * K);
  }
  return column;
}

py::dict pack_batch_report(const std::vector<pn::PackOut>& rows, const pn::PackIn& in) {
  using pn::PackOut;
  py::dict report;
  report["Phi_start"] = pack_report_column<double>(rows, &PackOut::Phi_start);
  report["Phi_edge"] = pack_report_column<double>(rows, &PackOut::Phi_edge);
  report["Phi_anchor"] = pack_report_column<double>(rows, &PackOut::Phi_anchor);
  report["x_anchor"] = pack_report_column<double>(rows, &PackOut::x_anchor);
  report["J_anchor"] = pack_report_column<double>(rows, &PackOut::J_anchor);
  report["orbits_added"] = pack_report_column<double>(rows, &PackOut::orbits_added);
  report["t_added"] = pack_report_column<double>(rows, &PackOut::t_added);
  report["f22_start"] = pack_report_column<double>(rows, &PackOut::f22_start);
  report["f22_edge"] = pack_report_column<double>(rows, &PackOut::f22_edge);
  report["dt_edge"] = pack_report_column<double>(rows, &PackOut::dt_edge);
  report["n_x"] = pack_report_column<double>(rows, &PackOut::n_x);
  report["i_edge"] = pack_report_column<std::int64_t>(rows, &PackOut::i_edge);
  report["n"] = pack_report_column<std::int64_t>(rows, &PackOut::n);
  report["edge_step_rel"] = pack_report_modes(rows, &PackOut::edge_step_rel, in.K);
  report["R_edge"] = pack_report_modes(rows, &PackOut::R_edge, in.K);
  report["roll_orbits"] = in.roll_orbits;
  report["anchor"] = in.seam_anchor_omega ? "omega-seam" : "J-action";
  return report;
}

// The checks; every row built; the lowest failing row raised (every result dropped); then the
// offsets, the flat arrays filled by the compaction, and the report.
py::dict extension_pack_batch(const carray<double>& breaks_in, const carray<cplx64>& tau_in, const carray<cplx64>& J_in,
                              const carray<cplx64>& modes_in, const int32_array& l_in, const int32_array& m_in,
                              const int32_array& widx_in, const carray<double>& thetas_in,
                              const carray<double>& f_low_in, bool seam_anchor_omega, bool ratio_powerlaw,
                              double roll_orbits, double anchor_orbits, int n_per_orbit, int n_x, bool n_x_rule,
                              double n_x_err_target) {
  const auto l_arg = arg(l_in, "l"), m_arg = arg(m_in, "m"), widx_arg = arg(widx_in, "weight_index");
  const auto shape = pn::plan_extension_pack_batch(
      {{arg(breaks_in), arg(tau_in), arg(J_in), arg(modes_in), l_arg, m_arg, widx_arg}, arg(thetas_in), arg(f_low_in)},
      n_x);
  const auto space = parallel_space();
  const auto breaks = aligned(breaks_in);
  const auto tau = aligned(tau_in), J = aligned(J_in), modes = aligned(modes_in);
  const auto l = aligned(l_in.array), m = aligned(m_in.array), widx = aligned(widx_in.array);
  const auto thetas = aligned(thetas_in), f_low = aligned(f_low_in);

  const pn::PackIn shared = pack_input(breaks.data(), tau.data(), J.data(), modes.data(), l.data(), m.data(),
                                       widx.data(), shape.E, shape.O, shape.K, seam_anchor_omega, ratio_powerlaw,
                                       roll_orbits, anchor_orbits, n_per_orbit, n_x, n_x_rule, n_x_err_target);
  const std::int64_t B = shape.B;
  std::vector<pn::PackOut> rows(static_cast<std::size_t>(B));
  std::vector<int> status(static_cast<std::size_t>(B), pn::pack_built);
  pn::build_pack_rows(space, shared, B, thetas.data(), f_low.data(), rows.data(), status.data());
  if (const auto failure = pn::first_failed_row(status.data(), B, thetas.data()))
    raise_pack_failure(failure->status, failure->message);

  py::array_t<std::int64_t> offsets(B + 1), coffsets(B + 1);
  pn::ragged_offsets(rows.data(), B, offsets.mutable_data(), coffsets.mutable_data());
  const py::ssize_t T = offsets.data()[B], C = coffsets.data()[B], K = shape.K;
  py::array_t<double> t_knots(T), phi_knots(T);
  py::array_t<double> phi_c(std::vector<py::ssize_t>{4, C});
  py::array_t<cplx64> mode_c(std::vector<py::ssize_t>{K, 4, C});
  py::array_t<bool> engaged(B);
  for (std::int64_t b = 0; b < B; ++b) engaged.mutable_data()[b] = rows[static_cast<std::size_t>(b)].n > 0;
  pn::compact_pack_rows(space, rows.data(), B, shape.K, offsets.data(), coffsets.data(), C, t_knots.mutable_data(),
                        phi_knots.mutable_data(), phi_c.mutable_data(), mode_c.mutable_data());

  py::dict pack;
  pack["offsets"] = offsets;
  pack["coffsets"] = coffsets;
  pack["t_knots"] = t_knots;
  pack["phi_knots"] = phi_knots;
  pack["phi_c"] = phi_c;
  pack["mode_c"] = mode_c;
  pack["engaged"] = engaged;
  pack["report"] = pack_batch_report(rows, shared);
  return pack;
}

}  // namespace

void register_pn(py::module_& m) {
  m.attr("normaliser_uniform_35pn") = true;
  m.attr("dmode_normaliser_uniform_35pn") = true;

  m.def("build_extension_pack", &extension_pack, py::arg("breaks"), py::arg("tau_coefs"), py::arg("J_coefs"),
        py::arg("mode_coefs"), py::arg("l"), py::arg("m"), py::arg("weight_index"), py::arg("q"), py::arg("chi1z"),
        py::arg("chi2z"), py::arg("f_low"), py::arg("seam_anchor_omega") = false, py::arg("ratio_powerlaw") = false,
        py::arg("roll_orbits") = 4.0, py::arg("anchor_orbits") = 4.0, py::arg("n_per_orbit") = 256,
        py::arg("n_x") = 6000, py::arg("n_x_rule") = false, py::arg("n_x_err_target") = 1e-06,
        "Compiled stage-1 of the call-time hybridisation: the coarse extension pack (J-anchored 4PN continuation, "
        "R_edge, R_roll*h^PN content, spline tensors) from predicted coefficient tensors. Returns None when f_low "
        "is inside the model's reach.");
  m.def("build_extension_pack_batch", &extension_pack_batch, py::arg("breaks"), py::arg("tau_coefs"),
        py::arg("J_coefs"), py::arg("mode_coefs"), py::arg("l"), py::arg("m"), py::arg("weight_index"),
        py::arg("thetas"), py::arg("f_low"), py::arg("seam_anchor_omega") = false, py::arg("ratio_powerlaw") = false,
        py::arg("roll_orbits") = 4.0, py::arg("anchor_orbits") = 4.0, py::arg("n_per_orbit") = 256,
        py::arg("n_x") = 6000, py::arg("n_x_rule") = false, py::arg("n_x_err_target") = 1e-06,
        "WI-3/H1: BATCHED extension-pack build -- one call for the whole chunk, rows parallel on the host "
        "execution space, per-row arithmetic bitwise the scalar builder's.  Returns a dict with RAGGED packs "
        "(flat t_knots/phi_knots + (4, C) phi_c + (K, 4, C) mode_c, with (B+1) int64 knot and coefficient-column "
        "offsets), a (B,) engaged flag (False = f_low inside that row's reach), and a dict-of-arrays report.");
  m.def("quadrature_grid_size_probe", &pn::quadrature_grid_size, py::arg("q"), py::arg("chi1z"), py::arg("chi2z"),
        py::arg("x_grid_lo"), py::arg("x_grid_hi"), py::arg("n_x_max") = 6000, py::arg("err_target") = 1e-06,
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
  m.def("dc_grid_batch", &dc_grid, py::arg("vals"), py::arg("v"), py::arg("dv"), py::arg("thetas"), py::arg("dIdx"),
        py::arg("rIdx"), py::arg("pnIdx"), py::arg("emm"), py::arg("W"), py::arg("dW"),
        "The gradient-side dc stage: dc_lm/dtheta on the phi grid for a whole batch, (B, 3, K, N) complex -- the "
        "compiled replacement for aa_grad_device._dc_row and its fork pool.");
  m.def("median_h2_batch", &median_h2, py::arg("v"), py::arg("dv"), py::arg("thetas"), py::arg("pnIdx"),
        "Batched median(|h^PN_lm|)**2 and its theta-gradient: (med2 (B, K), dmed2 (B, 3, K)) -- the compiled "
        "replacement for aa_gradients._median_h2_grads.  pnIdx < 0 skips a mode.");
  m.def("blend_project", &blend_project, py::arg("breaks"), py::arg("Craw"), py::arg("phi"), py::arg("p_tau"),
        py::arg("p_xpc"), py::arg("dIdx"), py::arg("rIdx"), py::arg("wIdx"), py::arg("emm"), py::arg("thetas"),
        py::arg("vD"), py::arg("pvR"), py::arg("calR"), py::arg("i0"), py::arg("stw"), py::arg("p2s"),
        py::arg("exec_space") = "host", py::arg("timing") = false,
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
