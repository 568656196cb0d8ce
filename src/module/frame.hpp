#pragma once
// The one header every binding file includes first.
#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <string>

#include "module/exec_space.hpp"

namespace dzz {

namespace py = pybind11;

// C-contiguous array of exactly T; other dtypes and layouts are cast by copying.
template <class T>
using carray = py::array_t<T, py::array::c_style | py::array::forcecast>;

using cplx64 = std::complex<double>;
using cplx32 = std::complex<float>;

// Raises NotImplementedError for a capability that is not built yet.
[[noreturn]] void not_built(const char* name);

// The same for a twin, named by base + Twin::suffix.
template <class Twin>
[[noreturn]] void twin_not_built(const char* base) {
  not_built((std::string(base) + Twin::suffix).c_str());
}

// Defines base + Twin::suffix on the module: the OpenMP function or its _serial twin.
template <class Twin, class F, class... Extra>
void def_kernel(py::module_& m, const char* base, F&& f, const Extra&... extra) {
  m.def((std::string(base) + Twin::suffix).c_str(), std::forward<F>(f), extra...);
}

// Every register function the module body calls, in the order it calls them.
void register_element_functions(py::module_& m);
void register_element_host_twins(py::module_& m);
template <class Real>
void register_batch_evaluator(py::module_& m);
void register_pack_bindings(py::module_& m);
void register_gpr_contraction(py::module_& m);
void register_anchor_contract(py::module_& m);
template <class Twin>
void register_glue_kernels(py::module_& m);
void register_residency(py::module_& m);
template <class Twin>
void register_swsph_kernels(py::module_& m);
template <class Twin>
void def_swsh_weights64(py::module_& m, const char* name);
void register_frame_functions(py::module_& m);

}  // namespace dzz
