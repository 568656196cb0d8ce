// Glue kernels: time-grid layout for a batch, defined once per twin.
#include "module/frame.hpp"

namespace dzz {

template <class Twin>
void register_glue_kernels(py::module_& m) {
  def_kernel<Twin>(
      m, "fmin_starts64",
      [](carray<double>, carray<double>, carray<int>, carray<double>, carray<double>) -> py::object {
        twin_not_built<Twin>("fmin_starts64");
      },
      py::arg("C_tau"), py::arg("C_x"), py::arg("kidx"), py::arg("V"), py::arg("f_min_geo"),
      "f_min -> tau start solve for a whole batch: the (tau, x) stencil contractions, the x^1.5/pi frequency and "
      "the per-row np.interp inversion. Returns (starts, f22_first, low_flag); the reach violation is DEFERRED "
      "(a flag, not a mid-pipeline stall).");
  def_kernel<Twin>(
      m, "span_pack64",
      [](carray<double>, carray<double>, double, double, double, double) -> py::object {
        twin_not_built<Twin>("span_pack64");
      },
      py::arg("t_geo"), py::arg("tau0"), py::arg("mr_lo"), py::arg("mr_hi"), py::arg("b0"), py::arg("tol"),
      "In-span packing plan + gather + clip + blend-start reduction + merger-ringdown tail, in one call. Returns "
      "(tg_pack, t_eval, tail, n0, n1, i0); J and i0 are reduced on-device and returned only as allocation "
      "sizes.");
  def_kernel<Twin>(
      m, "scatter64",
      [](carray<double>, carray<int>, carray<int>, int) -> py::object { twin_not_built<Twin>("scatter64"); },
      py::arg("rows_pack"), py::arg("n0"), py::arg("n1"), py::arg("N"));
  def_kernel<Twin>(
      m, "scatter32",
      [](carray<float>, carray<int>, carray<int>, int) -> py::object { twin_not_built<Twin>("scatter32"); },
      py::arg("rows_pack"), py::arg("n0"), py::arg("n1"), py::arg("N"));
  def_kernel<Twin>(
      m, "scatterc64",
      [](carray<cplx64>, carray<int>, carray<int>, int) -> py::object { twin_not_built<Twin>("scatterc64"); },
      py::arg("rows_pack"), py::arg("n0"), py::arg("n1"), py::arg("N"));
  def_kernel<Twin>(
      m, "scatterc32",
      [](carray<cplx32>, carray<int>, carray<int>, int) -> py::object { twin_not_built<Twin>("scatterc32"); },
      py::arg("rows_pack"), py::arg("n0"), py::arg("n1"), py::arg("N"));
  def_kernel<Twin>(
      m, "scatterb",
      [](carray<std::uint8_t>, carray<int>, carray<int>, int) -> py::object { twin_not_built<Twin>("scatterb"); },
      py::arg("rows_pack"), py::arg("n0"), py::arg("n1"), py::arg("N"),
      "Scatter packed rows (B, L, J) into zeros (B, L, N).");
  def_kernel<Twin>(
      m, "grid_bounds64",
      [](carray<double>, carray<double>, carray<double>, double, double, double, bool) -> py::object {
        twin_not_built<Twin>("grid_bounds64");
      },
      py::arg("tau_start"), py::arg("msec"), py::arg("tc"), py::arg("mr_hi"), py::arg("t_first"), py::arg("t_last"),
      py::arg("check"),
      "Shared-grid bounds + the DEFERRED window-violation check, as one reduction at the point where the grid "
      "length already forces a sync. Returns (t_lo_min, t_hi_max, bad_lo, bad_hi).");
}

template void register_glue_kernels<ParallelTwin>(py::module_&);
template void register_glue_kernels<SerialTwin>(py::module_&);

}  // namespace dzz
