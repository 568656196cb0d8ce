// The evaluate_time launcher of both evaluator classes, in a translation unit of its own so the
// kernels compile in parallel with each other and with the bindings.
#include "evaluator/evaluate_time.hpp"

namespace dzz::evaluator {

template void evaluate_time<ParallelSpace, double>(const ParallelSpace&, BatchEvaluatorT<double, ParallelSpace>&,
                                                   const ArrayArg<double>&, const TimePlan&, std::complex<double>*,
                                                   double*);
template void evaluate_time<ParallelSpace, float>(const ParallelSpace&, BatchEvaluatorT<float, ParallelSpace>&,
                                                  const ArrayArg<float>&, const TimePlan&, std::complex<float>*,
                                                  float*);

}  // namespace dzz::evaluator
