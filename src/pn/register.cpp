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

// Each binding: enter, then exec_space where it takes one (before any array is looked at), then
// every check of the plan, the results and the launch.  The launchers stage their inputs: read
// where they lie when aligned, else from a copy in the call's own scratch (no workspace pool
// serves these kernels but blend_project's scratch).

py::array_t<cplx64> weights_grid(const carray<double>& v, double q, double chi1z, double chi2z,
                                 const exec_space_arg& exec_space) {
  // at carries the space every launcher below receives and, for blend_project, the pool; the
  // bindings that take no exec_space run on whatever space it gives.
  const auto at = enter<ParallelTwin>();
  check_exec_space(exec_space.value);
  // plan_weights_grid throws std::invalid_argument, which reaches Python as ValueError, unless v
  // is one-dimensional, and require_extents checks its length, so a bad v fails before any result
  // is allocated.
  const std::int64_t N = pn::plan_weights_grid(arg(v));
  // Row j holds weight j at every sample, since the kernel writes out[j * N + n]; with N = 4,
  // weight 2 of sample 3 is element 11.
  py::array_t<cplx64> out(std::vector<py::ssize_t>{pn::mode_weight_count, N});
  // The launcher fences its space before returning, so out is complete when it is handed back to
  // Python.
  pn::pn4_weights_grid(at.space, v.data(), N, q, chi1z, chi2z, out.mutable_data());
  return out;
}

py::array_t<cplx64> weights_batch(const carray<double>& v, const carray<double>& thetas,
                                  const exec_space_arg& exec_space) {
  const auto at = enter<ParallelTwin>();
  check_exec_space(exec_space.value);
  // plan_rows checks that v is (B, N) and thetas is (B, 3), checks the extents, and checks that B
  // * 8 * N * 16 bytes fits in 63 bits. At B = 64 and N = 4096 that is 33554432 bytes. The text
  // "(B, 8, N)" only names the shape in the too-large message.
  const auto shape = pn::plan_rows(arg(v), arg(thetas), pn::mode_weight_count, "(B, 8, N)");
  // Element (b, j, n) sits at b * 8 * N + j * N + n, the layout launch_rows writes through ob =
  // out + b * S * N and ob[s * N + n].
  py::array_t<cplx64> out(std::vector<py::ssize_t>{shape.B, pn::mode_weight_count, shape.N});
  pn::pn4_weights_batch(at.space, shape, v.data(), thetas.data(), out.mutable_data());
  return out;
}

// Takes no exec_space argument, so it always runs on the space enter gives; plan_rows sizes its
// result check for dmode_weight_count slots per sample.
py::array_t<cplx64> dmode_batch(const carray<double>& v, const carray<double>& thetas) {
  const auto at = enter<ParallelTwin>();
  const auto shape = pn::plan_rows(arg(v), arg(thetas), pn::dmode_weight_count, "(B, 32, N)");
  py::array_t<cplx64> out(std::vector<py::ssize_t>{shape.B, pn::dmode_weight_count, shape.N});
  pn::pn4_dmode_batch(at.space, shape, v.data(), thetas.data(), out.mutable_data());
  return out;
}

py::array_t<cplx64> dc_grid(const carray<cplx64>& vals, const carray<double>& v, const carray<double>& dv,
                            const carray<double>& thetas, const int32_array& dIdx, const int32_array& rIdx,
                            const int32_array& pnIdx, const int32_array& emm, const carray<double>& W,
                            const carray<double>& dW) {
  const auto at = enter<ParallelTwin>();
  // A braced initializer is evaluated left to right, so the conversions run in the listed order
  // and the first bad array in that order is the one that throws; each int32 array is given its
  // argument name.
  const pn::DcArgs args{.vals = arg(vals),
                        .v = arg(v),
                        .dv = arg(dv),
                        .thetas = arg(thetas),
                        .dIdx = arg(dIdx, "dIdx"),
                        .rIdx = arg(rIdx, "rIdx"),
                        .pnIdx = arg(pnIdx, "pnIdx"),
                        .emm = arg(emm, "emm"),
                        .W = arg(W),
                        .dW = arg(dW)};
  const pn::DcPlan plan = pn::plan_dc_grid(args);
  // plan_dc_grid does every check before this result is allocated; the extent 3 gives one slice
  // per theta component, matching thetas (B, 3).
  py::array_t<cplx64> out(std::vector<py::ssize_t>{plan.B, 3, plan.K, plan.N});
  pn::dc_grid_batch(at.space, plan, args, out.mutable_data());
  return out;
}

