// GPR coefficient models: the GPRContraction class, its scatter counter, the anchor contraction, and
// theta_contract_grad, which register_swsph_kernels defines.
#include "module/frame.hpp"

#include <memory>

#include "gpr/theta_contract_grad.hpp"

namespace dzz {
namespace {

// Stands in for the model until it is built; the constructor refuses, so no instance exists.
struct GPRContraction {};

// The OpenMP function and its _serial twin: plan (every check), allocate the results, launch.
template <class Twin>
py::tuple theta_contract_grad(const carray<double>& kernel_coordinates, const carray<double>& coordinate_jacobian,
                              const carray<double>& trend_rows, const carray<double>& training_coordinates,
                              const carray<double>& group_parity_sign, const carray<double>& group_length_scale,
                              const int32_array& group_term_count, const int32_array& group_column_count,
                              const int32_array& group_padded_column_count, const int32_array& group_piece_offset,
                              const int32_array& group_piece_index, const carray<std::int64_t>& group_block_offset,
                              const carray<double>& coefficient_blocks_real,
                              const carray<double>& coefficient_blocks_imag, int n_pieces, int n_elements,
                              int n_order) {
  WorkspacePool& pool = thread_workspace_pool();
  gpr::ThetaContractArgs a;
  a.nt = arg(group_term_count, "group_term_count");
  a.nc = arg(group_column_count, "group_column_count");
  a.np = arg(group_padded_column_count, "group_padded_column_count");
  a.pofs = arg(group_piece_offset, "group_piece_offset");
  a.pidx = arg(group_piece_index, "group_piece_index");
  a.u = arg(kernel_coordinates);
  a.jac = arg(coordinate_jacobian);
  a.trend = arg(trend_rows);
  a.train = arg(training_coordinates);
  a.sign = arg(group_parity_sign);
  a.ls = arg(group_length_scale);
  a.bofs = arg(group_block_offset);
  a.re = arg(coefficient_blocks_real);
  a.im = arg(coefficient_blocks_imag);
  a.P = n_pieces;
  a.E = n_elements;
  a.O = n_order;
  const gpr::ThetaContractPlan plan = gpr::plan_theta_contract_grad(a);
  const auto space = Twin::space();
  py::array_t<cplx64> C({plan.B, std::int64_t{a.P}, std::int64_t{a.E}, std::int64_t{a.O}});
  py::array_t<cplx64> dC({plan.B, std::int64_t{3}, std::int64_t{a.P}, std::int64_t{a.E}, std::int64_t{a.O}});
  gpr::theta_contract_grad(space, pool, a, plan, C.mutable_data(), dC.mutable_data());
  return py::make_tuple(C, dC);
}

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

template <class Twin>
void def_theta_contract_grad(py::module_& m) {
  def_kernel<Twin>(
      m, "theta_contract_grad", &theta_contract_grad<Twin>, py::arg("kernel_coordinates"),
      py::arg("coordinate_jacobian"), py::arg("trend_rows"), py::arg("training_coordinates"),
      py::arg("group_parity_sign"), py::arg("group_length_scale"), py::arg("group_term_count"),
      py::arg("group_column_count"), py::arg("group_padded_column_count"), py::arg("group_piece_offset"),
      py::arg("group_piece_index"), py::arg("group_block_offset"), py::arg("coefficient_blocks_real"),
      py::arg("coefficient_blocks_imag"), py::arg("n_pieces"), py::arg("n_elements"), py::arg("n_order"),
      "gradients._symmetrised_gradient for a batch: the exchange-adapted coefficient tensor C (B, P, E, O) and "
      "its parameter gradient dC (B, 3, P, E, O), with the coordinate Jacobian folded into the rows so the (B, 3, "
      "P, E, O) d/du tensor is never materialised. NOT bitwise vs numpy (the reference goes through BLAS); "
      "bitwise across execution spaces at fixed flags.");
}

template void def_theta_contract_grad<ParallelTwin>(py::module_&);
template void def_theta_contract_grad<SerialTwin>(py::module_&);

}  // namespace dzz
