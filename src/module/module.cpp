// The module body: provenance, Kokkos, then the whole Python surface in one fixed order.
#include "module/frame.hpp"

#include <array>

#include "dizevezaze_build_info.hpp"
#include "module/lifetime.hpp"

namespace dzz {
namespace {

constexpr std::array<const char*, 8> glue_table = {
    "fmin_starts64", "span_pack64", "scatter64", "scatter32", "scatterc64", "scatterc32", "scatterb", "grid_bounds64",
};

constexpr std::array<const char*, 9> harmonic_table = {
    "mr_blend64",     "mr_blend32",      "swsph_scalar_map", "swsph_scalar_map_grad", "swsph_extras64",
    "swsph_extras32", "mr_segment_grad", "imr_join_grad",    "theta_contract_grad",
};

// name + "_host" becomes the very object bound to name.
void alias_host(py::module_& m, const char* name) { m.attr((std::string(name) + "_host").c_str()) = m.attr(name); }

template <std::size_t N>
void alias_host(py::module_& m, const std::array<const char*, N>& names) {
  for (const char* name : names) alias_host(m, name);
}

std::string kokkos_version_string() {
  return std::to_string(KOKKOS_VERSION_MAJOR) + "." + std::to_string(KOKKOS_VERSION_MINOR) + "." +
         std::to_string(KOKKOS_VERSION_PATCH);
}

}  // namespace

void module_body(py::module_& m) {
  m.attr("build_source_commit") = DIZEVEZAZE_SOURCE_COMMIT;
  m.attr("build_cpp_dirty") = py::bool_(std::string(DIZEVEZAZE_CPP_DIRTY) == "1");
  m.attr("kokkos_version") = kokkos_version_string();
  m.attr("kokkos_provenance") = DIZEVEZAZE_KOKKOS_PROVENANCE;
  m.attr("__doc__") = "Kokkos-batched evaluation of ZEDI surrogate element fits";

  initialize_kokkos_once();

  register_element_functions(m);
  register_element_host_twins(m);
  register_batch_evaluator<double>(m);
  register_batch_evaluator<float>(m);
  m.attr("BatchEvaluatorHost64") = m.attr("BatchEvaluator64");
  m.attr("BatchEvaluatorHost32") = m.attr("BatchEvaluator32");
  register_pack_bindings(m);
  register_gpr_contraction(m);
  register_anchor_contract(m);
  register_glue_kernels<ParallelTwin>(m);
  alias_host(m, glue_table);
  register_glue_kernels<SerialTwin>(m);
  register_residency(m);
  m.attr("theta_contract_column_tile") = 8;
  register_swsph_kernels<ParallelTwin>(m);
  alias_host(m, harmonic_table);
  register_swsph_kernels<SerialTwin>(m);
  def_swsh_weights64<ParallelTwin>(m, "swsh_weights64");
  alias_host(m, "swsh_weights64");
  def_swsh_weights64<SerialTwin>(m, "swsh_weights64_serial");
  register_frame_functions(m);
}

}  // namespace dzz

PYBIND11_MODULE(dizevezaze, m, pybind11::multiple_interpreters::not_supported()) { dzz::module_body(m); }