py::tuple median_h2(const carray<double>& v, const carray<double>& dv, const carray<double>& thetas,
                    const int32_array& pnIdx) {
  const auto at = enter<ParallelTwin>();
  const pn::MedianPlan plan = pn::plan_median_h2(arg(v), arg(dv), arg(thetas), arg(pnIdx, "pnIdx"));
  py::array_t<double> med2(std::vector<py::ssize_t>{plan.B, plan.K});
  py::array_t<double> dmed2(std::vector<py::ssize_t>{plan.B, 3, plan.K});
  // py::array_t leaves its memory uninitialised, so both results are zeroed before the launch; any
  // entry the kernel does not write, such as one for a mode skipped by pnIdx < 0, reads 0.
  std::fill_n(med2.mutable_data(), med2.size(), 0.0);
  std::fill_n(dmed2.mutable_data(), dmed2.size(), 0.0);
  pn::median_h2_batch(at.space, plan, v.data(), dv.data(), thetas.data(), med2.mutable_data(), dmed2.mutable_data());
  return py::make_tuple(med2, dmed2);
}

// The timing dict of a blend_project call, keyed in its order.
py::dict blend_timings(const pn::BlendTimings& seconds) {
  py::dict timings;
  // Python dicts keep insertion order, so iterating the dict yields the kernels in
  // blend_timing_keys order, each with its seconds.
  for (int q = 0; q < pn::blend_timing_count; ++q) timings[pn::blend_timing_keys[q]] = seconds[q];
  return timings;
}

// enter, exec_space, the int32 conversions, every check; then the results and the launcher.
py::object blend_project(const carray<double>& breaks, const carray<cplx64>& Craw, const carray<double>& phi, int p_tau,
                         int p_xpc, const int32_array& dIdx, const int32_array& rIdx, const int32_array& wIdx,
                         const int32_array& emm, const carray<double>& thetas, const carray<double>& vD,
                         const carray<double>& pvR, const carray<double>& calR, const carray<std::int64_t>& i0,
                         const carray<double>& stw, const carray<double>& p2s, const exec_space_arg& exec_space,
                         bool timing) {
  const auto at = enter<ParallelTwin>();
  check_exec_space(exec_space.value);
  const pn::BlendArgs args{.breaks = arg(breaks),
                           .Craw = arg(Craw),
                           .phi = arg(phi),
                           .p_tau = p_tau,
                           .p_xpc = p_xpc,
                           .dIdx = arg(dIdx, "dIdx"),
                           .rIdx = arg(rIdx, "rIdx"),
                           .wIdx = arg(wIdx, "wIdx"),
                           .emm = arg(emm, "emm"),
                           .thetas = arg(thetas),
                           .vD = arg(vD),
                           .pvR = arg(pvR),
                           .calR = arg(calR),
                           .i0 = arg(i0),
                           .stw = arg(stw),
                           .p2s = arg(p2s)};
  const pn::BlendPlan plan = pn::plan_blend_project(args);
  py::array_t<double> tau(std::vector<py::ssize_t>{plan.B, plan.N});
  py::array_t<cplx64> coefs(std::vector<py::ssize_t>{plan.B, plan.K, plan.E, plan.O2});
  // seconds starts zeroed, and its address is passed only when timing is set; without timing the
  // launcher gets a null pointer and no dict is built.
  pn::BlendTimings seconds{};
  pn::blend_project(at.space, at.pool, plan, args, timing ? &seconds : nullptr, coefs.mutable_data(),
                    tau.mutable_data());
  // The result's length depends on timing: two elements normally, and a third, the timing dict,
  // when it is set.
  if (!timing) return py::make_tuple(coefs, tau);
  return py::make_tuple(coefs, tau, blend_timings(seconds));
}

