// GPR coefficient models: the GPRContraction class, its scatter counter and the anchor contraction.
#include "module/frame.hpp"

#include <memory>

namespace dzz {
namespace {

// Stands in for the model until it is built; the constructor refuses, so no instance exists.
struct GPRContraction {};

}  // namespace

void register_gpr_contraction(py::module_& m) {
  py::class_<GPRContraction, std::unique_ptr<GPRContraction>>(m, "GPRContraction")
      .def(py::init([](int, int, int, int) -> std::unique_ptr<GPRContraction> { not_built("GPRContraction"); }),
           py::arg("P"), py::arg("E"), py::arg("O"), py::arg("degree"))
      .def(
          "set_default_coords",
          [](const GPRContraction&, carray<double>) -> py::object { not_built("GPRContraction.set_default_coords"); },
          py::arg("bounds"))
      .def(
          "set_sym_coords",
          [](const GPRContraction&, double, double, double, double, bool) -> py::object {
            not_built("GPRContraction.set_sym_coords");
          },
          py::arg("L0"), py::arg("chi_lo"), py::arg("chi_hi"), py::arg("A0"), py::arg("pn_coords"))
      .def(
          "add_group",
          [](const GPRContraction&, int, int, carray<int>, carray<double>, carray<cplx64>, carray<int>) -> py::object {
            not_built("GPRContraction.add_group");
          },
          py::arg("scheme"), py::arg("parity"), py::arg("gidx"), py::arg("U"), py::arg("T"), py::arg("terms"))
      .def(
          "add_block",
          [](const GPRContraction&, int, carray<double>, carray<int>, carray<cplx64>) -> py::object {
            not_built("GPRContraction.add_block");
          },
          py::arg("gid"), py::arg("ls"), py::arg("loc"), py::arg("A"))
      .def(
          "add_var_key",
          [](const GPRContraction&, int, carray<double>, double, int, carray<double>, carray<double>) -> py::object {
            not_built("GPRContraction.add_var_key");
          },
          py::arg("scheme"), py::arg("ls"), py::arg("nug"), py::arg("parity"), py::arg("Minv"), py::arg("U"))
      .def(
          "set_var",
          [](const GPRContraction&, carray<int>, carray<double>) -> py::object { not_built("GPRContraction.set_var"); },
          py::arg("piece_key"), py::arg("mean_signal_var"))
      .def(
          "evaluate",
          [](const GPRContraction&, double, double, double) -> py::object { not_built("GPRContraction.evaluate"); },
          py::arg("q"), py::arg("chi1z"), py::arg("chi2z"))
      .def(
          "evaluate_batch",
          [](const GPRContraction&, carray<double>) -> py::object { not_built("GPRContraction.evaluate_batch"); },
          py::arg("thetas"),
          "Batched contraction: (B, P, E, O) coefficients + (B, P) variance means, bitwise B per-point "
          "evaluate() calls (rows independent; within-row order unchanged).")
      // dest is taken as the caller's ndarray, unconverted, because the call writes into it.
      .def(
          "evaluate_batch_into",
          [](const GPRContraction&, carray<double>, py::array, carray<int>) -> py::object {
            not_built("GPRContraction.evaluate_batch_into");
          },
          py::arg("thetas"), py::arg("dest"), py::arg("dst"),
          "PORT ITEM 1d.  As evaluate_batch, but contracts STRAIGHT INTO `dest` -- a caller-owned, WRITEABLE, "
          "C-CONTIGUOUS complex128 (B, P_dst, E, O) array -- and returns only the (B, P) variance means.  `dst` "
          "is (P,) int32 mapping each plan piece to its row slot in `dest`; a NEGATIVE entry means the piece is "
          "not wanted and its column is skipped before any arithmetic.  Bitwise-inert: only the destination "
          "ADDRESS of each store differs from evaluate_batch.");

  m.def(
      "gpr_scatter_calls", []() -> py::object { not_built("gpr_scatter_calls"); },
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
