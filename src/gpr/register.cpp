// GPR coefficient models: the GPRContraction class, its scatter counter and the anchor contraction.
#include "module/frame.hpp"

#include <memory>

#include "gpr/evaluate.hpp"
#include "gpr/evaluate_batch.hpp"
#include "gpr/gpr_contraction.hpp"
#include "gpr/gpr_scatter_calls.hpp"

namespace dzz {
namespace {

using gpr::GPRContraction;

py::tuple evaluate_point(const GPRContraction& g, double q, double chi1z, double chi2z) {
  gpr::plan_evaluate(g);
  py::array_t<cplx64> coefs({g.P, g.E, g.O});
  py::array_t<double> var(std::vector<py::ssize_t>{g.P});
  gpr::evaluate(parallel_space(), g, q, chi1z, chi2z, coefs.mutable_data(), var.mutable_data());
  return py::make_tuple(coefs, var);
}

py::tuple evaluate_batch(const GPRContraction& g, const carray<double>& thetas) {
  const auto plan = gpr::plan_evaluate_batch(g, arg(thetas));
  py::array_t<cplx64> coefs({py::ssize_t{plan.B}, py::ssize_t{g.P}, py::ssize_t{g.E}, py::ssize_t{g.O}});
  py::array_t<double> var({py::ssize_t{plan.B}, py::ssize_t{g.P}});
  gpr::batch_core(parallel_space(), g, plan, coefs.mutable_data(), var.mutable_data());
  return py::make_tuple(coefs, var);
}

gpr::DestArg dest_arg(const py::array& dest) {
  gpr::DestArg d;
  d.shape.assign(dest.shape(), dest.shape() + dest.ndim());
  // The very descriptor object NumPy uses for complex128, not merely an equal one.
  d.complex128 = dest.dtype().ptr() == py::dtype::of<cplx64>().ptr();
  d.c_contiguous = (dest.flags() & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0;
  d.writeable = dest.writeable();
  d.aligned = (dest.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
  return d;
}

py::array_t<double> evaluate_batch_into(const GPRContraction& g, const carray<double>& thetas, const py::array& dest,
                                        const int32_array& dst) {
  require_kokkos();
  const auto plan = gpr::plan_evaluate_batch_into(g, arg(thetas), dest_arg(dest), arg(dst, "dst"));
  py::array_t<double> var({py::ssize_t{plan.B}, py::ssize_t{g.P}});
  py::array out = dest;
  gpr::evaluate_batch_into(parallel_space(), g, plan, static_cast<gpr::Cd*>(out.mutable_data()), var.mutable_data());
  return var;
}

}  // namespace

void register_gpr_contraction(py::module_& m) {
  py::class_<GPRContraction, std::unique_ptr<GPRContraction>>(m, "GPRContraction")
      .def(py::init([](int P, int E, int O, int degree) { return std::make_unique<GPRContraction>(P, E, O, degree); }),
           py::arg("P"), py::arg("E"), py::arg("O"), py::arg("degree"))
      .def(
          "set_default_coords",
          [](GPRContraction& g, const carray<double>& bounds) { g.set_default_coords(arg(bounds)); }, py::arg("bounds"))
      .def("set_sym_coords", &GPRContraction::set_sym_coords, py::arg("L0"), py::arg("chi_lo"), py::arg("chi_hi"),
           py::arg("A0"), py::arg("pn_coords"))
      .def(
          "add_group",
          [](GPRContraction& g, int scheme, int parity, const int32_array& gidx, const carray<double>& U,
             const carray<cplx64>& T, const int32_array& terms) {
            const auto gi = arg(gidx, "gidx");
            const auto te = arg(terms, "terms");
            return g.add_group(scheme, parity, gi, arg(U), arg(T), te);
          },
          py::arg("scheme"), py::arg("parity"), py::arg("gidx"), py::arg("U"), py::arg("T"), py::arg("terms"))
      .def(
          "add_block",
          [](GPRContraction& g, int gid, const carray<double>& ls, const int32_array& loc, const carray<cplx64>& A) {
            const auto lo = arg(loc, "loc");
            g.add_block(gid, arg(ls), lo, arg(A));
          },
          py::arg("gid"), py::arg("ls"), py::arg("loc"), py::arg("A"))
      .def(
          "add_var_key",
          [](GPRContraction& g, int scheme, const carray<double>& ls, double nug, int parity,
             const carray<double>& Minv,
             const carray<double>& U) { return g.add_var_key(scheme, arg(ls), nug, parity, arg(Minv), arg(U)); },
          py::arg("scheme"), py::arg("ls"), py::arg("nug"), py::arg("parity"), py::arg("Minv"), py::arg("U"))
      .def(
          "set_var",
          [](GPRContraction& g, const int32_array& piece_key, const carray<double>& mean_signal_var) {
            const auto keys = arg(piece_key, "piece_key");
            g.set_var(keys, arg(mean_signal_var));
          },
          py::arg("piece_key"), py::arg("mean_signal_var"))
      .def("evaluate", &evaluate_point, py::arg("q"), py::arg("chi1z"), py::arg("chi2z"))
      .def("evaluate_batch", &evaluate_batch, py::arg("thetas"),
           "Batched contraction: (B, P, E, O) coefficients + (B, P) variance means, bitwise B per-point "
           "evaluate() calls (rows independent; within-row order unchanged).")
      // dest is taken as the caller's ndarray, unconverted, because the call writes into it.
      .def("evaluate_batch_into", &evaluate_batch_into, py::arg("thetas"), py::arg("dest"), py::arg("dst"),
           "PORT ITEM 1d.  As evaluate_batch, but contracts STRAIGHT INTO `dest` -- a caller-owned, WRITEABLE, "
           "C-CONTIGUOUS complex128 (B, P_dst, E, O) array -- and returns only the (B, P) variance means.  `dst` "
           "is (P,) int32 mapping each plan piece to its row slot in `dest`; a NEGATIVE entry means the piece is "
           "not wanted and its column is skipped before any arithmetic.  Bitwise-inert: only the destination "
           "ADDRESS of each store differs from evaluate_batch.");

  m.def("gpr_scatter_calls", &gpr::gpr_scatter_calls,
        "Number of evaluate_batch_into() calls since load.  A reachability observable for the item-1d A/B arm: a "
        "null from an arm that never executed is indistinguishable from a null from a real no-op, so the scatter "
        "path is counted rather than inferred from a Python flag.");
}

void register_anchor_contract(py::module_& m) {
  // Two names for one native function, with the same parameters.
  auto def_anchor = [&m](const char* name, const char* doc) {
    m.def(
        name, [name](carray<double>, carray<cplx64>, carray<double>, carray<cplx64>) -> py::object { not_built(name); },
        py::arg("rows"), py::arg("trend"), py::arg("krows"), py::arg("alpha"), doc);
  };
  def_anchor("anchor_contract64",
             "Canonical reproducible (Dot2, fixed-order) anchor contraction, host execution space");
  def_anchor("anchor_contract64_device",
             "Canonical anchor contraction on the default (device) space -- bitwise identical to the host path by "
             "construction");
}

}  // namespace dzz