// A new array of `shape` that takes over the memory of the pack buffer b.
template <class T>
py::array_t<T> adopt(pn::PackBuffer<T>& b, std::vector<py::ssize_t> shape) {
  // A buffer with no memory has nothing to take over, so a fresh array of the shape is made
  // instead.
  if (b.empty()) return py::array_t<T>(std::move(shape));
  // The capsule frees the pointer with std::free when the array's last reference goes, so the
  // buffer's memory must be memory that std::free can release.
  py::capsule owner(b.data(), [](void* p) { std::free(p); });
  py::array_t<T> a(std::move(shape), b.data(), owner);
  // The buffer gives up the memory only once the array holds the capsule, leaving the capsule as
  // its one owner.
  b.release();
  return a;
}

// The numbers of a pack's record that both reports give, in their order: the three phases (the
// scalar report names its anchor after them), then the join.
using ReportField = std::pair<const char*, double pn::PackOut::*>;
// 3 is the index of x_anchor, the first field after the phases; pack_report inserts "anchor" just
// before it.
constexpr std::size_t report_phases = 3;
// Pointers to members let one table serve both reports: the scalar one reads a field of one
// record, and the batch one gathers the same field from every row into a (B,) column.
constexpr ReportField report_fields[] = {
    {"Phi_start", &pn::PackOut::Phi_start},   {"Phi_edge", &pn::PackOut::Phi_edge},
    {"Phi_anchor", &pn::PackOut::Phi_anchor}, {"x_anchor", &pn::PackOut::x_anchor},
    {"J_anchor", &pn::PackOut::J_anchor},     {"orbits_added", &pn::PackOut::orbits_added},
    {"t_added", &pn::PackOut::t_added},       {"f22_start", &pn::PackOut::f22_start},
    {"f22_edge", &pn::PackOut::f22_edge},     {"dt_edge", &pn::PackOut::dt_edge}};

const char* anchor_name(const pn::PackOptions& options) {
  return options.seam_anchor_omega ? "omega-seam" : "J-action";
}

py::dict pack_report(const pn::PackOut& out, const pn::PackArgs& args, const pn::PackOptions& options, int K) {
  py::dict report;
  for (std::size_t f = 0; f < std::size(report_fields); ++f) {
    // Inserting at f == 3 makes the dict order Phi_start, Phi_edge, Phi_anchor, anchor, x_anchor,
    // J_anchor, and so on in table order.
    if (f == report_phases) report["anchor"] = anchor_name(options);
    report[report_fields[f].first] = out.*report_fields[f].second;
  }
  report["roll_orbits"] = options.roll_orbits;
  // n_x goes out as a Python int here, while the batch report gives it as a float64 column.
  report["n_x"] = static_cast<long long>(out.n_x);
  py::dict modes;
  // Per-mode entries are made only when K > 0 and the edge index lies strictly inside the knots, 0
  // < i_edge < n; otherwise "modes" is an empty dict.
  if (K > 0 && out.i_edge > 0 && out.i_edge < out.n)
    for (int k = 0; k < K; ++k) {
      py::dict mode;
      mode["edge_step_rel"] = out.edge_step_rel[k];
      // The complex R_edge goes out as a (real, imag) tuple of floats.
      mode["R_edge"] = py::make_tuple(out.R_edge[k].real(), out.R_edge[k].imag());
      // The key is l's digits followed by m's, so l = 2, m = 2 gives "22"; a later mode with the
      // same l and m replaces the earlier entry.
      modes[py::str(std::to_string(value_at(args.l, k)) + std::to_string(value_at(args.m, k)))] = mode;
    }
  report["modes"] = modes;
  return report;
}

// The options every pack call takes after its arrays, as bound.
pn::PackOptions pack_options(bool seam_anchor_omega, bool ratio_powerlaw, double roll_orbits, double anchor_orbits,
                             int n_per_orbit, int n_x, bool n_x_rule, double n_x_err_target) {
  // Designated initializers must follow PackOptions' declaration order, so adding or moving a
  // field there needs the same change here.
  return {.seam_anchor_omega = seam_anchor_omega,
          .ratio_powerlaw = ratio_powerlaw,
          .roll_orbits = roll_orbits,
          .anchor_orbits = anchor_orbits,
          .n_per_orbit = n_per_orbit,
          .n_x = n_x,
          .n_x_rule = n_x_rule,
          .n_x_err_target = n_x_err_target};
}

