// The module body: provenance, Kokkos, then the whole Python surface in one fixed order.
#include "module/frame.hpp"

#include "dizevezaze_build_info.hpp"
#include "module/lifetime.hpp"

namespace dzz {
namespace {

std::string kokkos_version_string() {
  return std::to_string(KOKKOS_VERSION_MAJOR) + "." + std::to_string(KOKKOS_VERSION_MINOR) + "." +
         std::to_string(KOKKOS_VERSION_PATCH);
}

// The harmonic group: GPR's scalar maps and theta_contract_grad sit among the harmonic and
// merger-ringdown kernels; the blend comes last but its _host aliases come first.
template <class Twin>
void register_harmonics(py::module_& m) {
  register_gpr_scalar_maps<Twin>(m);
  register_swsph<Twin>(m);
  register_gpr_theta_contract<Twin>(m);
}

void register_harmonic_group(py::module_& m) {
  const auto harmonics = def_group(m, &register_harmonics<ParallelTwin>);
  const auto blend = def_group(m, &register_swsph_blend<ParallelTwin>);
  def_host_aliases(m, blend);
  def_host_aliases(m, harmonics);
  register_harmonics<SerialTwin>(m);
  register_swsph_blend<SerialTwin>(m);
}

}  // namespace

void module_body(py::module_& m) {
  m.attr("build_source_commit") = DIZEVEZAZE_SOURCE_COMMIT;
  m.attr("build_cpp_dirty") = py::bool_(std::string(DIZEVEZAZE_CPP_DIRTY) == "1");
  m.attr("kokkos_version") = kokkos_version_string();
  m.attr("kokkos_provenance") = DIZEVEZAZE_KOKKOS_PROVENANCE;
  m.attr("__doc__") = "Kokkos-batched evaluation of ZEDI surrogate element fits";

  // A refused environment throws here (ImportError), before Kokkos or the runtime's team start.
  const TeamPlan plan = plan_kokkos_start();
  if (!plan.warning.empty() && PyErr_WarnEx(PyExc_RuntimeWarning, plan.warning.c_str(), 1) != 0)
    throw py::error_already_set();
  initialize_kokkos_once(plan);

  register_evaluator(m);
  register_pn(m);
  register_gpr(m);
  def_twins(m, &register_glue<ParallelTwin>, &register_glue<SerialTwin>);
  register_residency(m);
  register_gpr_column_tile(m);
  register_harmonic_group(m);
  def_twins(m, &register_swsh_weights<ParallelTwin>, &register_swsh_weights<SerialTwin>);
  register_frame_functions(m);
  register_turn(m);
}

}  // namespace dzz

PYBIND11_MODULE(dizevezaze, m, pybind11::multiple_interpreters::not_supported()) { dzz::module_body(m); }
