#pragma once
// The one header every binding file includes first.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "module/staging.hpp"
#include "module/workspace.hpp"

namespace dzz {

namespace py = pybind11;

// C-contiguous array of exactly T; other dtypes and layouts are cast by copying.
template <class T>
using carray = py::array_t<T, py::array::c_style | py::array::forcecast>;

using cplx64 = std::complex<double>;
using cplx32 = std::complex<float>;

// An argument written in place: the caller's own object, never a converted copy.  The binding
// layer takes any object for it and keeps it in `array` only when it is an Array as it stands, so
// a list or an array of another dtype or layout reaches the binding, which refuses it naming the
// argument (arg(a, "name"), or the plan), not the binding layer's overload error, which names no
// argument and prints every one.  Bound with Array's annotation.
template <class Array>
struct written_array {
  std::optional<Array> array;  // the argument when it is an Array without conversion
  py::object given;            // the argument as passed
};

// A C-contiguous complex128 ndarray in native byte order, or refused by arg(a, "name").
using inplace_c64 = written_array<py::array_t<cplx64, py::array::c_style>>;
// Any ndarray, or refused by ndarray(a, "name"); the plan checks its dtype and layout.
using inplace_ndarray = written_array<py::array>;

// The converted array as the launchers take it.
template <class T, int F>
ArrayArg<T> arg(const py::array_t<T, F>& a) {
  ArrayArg<T> r;
  r.data = a.data();
  r.shape.assign(a.shape(), a.shape() + a.ndim());
  return r;
}

// An int32 array argument that remembers whether the conversion had to narrow a value: the
// casting conversion would wrap 2**32 + 1 to 1.  Bound like carray<int> (same signature);
// the binding calls arg(a, "name") to refuse a narrowed value with ValueError naming it.
struct int32_array {
  carray<int> array;
  bool narrowed = false;
  std::vector<std::int64_t> shape;  // the argument's shape, known also when narrowed
};

inline ArrayArg<int> arg(const int32_array& a, const char* name) {
  if (a.narrowed) throw std::invalid_argument(std::string(name) + " values must lie in the int32 range");
  return arg(a.array);
}

// What an argument is, for a refusal: its type, or an ndarray's dtype and whether it is
// C-contiguous.
inline std::string given_kind(py::handle given) {
  if (!py::isinstance<py::array>(given)) return Py_TYPE(given.ptr())->tp_name;
  const auto a = py::reinterpret_borrow<py::array>(given);
  const bool c_order = (a.flags() & py::array::c_style) != 0;
  return "a " + std::string(py::str(a.dtype())) + " array" + (c_order ? "" : " that is not C-contiguous");
}

inline py::type_error written_refusal(const char* name, const std::string& must, py::handle given) {
  return py::type_error(std::string(name) + " must be " + must + " (it is written in place), got " + given_kind(given));
}

template <class T>
ArrayArg<T> arg(const written_array<py::array_t<T, py::array::c_style>>& a, const char* name) {
  if (!a.array)
    throw written_refusal(
        name, "a C-contiguous " + std::string(py::str(py::dtype::of<T>())) + " ndarray in native byte order", a.given);
  return arg(*a.array);
}

inline const py::array& ndarray(const inplace_ndarray& a, const char* name) {
  if (!a.array) throw written_refusal(name, "an ndarray", a.given);
  return *a.array;
}

// What a launcher runs with: its twin's space and the calling thread's pool.
//
// Every binding is one sequence: `const auto at = enter<Twin>();` first, then the plan (every host
// check, returning the sizes), then the results, then the launch on at.space (and at.pool).  So a
// finalized Kokkos is refused before any argument is read: after finalize_kokkos every call raises
// RuntimeError, whatever its arguments.  enter is the one place a binding checks the Kokkos state:
// Twin::space() refuses a finalized Kokkos, and no plan checks it.
template <class Twin>
struct Launch {
  typename Twin::space_type space;
  WorkspacePool& pool;
};

template <class Twin>
Launch<Twin> enter() {
  auto space = Twin::space();
  return {.space = space, .pool = thread_workspace_pool()};
}

// An exec_space argument: a str and nothing else (a std::string parameter would also take
// bytes).  Its value goes to check_exec_space.
struct exec_space_arg {
  std::string value;
};

// The instance a method is called on.  An instance whose __init__ never ran (made by
// cls.__new__(cls) or by copy.copy) holds no C++ object, and the binding layer would hand the
// method uninitialised memory: a method that takes its instance as Self<C> refuses such an
// instance with TypeError instead.  Every method of a class takes its instance this way.
template <class C>
class Self {
 public:
  explicit Self(C* object = nullptr) : object_(object) {}
  C& operator*() const { return *object_; }
  C* operator->() const { return object_; }