// The converted arrays of a pack call; the int32 ones refuse a narrowed value, in this order.
pn::PackArgs pack_args(const carray<double>& breaks, const carray<cplx64>& tau, const carray<cplx64>& J,
                       const carray<cplx64>& modes, const int32_array& l, const int32_array& m,
                       const int32_array& widx) {
  // The int32 conversions run first, as locals, because the braced list below would otherwise
  // convert breaks, tau, J and modes before them. A narrowed l, m or weight_index, checked in that
  // order, is therefore reported before any other conversion runs.
  auto l_arg = arg(l, "l"), m_arg = arg(m, "m"), widx_arg = arg(widx, "weight_index");
  return {.breaks = arg(breaks),
          .tau_coefs = arg(tau),
          .J_coefs = arg(J),
          .mode_coefs = arg(modes),
          .l = std::move(l_arg),
          .m = std::move(m_arg),
          .weight_index = std::move(widx_arg)};
}

// A failed build as its Python exception: status 2 a ValueError, 8 a MemoryError, any other a
// RuntimeError, each with `message`.
[[noreturn]] void raise_pack_failure(int status, const std::string& message) {
  // pybind11 turns std::invalid_argument into ValueError and std::runtime_error into RuntimeError.
  // A std::bad_alloc would give MemoryError without this message, so the error is set on the
  // interpreter and error_already_set rethrows it.
  if (status == pn::pack_f_low_not_positive) throw std::invalid_argument(message);
  if (status == pn::pack_out_of_memory) {
    py::set_error(PyExc_MemoryError, message.c_str());
    throw py::error_already_set();
  }
  throw std::runtime_error(message);
}

// The scalar pack as its dict: the arrays taken over from the build, and the report.
py::dict pack_dict(pn::PackOut& out, const pn::PackArgs& args, const pn::PackOptions& options, int K) {
  // n is the knot count. phi_c and mode_c hold four coefficients for each of the n - 1 intervals
  // between knots, so 5 knots give phi_c (4, 4) and mode_c (K, 4, 4).
  const py::ssize_t n = out.n;
  py::dict pack;
  pack["t_knots"] = adopt(out.t_knots, {n});
  pack["phi_knots"] = adopt(out.phi_knots, {n});
  pack["phi_c"] = adopt(out.phi_c, {4, n - 1});
  pack["mode_c"] = adopt(out.mode_c, {K, 4, n - 1});
  pack["report"] = pack_report(out, args, options, K);
  return pack;
}

std::optional<py::dict> extension_pack(const carray<double>& breaks, const carray<cplx64>& tau_coefs,
                                       const carray<cplx64>& J_coefs, const carray<cplx64>& mode_coefs,
                                       const int32_array& l, const int32_array& m, const int32_array& weight_index,
                                       double q, double chi1z, double chi2z, double f_low, bool seam_anchor_omega,
                                       bool ratio_powerlaw, double roll_orbits, double anchor_orbits, int n_per_orbit,
                                       int n_x, bool n_x_rule, double n_x_err_target) {
  const auto at = enter<ParallelTwin>();
  const pn::PackArgs args = pack_args(breaks, tau_coefs, J_coefs, mode_coefs, l, m, weight_index);
  // The plan takes n_x and runs its checks before the options are built and before any build work
  // starts.
  const pn::PackShape shape = pn::plan_extension_pack(args, n_x);
  const pn::PackOptions options = pack_options(seam_anchor_omega, ratio_powerlaw, roll_orbits, anchor_orbits,
                                               n_per_orbit, n_x, n_x_rule, n_x_err_target);
  pn::PackOut out;
  // The status is a single code: pack_built, pack_declined, or a failure code; out is read only
  // when it is pack_built.
  const int status = pn::build_extension_pack(at.space, args, shape, options, {q, chi1z, chi2z}, f_low, out);
  // Declined means f_low lies inside the model's reach, so Python gets None and no pack.
  if (status == pn::pack_declined) return std::nullopt;
  if (status != pn::pack_built) {
    // A status without a text of its own reads as the missing anchor.
    const char* text = pn::pack_status_text(status);
    raise_pack_failure(status, text ? text : pn::pack_status_text(pn::pack_no_anchor));
  }
  return pack_dict(out, args, options, shape.K);
}

