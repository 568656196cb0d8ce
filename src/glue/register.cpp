// Glue kernels: time-grid layout for a batch, defined once per twin.
#include "module/frame.hpp"

#include "glue/fmin_starts.hpp"
#include "glue/grid_bounds.hpp"
#include "glue/scatter.hpp"
#include "glue/span_pack.hpp"

namespace dzz {
namespace {

// Each binding enters first: its twin's space refuses a finalized Kokkos before any argument is
// looked at.

template <class Twin>
py::tuple fmin_starts(const carray<double>& C_tau, const carray<double>& C_x, const int32_array& kidx,
                      const carray<double>& V, const carray<double>& f_min_geo) {
  const auto at = enter<Twin>();
  // Each array is wrapped once here and reused by both the plan and the kernel; the int32 kidx
  // takes its argument name.
  const glue::FminArgs args{
      .C_tau = arg(C_tau), .C_x = arg(C_x), .kidx = arg(kidx, "kidx"), .V = arg(V), .f_min_geo = arg(f_min_geo)};
  // Every shape and index check runs in the plan, so bad input throws before any NumPy output is
  // allocated.
  const auto shape = glue::plan_fmin_starts(args);
  py::array_t<double> starts(shape.B), f22_first(shape.B);
  // The flag array is uint8, the element type that matches the unsigned char pointer
  // glue::fmin_starts fills.
  py::array_t<std::uint8_t> low_flag(shape.B);
  glue::fmin_starts(at.space, at.pool, shape, args, starts.mutable_data(), f22_first.mutable_data(),
                    low_flag.mutable_data());
  return py::make_tuple(starts, f22_first, low_flag);
}

// The steps run in a fixed order because each output's width is known only after the step before
// it: bounds gives J, which sizes tg_pack and t_eval; gather gives i0, which sizes the (B, J - i0)
// tail.
template <class Twin>
py::tuple span_pack(const carray<double>& t_geo, const carray<double>& tau0, double mr_lo, double mr_hi, double b0,
                    double tol) {
  const auto at = enter<Twin>();
  const auto shape = glue::plan_span_pack(arg(t_geo), arg(tau0));
  // Shape checks run on the wrapped arrays, but the pack reads the raw NumPy buffers directly; the
  // four scalars travel as one designated-initializer bundle.
  glue::SpanPack<typename Twin::space_type> pack(at.space, at.pool, shape, t_geo.data(), tau0.data(),
                                                 {.mr_lo = mr_lo, .mr_hi = mr_hi, .b0 = b0, .tol = tol});
  py::array_t<int> n0(shape.B), n1(shape.B);
  const auto J = pack.bounds(n0.mutable_data(), n1.mutable_data());
  py::array_t<double> tg_pack({shape.B, J}), t_eval({shape.B, J});
  const auto i0 = pack.gather(tg_pack.mutable_data(), t_eval.mutable_data());
  py::array_t<double> tail({shape.B, J - i0});
  pack.tail(tail.mutable_data());
  // Runs after all three steps have written their outputs.
  pack.copy_back();
  return py::make_tuple(tg_pack, t_eval, tail, n0, n1, i0);
}

// One template serves every element type; N, the full grid width, comes from the caller, while the
// packed width and the row count come from rows_pack.
template <class Twin, class T>
py::array_t<T> scatter_rows(const carray<T>& rows_pack, const int32_array& n0, const int32_array& n1, int N) {
  const auto at = enter<Twin>();
  const auto rows = arg(rows_pack);
  const auto w0 = arg(n0, "n0"), w1 = arg(n1, "n1");
  const auto shape = glue::plan_scatter(rows, w0, w1, N);
  py::array_t<T> out({shape.B, shape.L, shape.N});
  glue::scatter_rows(at.space, at.pool, shape, rows.data, w0.data, w1.data, out.mutable_data());
  return out;
}

// Runs on the calling thread with only the pool; bad_lo and bad_hi come back as -1 when check is
// false or no row leaves the window.
template <class Twin>
py::tuple grid_bounds(const carray<double>& tau_start, const carray<double>& msec, const carray<double>& tc,
                      double mr_hi, double t_first, double t_last, bool check) {
  const auto at = enter<Twin>();
  const glue::GridBoundsArgs args{.tau_start = arg(tau_start),
                                  .msec = arg(msec),
                                  .tc = arg(tc),
                                  .mr_hi = mr_hi,
                                  .t_first = t_first,
                                  .t_last = t_last,
                                  .check = check};
  const auto B = glue::plan_grid_bounds(args);
  const auto r = glue::grid_bounds(at.pool, B, args);
  return py::make_tuple(r.t_lo_min, r.t_hi_max, r.bad_lo, r.bad_hi);
}

}  // namespace

// Every binding goes through def_kernel for the given twin, and the two explicit instantiations
// below compile this registration once for the parallel twin and once for the serial one.
template <class Twin>
void register_glue(py::module_& m) {
  def_kernel<Twin>(
      m, "fmin_starts64", &fmin_starts<Twin>, py::arg("C_tau"), py::arg("C_x"), py::arg("kidx"), py::arg("V"),
      py::arg("f_min_geo"),
      "f_min -> tau start solve for a whole batch: the (tau, x) stencil contractions, the x^1.5/pi frequency and "
      "the per-row np.interp inversion. Returns (starts, f22_first, low_flag); the reach violation is DEFERRED "
      "(a flag, not a mid-pipeline stall).");
  def_kernel<Twin>(
      m, "span_pack64", &span_pack<Twin>, py::arg("t_geo"), py::arg("tau0"), py::arg("mr_lo"), py::arg("mr_hi"),
      py::arg("b0"), py::arg("tol"),
      "In-span packing plan + gather + clip + blend-start reduction + merger-ringdown tail, in one call. Returns "
      "(tg_pack, t_eval, tail, n0, n1, i0); J and i0 are reduced on-device and returned only as allocation "
      "sizes.");
  // scatter is registered for five element types: double, float, cplx64, cplx32 and uint8, and
  // only the uint8 name gets a docstring.
  def_kernel<Twin>(m, "scatter64", &scatter_rows<Twin, double>, py::arg("rows_pack"), py::arg("n0"), py::arg("n1"),
                   py::arg("N"));
  def_kernel<Twin>(m, "scatter32", &scatter_rows<Twin, float>, py::arg("rows_pack"), py::arg("n0"), py::arg("n1"),
                   py::arg("N"));
  def_kernel<Twin>(m, "scatterc64", &scatter_rows<Twin, cplx64>, py::arg("rows_pack"), py::arg("n0"), py::arg("n1"),
                   py::arg("N"));
  def_kernel<Twin>(m, "scatterc32", &scatter_rows<Twin, cplx32>, py::arg("rows_pack"), py::arg("n0"), py::arg("n1"),
                   py::arg("N"));
  def_kernel<Twin>(m, "scatterb", &scatter_rows<Twin, std::uint8_t>, py::arg("rows_pack"), py::arg("n0"), py::arg("n1"),
                   py::arg("N"), "Scatter packed rows (B, L, J) into zeros (B, L, N).");
  def_kernel<Twin>(
      m, "grid_bounds64", &grid_bounds<Twin>, py::arg("tau_start"), py::arg("msec"), py::arg("tc"), py::arg("mr_hi"),
      py::arg("t_first"), py::arg("t_last"), py::arg("check"),
      "Shared-grid bounds + the DEFERRED window-violation check, as one reduction at the point where the grid "
      "length already forces a sync. Returns (t_lo_min, t_hi_max, bad_lo, bad_hi).");
}

template void register_glue<ParallelTwin>(py::module_&);
template void register_glue<SerialTwin>(py::module_&);

}  // namespace dzz