 private:
  C* object_;
};

// Defines base + Twin::suffix on the module: the OpenMP function or its _serial twin.
template <class Twin, class F, class... Extra>
void def_kernel(py::module_& m, const char* base, F&& f, const Extra&... extra) {
  m.def((std::string(base) + Twin::suffix).c_str(), std::forward<F>(f), extra...);
}

// Binds `name` to the very object already bound to `target`.
inline void def_alias(py::module_& m, const char* name, const char* target) { m.attr(name) = m.attr(target); }

// Calls `define` and returns the names it bound, in the order it bound them.
inline std::vector<std::string> def_group(py::module_& m, void (*define)(py::module_&)) {
  const py::dict names = m.attr("__dict__");
  const std::size_t before = names.size();
  define(m);
  std::vector<std::string> bound;
  std::size_t i = 0;
  for (const auto item : names)
    if (i++ >= before) bound.push_back(py::str(item.first));
  return bound;
}

// Binds name + "_host" to each name's own object.
inline void def_host_aliases(py::module_& m, const std::vector<std::string>& names) {
  for (const std::string& name : names) def_alias(m, (name + "_host").c_str(), name.c_str());
}

// Binds a group of twinned kernels in the module's order: `parallel` binds every name of the group
// (def_kernel on ParallelTwin), each name then gets its _host alias, and `serial` binds every
// _serial twin.  The aliases follow what `parallel` bound, so no list of names is kept.
inline void def_twins(py::module_& m, void (*parallel)(py::module_&), void (*serial)(py::module_&)) {
  def_host_aliases(m, def_group(m, parallel));
  serial(m);
}

// Every register function, by subsystem.  module_body calls them in the module's order; a
// subsystem whose names lie at several points of that order has one function per point.
void register_evaluator(py::module_& m);
void register_pn(py::module_& m);
void register_gpr(py::module_& m);
void register_gpr_column_tile(py::module_& m);
template <class Twin>
void register_gpr_scalar_maps(py::module_& m);
template <class Twin>
void register_gpr_theta_contract(py::module_& m);
template <class Twin>
void register_glue(py::module_& m);
template <class Twin>
void register_swsph(py::module_& m);
template <class Twin>
void register_swsph_blend(py::module_& m);
template <class Twin>
void register_swsh_weights(py::module_& m);
void register_residency(py::module_& m);
void register_frame_functions(py::module_& m);
void register_turn(py::module_& m);

}  // namespace dzz

namespace pybind11::detail {

template <>
struct type_caster<dzz::int32_array> {
  using base = make_caster<dzz::carray<int>>;
  PYBIND11_TYPE_CASTER(dzz::int32_array, base::name);

  bool load(handle src, bool convert) {
    if (!convert && !dzz::carray<int>::check_(src)) return false;
    auto in = array::ensure(src);
    if (!in) return false;
    value.shape.assign(in.shape(), in.shape() + in.ndim());
    const char kind = in.dtype().kind();
    const bool narrow_int = (kind == 'i' && in.itemsize() > 4) || (kind == 'u' && in.itemsize() >= 4);
    if ((narrow_int || kind == 'f') && in.size() != 0) {
      // Python compares NumPy's integer scalars exactly, whatever their width.
      const object lo = in.attr("min")(), hi = in.attr("max")();
      value.narrowed = lo < int_(INT32_MIN) || hi > int_(INT32_MAX);
      if (kind == 'f' && !module_::import("numpy").attr("isfinite")(in).attr("all")().cast<bool>())
        value.narrowed = true;
    }
    if (value.narrowed) return true;
    value.array = dzz::carray<int>::ensure(in);
    return static_cast<bool>(value.array);
  }
};

template <class Array>
struct type_caster<dzz::written_array<Array>> {
  PYBIND11_TYPE_CASTER(dzz::written_array<Array>, handle_type_name<Array>::name);

  bool load(handle src, bool) {
    value.given = reinterpret_borrow<object>(src);
    if (Array::check_(src)) value.array = reinterpret_borrow<Array>(src);
    return true;
  }
};

template <>
struct type_caster<dzz::exec_space_arg> {
  PYBIND11_TYPE_CASTER(dzz::exec_space_arg, const_name("str"));

  bool load(handle src, bool) {
    if (!PyUnicode_Check(src.ptr())) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(src.ptr(), &size);
    if (text == nullptr) {
      // A str that has no UTF-8 form (a lone surrogate) is no accepted value either.
      PyErr_Clear();
      value.value = std::string(1, '\0');
      return true;
    }
    value.value.assign(text, static_cast<std::size_t>(size));
    return true;
  }
};

template <class C>
struct type_caster<dzz::Self<C>> {
  PYBIND11_TYPE_CASTER(dzz::Self<C>, make_caster<C>::name);

  bool load(handle src, bool) {
    const type_info* type = get_type_info(typeid(C));
    if (type == nullptr || !PyObject_TypeCheck(src.ptr(), type->type)) return false;
    const value_and_holder v_h = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(type);
    if (!v_h.holder_constructed()) {
      const std::string name = str(handle(reinterpret_cast<PyObject*>(type->type)).attr("__name__"));
      throw type_error(name + " instance is not initialised: its __init__ never ran");
    }
    value = dzz::Self<C>(v_h.value_ptr<C>());
    return true;
  }
};

}  // namespace pybind11::detail