// One (B,) column of the batch report: field `field` of every row's record, as T.
template <class T, class Field>
py::array_t<T> pack_report_column(const std::vector<pn::PackOut>& rows, Field field) {
  py::array_t<T> column(static_cast<py::ssize_t>(rows.size()));
  T* c = column.mutable_data();
  // Each row's field is converted to T with static_cast, so an integer field such as i_edge or n
  // becomes whatever column type the caller chose.
  for (std::size_t b = 0; b < rows.size(); ++b) c[b] = static_cast<T>(rows[b].*field);
  return column;
}

// A (B, K) column of per-mode values, zeros for a row without a pack.
template <class T>
py::array_t<T> pack_report_modes(const std::vector<pn::PackOut>& rows, pn::PackBuffer<T> pn::PackOut::* field, int K) {
  py::array_t<T> column(std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows.size()), K});
  T* c = column.mutable_data();
  // Zeroed first because only rows whose buffer holds exactly K values are copied. With K = 3, row
  // 2 fills c[6..8]; a row with an empty buffer, or with any other length, keeps zeros.
  std::fill_n(c, column.size(), T{});
  for (std::size_t b = 0; b < rows.size(); ++b) {
    const auto& values = rows[b].*field;
    if (values.size() == static_cast<std::size_t>(K)) std::copy(values.begin(), values.end(), c + b * K);
  }
  return column;
}

py::dict pack_batch_report(const std::vector<pn::PackOut>& rows, const pn::PackOptions& options, int K) {
  using pn::PackOut;
  py::dict report;
  // Unlike the scalar report, no "anchor" is interleaved here. The field columns come first, then
  // n_x as float64, i_edge and n as int64, the (B, K) mode columns, and last the two scalars.
  for (const auto& [name, member] : report_fields) report[name] = pack_report_column<double>(rows, member);
  report["n_x"] = pack_report_column<double>(rows, &PackOut::n_x);
  report["i_edge"] = pack_report_column<std::int64_t>(rows, &PackOut::i_edge);
  report["n"] = pack_report_column<std::int64_t>(rows, &PackOut::n);
  report["edge_step_rel"] = pack_report_modes(rows, &PackOut::edge_step_rel, K);
  report["R_edge"] = pack_report_modes(rows, &PackOut::R_edge, K);
  report["roll_orbits"] = options.roll_orbits;
  report["anchor"] = anchor_name(options);
  return report;
}

// The built rows as one ragged pack: the offsets, the flat arrays filled by the compaction, the
// engaged flags and the report.
py::dict ragged_pack(const ParallelSpace& space, std::vector<pn::PackOut>& rows, const pn::PackOptions& options,
                     int K) {
  const std::int64_t B = static_cast<std::int64_t>(rows.size());
  py::array_t<std::int64_t> offsets(B + 1), coffsets(B + 1);
  pn::ragged_offsets(rows.data(), B, offsets.mutable_data(), coffsets.mutable_data());
  // Both offset arrays have B + 1 entries, and their last entry is read as the total: T knots and
  // C coefficient columns across all rows, which size the flat arrays.
  const py::ssize_t T = offsets.data()[B], C = coffsets.data()[B];
  py::array_t<double> t_knots(T), phi_knots(T);
  py::array_t<double> phi_c(std::vector<py::ssize_t>{4, C});
  py::array_t<cplx64> mode_c(std::vector<py::ssize_t>{K, 4, C});
  py::array_t<bool> engaged(B);
  // A row counts as engaged when it has any knot, n > 0; per the docstring, False means f_low lies
  // inside that row's reach.
  for (std::int64_t b = 0; b < B; ++b) engaged.mutable_data()[b] = rows[static_cast<std::size_t>(b)].n > 0;
  // The flat arrays, allocated uninitialised above, are filled here from every row at its offsets,
  // on the same space the build used.
  pn::compact_pack_rows(space, rows.data(), B, K, offsets.data(), coffsets.data(), C, t_knots.mutable_data(),
                        phi_knots.mutable_data(), phi_c.mutable_data(), mode_c.mutable_data());

  py::dict pack;
  pack["offsets"] = offsets;
  pack["coffsets"] = coffsets;
  pack["t_knots"] = t_knots;
  pack["phi_knots"] = phi_knots;
  pack["phi_c"] = phi_c;
  pack["mode_c"] = mode_c;
  pack["engaged"] = engaged;
  pack["report"] = pack_batch_report(rows, options, K);
  return pack;
}

