// The evaluate_grad launcher of both evaluator classes, in a translation unit of its own so the
// kernels compile in parallel with each other and with the bindings.
#include "evaluator/evaluate_grad.hpp"

namespace dzz::evaluator {

template void evaluate_grad<ParallelSpace, double>(const ParallelSpace&, BatchEvaluatorT<double, ParallelSpace>&,
                                                   const ArrayArg<double>&, const PhaseShape&, std::complex<double>*,
                                                   std::complex<double>*);
template void evaluate_grad<ParallelSpace, float>(const ParallelSpace&, BatchEvaluatorT<float, ParallelSpace>&,
                                                  const ArrayArg<float>&, const PhaseShape&, std::complex<float>*,
                                                  std::complex<float>*);

}  // namespace dzz::evaluator
