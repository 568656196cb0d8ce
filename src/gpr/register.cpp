// GPR coefficient models: the GPRContraction class, its scatter counter and the anchor contraction;
// then, among the harmonic kernels, the column tile, the scalar maps and theta_contract_grad.
#include "module/frame.hpp"

#include <memory>

#include "gpr/anchor_contract.hpp"
#include "gpr/evaluate.hpp"
#include "gpr/evaluate_batch.hpp"
#include "gpr/gpr_contraction.hpp"
#include "gpr/gpr_scatter_calls.hpp"
#include "gpr/swsph_scalar_map.hpp"
#include "gpr/swsph_scalar_map_grad.hpp"
#include "gpr/theta_contract_grad.hpp"

namespace dzz {
namespace {

using gpr::GPRContraction;

// Each binding: enter (its twin's space, refusing a finalized Kokkos, and the thread's pool), its
// plan (every check, in the call's order), the results, the launch.

py::tuple evaluate_point(const GPRContraction& g, double q, double chi1z, double chi2z) {
  // Entering comes before planning and planning before allocation, so a model whose checks fail
  // throws before any result array exists, and every kernel runs on the space and pool the entry
  // returned.
  const auto at = enter<ParallelTwin>();
  const auto coords = gpr::plan_evaluate(g);
  // One complex coefficient per (piece, element, order) and one variance per piece; with P = 2, E
  // = 3 and O = 4, coefs holds 24 values and var holds 2.
  py::array_t<cplx64> coefs({g.P, g.E, g.O});
  py::array_t<double> var(std::vector<py::ssize_t>{g.P});
  gpr::evaluate(at.space, g, coords, q, chi1z, chi2z, coefs.mutable_data(), var.mutable_data());
  return py::make_tuple(coefs, var);
}

// The batched form of evaluate_point: the plan reads B from thetas, and the results gain a leading
// batch axis, so B = 5 and P = 2 give var 10 doubles.
py::tuple evaluate_batch(const GPRContraction& g, const carray<double>& thetas) {
  const auto at = enter<ParallelTwin>();
  const auto plan = gpr::plan_evaluate_batch(g, arg(thetas));
  py::array_t<cplx64> coefs({py::ssize_t{plan.B}, py::ssize_t{g.P}, py::ssize_t{g.E}, py::ssize_t{g.O}});
  py::array_t<double> var({py::ssize_t{plan.B}, py::ssize_t{g.P}});
  // The kernel fills both arrays in place; they are returned only after it finishes, so Python
  // never sees a partly written result.
  gpr::evaluate_batch(at.space, g, plan, coefs.mutable_data(), var.mutable_data());
  return py::make_tuple(coefs, var);
}

// Describes dest to the plan without converting or copying it: shape is copied extent by extent
// into int64 values, and each flag is read as a single bit of the NumPy flags word, so the plan
// can refuse a wrong dtype, layout or read-only array by its own rules.
gpr::DestArg dest_arg(const inplace_ndarray& given) {
  const py::array& dest = ndarray(given, "dest");
  // The very descriptor object NumPy uses for complex128, not merely an equal one.
  return {.shape = std::vector<std::int64_t>(dest.shape(), dest.shape() + dest.ndim()),
          .complex128 = dest.dtype().ptr() == py::dtype::of<cplx64>().ptr(),
          .c_contiguous = (dest.flags() & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0,
          .writeable = dest.writeable(),
          .aligned = (dest.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0};
}

// dest an ndarray, dst's int32 range, then the rest of the checks.
gpr::BatchPlan plan_evaluate_batch_into(const GPRContraction& g, const carray<double>& thetas,
                                        const inplace_ndarray& dest, const int32_array& dst) {
  // written holds only dest's shape and flags, never its buffer; the buffer is reached later
  // through dest.array, after the plan has accepted the description.
  const auto written = dest_arg(dest);
  const auto slots = arg(dst, "dst");
  // thetas is converted as the plan's argument and the two descriptions are passed as already
  // built, so their refusals come first.
  return gpr::plan_evaluate_batch_into(g, arg(thetas), written, slots);
}

// As evaluate_batch, but the coefficients go into the caller's dest and only the (B, P) variance
// array is allocated and returned.
py::array_t<double> evaluate_batch_into(const GPRContraction& g, const carray<double>& thetas,
                                        const inplace_ndarray& dest, const int32_array& dst) {
  const auto at = enter<ParallelTwin>();
  // The plan is made before var is allocated and before dest's buffer is touched, so a refused
  // call leaves dest unchanged.
  const auto plan = plan_evaluate_batch_into(g, thetas, dest, dst);
  py::array_t<double> var({py::ssize_t{plan.B}, py::ssize_t{g.P}});
  // Copying a py::array takes a new reference to the same NumPy array rather than copying its
  // data, so stores through out land in the caller's dest.
  py::array out = *dest.array;
  // The cast treats dest's buffer as complex<double> values laid out as the DestArg handed to the
  // plan described them.
  gpr::evaluate_batch_into(at.space, g, plan, static_cast<gpr::Cd*>(out.mutable_data()), var.mutable_data());
  return var;
}

// Both module names bound in register_anchor_contract reach this function.
py::array_t<cplx64> anchor_contract(const carray<double>& rows, const carray<cplx64>& trend,
                                    const carray<double>& krows, const carray<cplx64>& alpha) {
  const auto at = enter<ParallelTwin>();
  // The plan returns the output extents, and the kernel is given the raw data pointers of the same
  // carray arguments the plan checked.
  const auto shape = gpr::plan_anchor_contract(arg(rows), arg(trend), arg(krows), arg(alpha));
  // out is (n_rows, n_cols) as the plan computed them; nothing is written to it before the launch.
  py::array_t<cplx64> out({shape.n_rows, shape.n_cols});
  gpr::anchor_contract(at.space, at.pool, shape, rows.data(), trend.data(), krows.data(), alpha.data(),
                       out.mutable_data());
  return out;
}

// Packs the scalar-map arguments once, so the map and its gradient see identical checks and
// staging.
gpr::MapArgs map_args(const carray<double>& thetas, const int32_array& terms, const carray<double>& trend,
                      const carray<double>& alpha, const carray<double>& U, const carray<double>& ls, double L0,
                      double chi_lo, double chi_hi, double A0, int degree) {
  // Narrowed terms keep only their shape: the plan refuses them after the shape checks.
  ArrayArg<int> term_arg = terms.narrowed ? ArrayArg<int>{} : arg(terms.array);
  // The default ArrayArg leaves data null, but plan_scalar_map tests terms_narrowed before its
  // bytewise read of terms.data, so that null is never read.
  term_arg.shape = terms.shape;
  return {.thetas = arg(thetas),
          .terms = std::move(term_arg),
          .terms_narrowed = terms.narrowed,
          .trend = arg(trend),
          .alpha = arg(alpha),
          .U = arg(U),
          .ls = arg(ls),
          .L0 = L0,
          .chi_lo = chi_lo,
          .chi_hi = chi_hi,
          .A0 = A0,
          .degree = degree};
}

// The map (B,) and, with Gradient, the map and its gradient (B, 4): the same checks and binding,
// each twin running its launcher on its own space.
template <class Twin, bool Gradient>
py::array_t<double> scalar_map(const carray<double>& thetas, const int32_array& terms, const carray<double>& trend,
                               const carray<double>& alpha, const carray<double>& U, const carray<double>& ls,
                               double L0, double chi_lo, double chi_hi, double A0, int degree) {
  // The Twin chooses both the space entered here and the def_kernel registration, so the
  // ParallelTwin and SerialTwin names share this body.
  const auto at = enter<Twin>();
  const auto a = map_args(thetas, terms, trend, alpha, U, ls, L0, chi_lo, chi_hi, A0, degree);
  // Planning finishes before out is allocated; a refused call allocates nothing.
  const auto plan = gpr::plan_scalar_map(a);
  // Gradient picks the result shape: B = 8 gives 8 doubles for the map, or 32 for the gradient
  // form, four per row.
  py::array_t<double> out(Gradient ? std::vector<py::ssize_t>{plan.B, 4} : std::vector<py::ssize_t>{plan.B});
  // if constexpr compiles only the chosen launcher into each instantiation, so the map never
  // instantiates the gradient kernel.
  if constexpr (Gradient)
    gpr::scalar_map_grad(at.space, at.pool, a, plan, out.mutable_data());
  else
    gpr::scalar_map(at.space, at.pool, a, plan, out.mutable_data());
  return out;
}

// The OpenMP function and its _serial twin: enter, plan (every check), allocate the results, launch.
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
  // Entering precedes the argument conversions below, so the space and pool are in hand before any
  // check can throw.
  const auto at = enter<Twin>();
  // Initialisers run in order, so the int32 arguments are refused in Python order.
  const gpr::ThetaContractArgs a{
      .kernel_coordinates = arg(kernel_coordinates),
      .coordinate_jacobian = arg(coordinate_jacobian),
      .trend_rows = arg(trend_rows),
      .training_coordinates = arg(training_coordinates),
      .group_parity_sign = arg(group_parity_sign),
      .group_length_scale = arg(group_length_scale),
      .group_term_count = arg(group_term_count, "group_term_count"),
      .group_column_count = arg(group_column_count, "group_column_count"),
      .group_padded_column_count = arg(group_padded_column_count, "group_padded_column_count"),
      .group_piece_offset = arg(group_piece_offset, "group_piece_offset"),
      .group_piece_index = arg(group_piece_index, "group_piece_index"),
      .group_block_offset = arg(group_block_offset),
      .coefficient_blocks_real = arg(coefficient_blocks_real),
      .coefficient_blocks_imag = arg(coefficient_blocks_imag),
      .n_pieces = n_pieces,
      .n_elements = n_elements,
      .n_order = n_order};
  // Every check happens in the plan; C and dC are allocated only after it succeeds.
  const gpr::ThetaContractPlan plan = gpr::plan_theta_contract_grad(a);
  // C holds one complex value per (row, piece, element, order); dC adds an axis of 3 before the
  // piece axis, so B = 2, P = 1, E = 2 and O = 2 give C 8 values and dC 24.
  py::array_t<cplx64> C({plan.B, std::int64_t{n_pieces}, std::int64_t{n_elements}, std::int64_t{n_order}});
  py::array_t<cplx64> dC(
      {plan.B, std::int64_t{3}, std::int64_t{n_pieces}, std::int64_t{n_elements}, std::int64_t{n_order}});
  // Both outputs are filled by one launch, which reads the ThetaContractArgs the plan checked.
  gpr::theta_contract_grad(at.space, at.pool, a, plan, C.mutable_data(), dC.mutable_data());
  return py::make_tuple(C, dC);
}

// Binds the model class and the scatter counter onto the module.
void register_gpr_contraction(py::module_& m) {
  // Instances are held by std::unique_ptr and built by make_unique from the four sizes, so the
  // constructor's checks run on every Python construction.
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
            // gidx and terms are converted first, in that order, into named locals; their int32
            // refusals thus come in a fixed order ahead of the conversions written inside the
            // call, whose evaluation order C++ leaves open.
            const auto gi = arg(gidx, "gidx");
            const auto te = arg(terms, "terms");
            return g.add_group(scheme, parity, gi, arg(U), arg(T), te);
          },
          py::arg("scheme"), py::arg("parity"), py::arg("gidx"), py::arg("U"), py::arg("T"), py::arg("terms"))
      .def(
          "add_block",
          [](GPRContraction& g, int gid, const carray<double>& ls, const int32_array& loc, const carray<cplx64>& A) {
            // loc is converted as a named local before the call for the same reason: its int32
            // refusal comes ahead of ls and A, whose conversions are written inside the call.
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
            // piece_key is converted as a named local before the call, so its int32 refusal comes
            // ahead of mean_signal_var's conversion.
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

  // A plain module function, since the counter is one process-wide atomic and belongs to no
  // GPRContraction object.
  m.def("gpr_scatter_calls", &gpr::gpr_scatter_calls,
        "Number of evaluate_batch_into() calls since load.  A reachability observable for the item-1d A/B arm: a "
        "null from an arm that never executed is indistinguishable from a null from a real no-op, so the scatter "
        "path is counted rather than inferred from a Python flag.");
}

// Both names below reach the same anchor_contract, so they share its checks, its argument order
// and its results.
void register_anchor_contract(py::module_& m) {
  // Two names for one native function, with the same parameters.
  m.def("anchor_contract64", &anchor_contract, py::arg("rows"), py::arg("trend"), py::arg("krows"), py::arg("alpha"),
        "Canonical reproducible (Dot2, fixed-order) anchor contraction, host execution space");
  m.def("anchor_contract64_device", &anchor_contract, py::arg("rows"), py::arg("trend"), py::arg("krows"),
        py::arg("alpha"),
        "Canonical anchor contraction on the default (device) space -- bitwise identical to the host path by "
        "construction");
}

}  // namespace

// The class is registered before the anchor functions.
void register_gpr(py::module_& m) {
  register_gpr_contraction(m);
  register_anchor_contract(m);
}

// column_tile's value is converted to a Python object once, when the module is registered, and
// stored as a module attribute.
void register_gpr_column_tile(py::module_& m) { m.attr("theta_contract_column_tile") = gpr::column_tile; }

// Registers the map and its gradient under one Twin, each bound to the scalar_map instance with
// the matching Gradient flag.
template <class Twin>
void register_gpr_scalar_maps(py::module_& m) {
  def_kernel<Twin>(
      m, "swsph_scalar_map", &scalar_map<Twin, false>, py::arg("thetas"), py::arg("terms"), py::arg("trend"),
      py::arg("alpha"), py::arg("U"), py::arg("ls"), py::arg("L0"), py::arg("chi_lo"), py::arg("chi_hi"), py::arg("A0"),
      py::arg("degree"),
      "swsph._ScalarMap.predict for a batch, WITHOUT the target transform. Bitwise: numpy pairwise reductions, "
      "_rbf's leading 0. + , and std::exp (bitwise numpy's on this build).");
  def_kernel<Twin>(
      m, "swsph_scalar_map_grad", &scalar_map<Twin, true>, py::arg("thetas"), py::arg("terms"), py::arg("trend"),
      py::arg("alpha"), py::arg("U"), py::arg("ls"), py::arg("L0"), py::arg("chi_lo"), py::arg("chi_hi"), py::arg("A0"),
      py::arg("degree"),
      "swsph._ScalarMap._raw_value_and_gradient for a batch: (B, 4) as (y, dy/dlog q, dy/dchi1z, dy/dchi2z) of "
      "the RAW output, WITHOUT the target transform. Closed-form GPR gradient; bitwise the numpy body on a "
      "non-contracting build.");
}

// Explicit instantiations emit both twins' registration functions in this translation unit, so
// they can be called from elsewhere without seeing the template body.
template void register_gpr_scalar_maps<ParallelTwin>(py::module_&);
template void register_gpr_scalar_maps<SerialTwin>(py::module_&);

template <class Twin>
void register_gpr_theta_contract(py::module_& m) {
  // Registers the theta_contract_grad instance for this Twin; the keyword names follow the
  // function's parameter order.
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

// As for the scalar maps, both twins are instantiated here so that other translation units can
// call them.
template void register_gpr_theta_contract<ParallelTwin>(py::module_&);
template void register_gpr_theta_contract<SerialTwin>(py::module_&);

}  // namespace dzz
