// Element-fit module functions, their host-space twins and the batch evaluator classes.
#include "module/frame.hpp"

#include "evaluator/assemble_imr.hpp"
#include "evaluator/batch_evaluator.hpp"
#include "evaluator/evaluate.hpp"
#include "evaluator/evaluate_batch.hpp"
#include "evaluator/evaluate_grad.hpp"
#include "evaluator/evaluate_hybrid.hpp"
#include "evaluator/evaluate_hybrid_batch.hpp"
#include "evaluator/evaluate_time.hpp"
#include "evaluator/evaluate_time_grad.hpp"
#include "evaluator/project_phi.hpp"

namespace dzz {
namespace {

template <class T>
using Evaluator = evaluator::BatchEvaluatorT<T, ParallelSpace>;

template <class T>
py::array_t<std::complex<T>> evaluate_phases(Evaluator<T>& ev, const carray<T>& phi) {
  // The twin is entered before the phase array is wrapped or checked, and its space and pool serve
  // the whole call.
  const auto at = enter<ParallelTwin>();
  const auto phases = arg(phi);
  // The plan runs before anything is allocated, so a rejected phase array throws before any output
  // exists, and it supplies N, the per-row sample count that sizes the last axis.
  const auto shape = evaluator::plan_evaluate(ev, phases);
  // Output is (B, P, N): B and P come from the evaluator's own configuration and N from the plan,
  // so a phi of 8 samples on an evaluator with B = 2, P = 3 gives a (2, 3, 8) array that the
  // kernel fills through its raw pointer.
  py::array_t<std::complex<T>> out({ev.B(), ev.P(), shape.N});
  evaluator::evaluate(at.space, ev, phases, shape, out.mutable_data());
  return out;
}

template <class T>
py::tuple evaluate_phase_grad(Evaluator<T>& ev, const carray<T>& phi) {
  const auto at = enter<ParallelTwin>();
  const auto phases = arg(phi);
  // Same shape planning as evaluate_phases, but through the gradient planner, which may reject
  // inputs that plain evaluation accepts.
  const auto shape = evaluator::plan_evaluate_grad(ev, phases);
  py::array_t<std::complex<T>> values({ev.B(), ev.P(), shape.N});
  // Gradients carry an extra D axis between batch and mode, (B, D, P, N), so each of the D
  // directions has a full (P, N) block per row.
  py::array_t<std::complex<T>> grads({ev.B(), ev.D(), ev.P(), shape.N});
  evaluator::evaluate_grad(at.space, ev, phases, shape, values.mutable_data(), grads.mutable_data());
  return py::make_tuple(values, grads);
}

// out_lo drops the leading rows of the P axis from the output: with P = 5 and out_lo = 2 the
// values array is (B, 3, N). tau_piece, out_lo and warm_start all go to the planner first, so bad
// values throw before allocation.
template <class T>
py::tuple evaluate_times(Evaluator<T>& ev, const carray<T>& t, int tau_piece, bool want_phi, int out_lo,
                         int warm_start) {
  const auto at = enter<ParallelTwin>();
  const auto times = arg(t);
  const auto plan = evaluator::plan_evaluate_time(ev, times, tau_piece, out_lo, warm_start);
  py::array_t<std::complex<T>> values({ev.B(), ev.P() - out_lo, plan.shape.N});
  // Without phases the kernel gets a null phase pointer and the tuple's second slot is None, so
  // callers always unpack two values.
  if (!want_phi) {
    // The cast gives the null pointer the type T* instead of std::nullptr_t, so the argument has
    // the same type as in the phase-returning call below.
    evaluator::evaluate_time(at.space, ev, times, plan, values.mutable_data(), static_cast<T*>(nullptr));
    return py::make_tuple(values, py::none());
  }
  // Phases are real, one per (row, sample), (B, N), with no mode axis.
  py::array_t<T> phases({ev.B(), plan.shape.N});
  evaluator::evaluate_time(at.space, ev, times, plan, values.mutable_data(), phases.mutable_data());
  return py::make_tuple(values, phases);
}

// Unlike evaluate_times this always returns phases and has no out_lo, so values and gradients span
// the full P axis.
template <class T>
py::tuple evaluate_time_grad(Evaluator<T>& ev, const carray<T>& t, int tau_piece, int warm_start) {
  const auto at = enter<ParallelTwin>();
  const auto times = arg(t);
  const auto plan = evaluator::plan_evaluate_time_grad(ev, times, tau_piece, warm_start);
  py::array_t<std::complex<T>> values({ev.B(), ev.P(), plan.shape.N});
  py::array_t<std::complex<T>> grads({ev.B(), ev.D(), ev.P(), plan.shape.N});
  py::array_t<T> phases({ev.B(), plan.shape.N});
  evaluator::evaluate_time_grad(at.space, ev, times, plan, values.mutable_data(), grads.mutable_data(),
                                phases.mutable_data());
  return py::make_tuple(values, grads, phases);
}

// A free function over explicit breaks, coefficients and phases rather than an evaluator instance;
// B and P come from the plan instead of an object.
py::array_t<cplx64> evaluate_batch(const carray<double>& breaks, const carray<cplx64>& coefs,
                                   const carray<double>& phi) {
  const auto at = enter<ParallelTwin>();
  (void)coefs.shape(1);  // fewer than two dimensions: IndexError from the checked accessor
  // The plan is instantiated for ParallelSpace, matching the space entered above, and the three
  // arrays are wrapped again for the kernel call after planning.
  const auto plan = evaluator::plan_evaluate_batch<ParallelSpace>(arg(breaks), arg(coefs), arg(phi));
  // Output (B, P, N) in complex double, with all three extents taken from the plan.
  py::array_t<cplx64> out({plan.B, plan.P, plan.shape.N});
  evaluator::evaluate_batch(at.space, arg(breaks), arg(coefs), arg(phi), plan, out.mutable_data());
  return out;
}

// A host twin is a second function object with the same parameters, so each native function
// keeps its argument list in one place and is defined under both names from here.

py::tuple evaluate_hybrid(const carray<double>& t_knots, const carray<double>& phi_coefs,
                          const carray<double>& phi_knots, const carray<cplx64>& mode_coefs, const int32_array& m,
                          double phase_sign, const carray<double>& t, const py::object& weights, int n_out) {
  // weights is an optional object instead of a typed array so None can be told apart from an array
  // and mapped to no weights.
  const auto at = enter<ParallelTwin>();
  // NumPy's own error when the weights cannot be converted.
  const auto w_array = weights.is_none() ? carray<double>() : carray<double>(weights);
  const auto w = weights.is_none() ? ArrayArg<double>() : arg(w_array);
  // A null pointer is how both the planner and the kernel learn that no weights were given;
  // otherwise it points at the wrapped array local to this call.
  const auto* w_arg = weights.is_none() ? nullptr : &w;
  const auto tk = arg(t_knots), pc = arg(phi_coefs), pk = arg(phi_knots), ts = arg(t);
  const auto mc = arg(mode_coefs);
  // The int32 mode array is wrapped with its Python argument name, as every int32 array in this
  // file is.
  const auto ms = arg(m, "m");
  // n_out goes only to the planner, which derives K, W and N from it and the inputs; its default
  // of 0 is set in def_evaluate_hybrid.
  const auto plan = evaluator::plan_evaluate_hybrid(tk, pc, pk, mc, ms, ts, w_arg, n_out);
  // Strain is (K, W), one row per mode; phi_of_t has one value per time sample, N.
  py::array_t<cplx64> strain({plan.K, plan.W});
  py::array_t<double> phi_of_t(plan.N);
  // This kernel takes the twin's workspace pool as well as its space, unlike the evaluator methods
  // above.
  evaluator::evaluate_hybrid(at.space, at.pool, plan, tk, pc, pk, mc, ms, phase_sign, ts, w_arg, strain.mutable_data(),
                             phi_of_t.mutable_data());
  return py::make_tuple(strain, phi_of_t);
}

// Batched form of evaluate_hybrid: the int64 offsets and coffsets index into flat knot and
// coefficient arrays, and there are no weights or n_out.
py::array_t<cplx64> evaluate_hybrid_batch(const carray<double>& t_knots, const carray<std::int64_t>& offsets,
                                          const carray<double>& phi_coefs, const carray<std::int64_t>& coffsets,
                                          const carray<double>& phi_knots, const carray<cplx64>& mode_coefs,
                                          const int32_array& m, double phase_sign, const carray<double>& t) {
  const auto at = enter<ParallelTwin>();
  const auto tk = arg(t_knots), pc = arg(phi_coefs), pk = arg(phi_knots), ts = arg(t);
  const auto off = arg(offsets), coff = arg(coffsets);
  const auto mc = arg(mode_coefs);
  const auto ms = arg(m, "m");
  const auto plan = evaluator::plan_evaluate_hybrid_batch(tk, off, pc, coff, pk, mc, ms, ts);
  // Output (B, K, J), one (K, J) strain block per batch row; unlike evaluate_hybrid no phase array
  // is returned.
  py::array_t<cplx64> strain({plan.B, plan.K, plan.J});
  evaluator::evaluate_hybrid_batch(at.space, at.pool, plan, tk, off, pc, coff, pk, mc, ms, phase_sign, ts,
                                   strain.mutable_data());
  return strain;
}

// Both module names for evaluate_hybrid go through here, so the argument names and the weights =
// None, n_out = 0 defaults exist only once; Doc forwards whatever docstring each name passes.
template <class... Doc>
void def_evaluate_hybrid(py::module_& m, const char* name, const Doc&... doc) {
  m.def(name, &evaluate_hybrid, py::arg("t_knots"), py::arg("phi_coefs"), py::arg("phi_knots"), py::arg("mode_coefs"),
        py::arg("m"), py::arg("phase_sign"), py::arg("t"), py::arg("weights") = py::none(), py::arg("n_out") = 0,
        doc...);
}

template <class T>
py::tuple assemble_imr(const carray<std::complex<T>>& h_insp, const int32_array& idx,
                       const carray<std::complex<T>>& h_mr, const int32_array& jdx, int i0, const carray<T>& t_geo,
                       const carray<T>& tau0, const carray<T>& t_start, const carray<T>& tau_end, double mr_hi,
                       double b0, double blend1, const carray<std::complex<T>>& wp, const carray<std::complex<T>>& wm) {
  const auto at = enter<ParallelTwin>();
  // Designated initializers must follow AssembleArgs' declaration order, so a new field must be
  // placed here in that same order.
  const evaluator::AssembleArgs<T> a{.h_insp = arg(h_insp),
                                     .idx = arg(idx, "idx"),
                                     .h_mr = arg(h_mr),
                                     .jdx = arg(jdx, "jdx"),
                                     .i0 = i0,
                                     .t_geo = arg(t_geo),
                                     .tau0 = arg(tau0),
                                     .t_start = arg(t_start),
                                     .tau_end = arg(tau_end),
                                     .mr_hi = mr_hi,
                                     .b0 = b0,
                                     .blend1 = blend1,
                                     .wp = arg(wp),
                                     .wm = arg(wm)};
  const auto plan = evaluator::plan_assemble_imr(a);
  // hp and hc are both real (B, N) arrays of T, the two outputs filled together by one kernel
  // call.
  py::array_t<T> hp({plan.B, plan.N}), hc({plan.B, plan.N});
  evaluator::assemble_imr(at.space, at.pool, a, plan, hp.mutable_data(), hc.mutable_data());
  return py::make_tuple(hp, hc);
}

// Doc may be empty: assemble_imr32 and assemble_imr32_host are registered with no docstring.
template <class T, class... Doc>
void def_assemble_imr(py::module_& m, const char* name, const Doc&... doc) {
  m.def(name, &assemble_imr<T>, py::arg("h_insp"), py::arg("idx"), py::arg("h_mr"), py::arg("jdx"), py::arg("i0"),
        py::arg("t_geo"), py::arg("tau0"), py::arg("t_start"), py::arg("tau_end"), py::arg("mr_hi"), py::arg("b0"),
        py::arg("blend1"), py::arg("wp"), py::arg("wm"), doc...);
}

py::array_t<cplx64> project_phi(const carray<cplx64>& y, const carray<std::int64_t>& i0, const carray<double>& w,
                                const carray<double>& p2s) {
  const auto at = enter<ParallelTwin>();
  const auto plan = evaluator::plan_project_phi(arg(y), arg(i0), arg(w), arg(p2s));
  // Output (B, K, E, O) in complex double, all four extents taken from the plan.
  py::array_t<cplx64> out({plan.B, plan.K, plan.E, std::int64_t{plan.O}});
  evaluator::project_phi(at.space, plan, arg(y), arg(i0), arg(w), arg(p2s), out.mutable_data());
  return out;
}

// Registers the parallel-space entry points as module functions: evaluate_batch, project_phi,
// evaluate_hybrid, evaluate_hybrid_batch and assemble_imr in 64- and 32-bit form.
void register_element_functions(py::module_& m) {
  m.def("evaluate_batch", &evaluate_batch, py::arg("breaks"), py::arg("coefs"), py::arg("phi"),
        "Evaluate (B, P, E, O) element coefficients at (B, N) samples");

  m.def("project_phi", &project_phi, py::arg("y"), py::arg("i0"), py::arg("w"), py::arg("p2s"),
        "Project (B, K, N) phi-grid samples onto (B, K, E, O) element coefficients through the cached "
        "interpolation stencil + phys->spec transform (the _project einsum, compiled).");
  def_evaluate_hybrid(
      m, "evaluate_hybrid",
      "Hybridised-extension synthesis: Phi(t) from the (4, n-1) cubic of the coarse time map, per-mode cubic "
      "resample of the (K, 4, n-1) coarse c_lm at Phi, fused exp(i m s Phi) rotation. Returns ((K, N) strain, "
      "(N,) Phi_of_t).");
  m.def("evaluate_hybrid_batch", &evaluate_hybrid_batch, py::arg("t_knots"), py::arg("offsets"), py::arg("phi_coefs"),
        py::arg("coffsets"), py::arg("phi_knots"), py::arg("mode_coefs"), py::arg("m"), py::arg("phase_sign"),
        py::arg("t"),
        "WI-4/D1: BATCHED hybridised-extension synthesis over RAGGED packs (flat knots + (B+1) int64 "
        "knot/coefficient-column offsets, the build_extension_pack_batch layout) at (B, J) span-packed times -> "
        "(B, K, J) strain. Per-sample body is evaluate_hybrid's verbatim, so rows are bitwise the per-row scalar "
        "call. float64 only; declined rows must be dropped before the launch.");
  def_assemble_imr<double>(m, "assemble_imr64", "Fused masks + cosine blend + reflection mode sum -> (hp, hc)");
  def_assemble_imr<float>(m, "assemble_imr32");
}

// Binds the same C++ functions used in register_element_functions under _host names; project_phi
// and evaluate_hybrid_batch get no _host name here.
void register_element_host_twins(py::module_& m) {
  m.def("evaluate_batch_host", &evaluate_batch, py::arg("breaks"), py::arg("coefs"), py::arg("phi"),
        "Host-space twin of evaluate_batch (dispatch table, R7)");

  def_evaluate_hybrid(m, "evaluate_hybrid_host", "Host-space twin of evaluate_hybrid (dispatch table, R7)");
  def_assemble_imr<double>(m, "assemble_imr64_host", "Host-space twin of assemble_imr64 (dispatch table, R7)");
  def_assemble_imr<float>(m, "assemble_imr32_host");
}

// Exposes BatchEvaluatorT as a Python class owned through a unique_ptr; the setters pass each
// array on after wrapping it, and the evaluation methods hand the instance to the free templates
// above, which plan, allocate and run.
template <class T>
void register_batch_evaluator(py::module_& m) {
  using Ev = Evaluator<T>;
  using C = std::complex<T>;
  // Any T other than double is named BatchEvaluator32; only the double and float instantiations
  // are registered.
  const char* name = std::is_same_v<T, double> ? "BatchEvaluator64" : "BatchEvaluator32";
  // Every method takes its instance as Self<Ev>: an instance whose __init__ never ran is refused.
  py::class_<Ev, std::unique_ptr<Ev>>(m, name)
      .def(py::init([](const carray<T>& breaks, const int32_array& emm, double phase_sign) {
             // The Python keyword is m, and the same name is passed to the int32 wrapper, as for
             // the free functions.
             return std::make_unique<Ev>(arg(breaks), arg(emm, "m"), phase_sign);
           }),
           py::arg("breaks"), py::arg("m"), py::arg("phase_sign"))
      .def(
          "set_coefficients", [](Self<Ev> ev, const carray<C>& coefs) { ev->set_coefficients(arg(coefs)); },
          py::arg("coefs"))
      .def(
          "set_rewind_rates", [](Self<Ev> ev, const carray<T>& rates) { ev->set_rewind_rates(arg(rates)); },
          py::arg("rates"))
      .def(
          "set_mixing",
          [](Self<Ev> ev, const carray<C>& mix, const int32_array& blocks) {
            ev->set_mixing(arg(mix), arg(blocks, "blocks"));
          },
          py::arg("mix"), py::arg("blocks"))
      .def(
          "set_gradient_coefficients",
          [](Self<Ev> ev, const carray<C>& gcoefs) { ev->set_gradient_coefficients(arg(gcoefs)); }, py::arg("gcoefs"))
      .def(
          "evaluate", [](Self<Ev> ev, const carray<T>& phi) { return evaluate_phases(*ev, phi); }, py::arg("phi"))
      .def(
          "evaluate_grad", [](Self<Ev> ev, const carray<T>& phi) { return evaluate_phase_grad(*ev, phi); },
          py::arg("phi"))
      .def(
          "evaluate_time",
          [](Self<Ev> ev, const carray<T>& t, int tau_piece, bool want_phi, int out_lo, int warm_start) {
            // want_phi defaults to true, out_lo and warm_start to 0, so a call giving only t and
            // tau_piece returns all P rows together with phases.
            return evaluate_times(*ev, t, tau_piece, want_phi, out_lo, warm_start);
          },
          py::arg("t"), py::arg("tau_piece"), py::arg("want_phi") = true, py::arg("out_lo") = 0,
          py::arg("warm_start") = 0)
      .def(
          "evaluate_time_grad",
          [](Self<Ev> ev, const carray<T>& t, int tau_piece, int warm_start) {
            return evaluate_time_grad(*ev, t, tau_piece, warm_start);
          },
          py::arg("t"), py::arg("tau_piece"), py::arg("warm_start") = 0)
      .def(
          "release_workspace", [](Self<Ev> ev) { ev->release_workspace(); },
          "Drop this evaluator's retained workspace buffers.  Safe only between invocations; the next call "
          "reallocates.")
      .def(
          "workspace_bytes", [](Self<Ev> ev) { return ev->workspace_bytes(); },
          "Bytes currently retained by this evaluator's workspace.")
      .def(
          "workspace_grows", [](Self<Ev> ev) { return ev->workspace_grows(); },
          "Number of slot (re)allocations since construction -- the shape-class churn counter.")
      .def(
          "tau_nonconverged_count", [](Self<Ev> ev) { return ev->tau_nonconverged_count(); },
          "Samples whose tau-inversion Newton exhausted its iteration cap without converging, cumulative over "
          "evaluate_time / evaluate_time_grad calls since construction or the last reset.  Zero is the healthy "
          "state.")
      .def(
          "reset_tau_nonconverged_count", [](Self<Ev> ev) { ev->reset_tau_nonconverged_count(); },
          "Reset the tau-inversion non-convergence counter to zero.");
}

}  // namespace

// Free functions and twins first, then both evaluator classes; the two aliases come last, after
// the classes they name are in the module.
void register_evaluator(py::module_& m) {
  register_element_functions(m);
  register_element_host_twins(m);
  register_batch_evaluator<double>(m);
  register_batch_evaluator<float>(m);
  def_alias(m, "BatchEvaluatorHost64", "BatchEvaluator64");
  def_alias(m, "BatchEvaluatorHost32", "BatchEvaluator32");
}

}  // namespace dzz
