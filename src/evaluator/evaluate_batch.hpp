#pragma once
// evaluate_batch(breaks, coefs, phi): a coefficient tensor at phase samples, through a
// temporary evaluator with m = 0 for every piece, phase_sign 0, no rewind and no mixing.  The
// kernels are evaluate's.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "evaluator/batch_evaluator.hpp"
#include "evaluator/detail/chunks.hpp"
#include "evaluator/evaluate.hpp"

namespace dzz::evaluator {

struct BatchPlan {
  int B = 0, P = 0;
  PhaseShape shape;
};

// The checks of the temporary evaluator's constructor, upload and evaluate, in that order, run
// before anything is allocated (the evaluator's m alone holds P integers).  coefs has at least
// two dimensions: the binding reads coefs.shape[1] through the checked accessor first.
template <class Space, class T>
BatchPlan plan_evaluate_batch(const ArrayArg<T>& breaks, const ArrayArg<std::complex<T>>& coefs,
                              const ArrayArg<T>& phi) {
  using Evaluator = BatchEvaluatorT<T, Space>;
  if (breaks.ndim() != 1) throw std::invalid_argument("breaks and m must be 1d");
  require_indexable(breaks, "breaks");
  const std::int64_t E = breaks.shape[0] - 1;
  Evaluator::check_coefficients(coefs, coefs.ndim() >= 2 ? coefs.shape[1] : -1, E);
  const int B = static_cast<int>(coefs.shape[0]), P = static_cast<int>(coefs.shape[1]);
  if (B == 0) throw std::runtime_error("set_coefficients first");
  const PhaseShape shape = check_phases(B, phi, "phi", phi_message);
  Evaluator::check_evaluable(static_cast<int>(E), static_cast<int>(coefs.shape[3]));
  require_indexable(std::int64_t{B} * P * shape.N, "the result");
  return {.B = B, .P = P, .shape = shape};
}

// Builds the temporary evaluator, uploads coefs and fills `out` (B, P, N), allocated by the
// caller after plan_evaluate_batch.  The evaluator and its pool end with the call.
template <class Space, class T>
void evaluate_batch(const Space& space, const ArrayArg<T>& breaks, const ArrayArg<std::complex<T>>& coefs,
                    const ArrayArg<T>& phi, const BatchPlan& plan, std::complex<T>* out) {
  const std::vector<int> zeros(static_cast<std::size_t>(plan.P), 0);
  const ArrayArg<int> m{.data = zeros.data(), .shape = {plan.P}};
  BatchEvaluatorT<T, Space> ev(breaks, m, 0.0);
  ev.set_coefficients(coefs);
  evaluate(space, ev, phi, plan.shape, out);
}

// Compiled once, in evaluate.cpp.
extern template void evaluate_batch<ParallelSpace, double>(const ParallelSpace&, const ArrayArg<double>&,
                                                           const ArrayArg<std::complex<double>>&,
                                                           const ArrayArg<double>&, const BatchPlan&,
                                                           std::complex<double>*);

}  // namespace dzz::evaluator