// The checks; every row built; the lowest failing row raised (every result dropped); then the
// ragged pack.
py::dict extension_pack_batch(const carray<double>& breaks, const carray<cplx64>& tau_coefs,
                              const carray<cplx64>& J_coefs, const carray<cplx64>& mode_coefs, const int32_array& l,
                              const int32_array& m, const int32_array& weight_index, const carray<double>& thetas,
                              const carray<double>& f_low, bool seam_anchor_omega, bool ratio_powerlaw,
                              double roll_orbits, double anchor_orbits, int n_per_orbit, int n_x, bool n_x_rule,
                              double n_x_err_target) {
  const auto at = enter<ParallelTwin>();
  const pn::PackBatchArgs args{.pack = pack_args(breaks, tau_coefs, J_coefs, mode_coefs, l, m, weight_index),
                               .thetas = arg(thetas),
                               .f_low = arg(f_low)};
  const pn::PackBatchShape shape = pn::plan_extension_pack_batch(args, n_x);
  const pn::PackOptions options = pack_options(seam_anchor_omega, ratio_powerlaw, roll_orbits, anchor_orbits,
                                               n_per_orbit, n_x, n_x_rule, n_x_err_target);
  std::vector<pn::PackOut> rows(static_cast<std::size_t>(shape.B));
  // Every status starts as pack_built, so only a code the build writes can mark a row as failed.
  std::vector<int> status(static_cast<std::size_t>(shape.B), pn::pack_built);
  pn::build_extension_pack_batch(at.space, args, shape, options, rows.data(), status.data());
  // thetas is copied out to plain values for first_failed_row. The raise comes before ragged_pack,
  // so no flat array is allocated for a failed batch.
  if (const auto failure = pn::first_failed_row(status.data(), shape.B, copy_values(args.thetas).data()))
    raise_pack_failure(failure->status, failure->message);
  // K comes from the pack part of the batch shape and is shared by every row.
  return ragged_pack(at.space, rows, options, shape.pack.K);
}

}  // namespace

void register_pn(py::module_& m) {
  // Module attributes rather than functions, so Python reads them as plain booleans; both are
  // always true here.
  m.attr("normaliser_uniform_35pn") = true;
  m.attr("dmode_normaliser_uniform_35pn") = true;

  // These defaults are what a Python caller gets when it omits an option; pack_options passes them
  // on unchanged.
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
  // Bound straight to pn::quadrature_grid_size, with no enter around the call.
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
  // Returns false unconditionally, so exec_space "device" runs on the host in this build, as its
  // docstring says.
  m.def(
      "pack_device_available", []() { return false; },
      "True when this build has a device execution space distinct from the host one, i.e. when "
      "exec_space='device' actually goes to a device.  False on a CPU-only build, where 'device' silently means "
      "host.");
  m.def(
      "pack_kernel_names",
      []() {
        // The tuple reads k[0] through k[3], so blend_project_kernels must hold at least four
        // names, in dispatch order.
        const auto& k = pn::blend_project_kernels;
        return std::tuple<std::string, std::string, std::string, std::string>(k[0], k[1], k[2], k[3]);
      },
      "The blend_project kernels, in dispatch order, as they are keyed in the timing dict.");
  m.def(
      "pn4_probe2",
      [](double v, double q, double chi1z, double chi2z) {
        // Unlike the array bindings, the two probes call no enter. h holds mode_weight_count
        // values, exactly the count that pn4_probe2 writes.
        py::array_t<cplx64> h(pn::mode_weight_count);
        pn::pn4_probe2(v, q, chi1z, chi2z, h.mutable_data());
        return h;
      },
      py::arg("v"), py::arg("q"), py::arg("chi1z"), py::arg("chi2z"),
      "Two-stage weight probe: (8,) complex at one v (gate vs Python).");
  m.def(
      "pn4_probe",
      [](double v, double q, double chi1z, double chi2z) {
        // r.h holds probe_weight_count weights, which are copied in order; the tuple puts the five
        // scalars L, dL_dx, E, dE_dx and F before the array.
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
