// The evaluate_time_grad launcher of both evaluator classes, in a translation unit of its own so the
// kernels compile in parallel with each other and with the bindings.
#include "evaluator/evaluate_time_grad.hpp"

namespace dzz::evaluator {

template void evaluate_time_grad<ParallelSpace, double>(const ParallelSpace&, BatchEvaluatorT<double, ParallelSpace>&,
                                                        const ArrayArg<double>&, const TimeGradPlan&,
                                                        std::complex<double>*, std::complex<double>*, double*);
template void evaluate_time_grad<ParallelSpace, float>(const ParallelSpace&, BatchEvaluatorT<float, ParallelSpace>&,
                                                       const ArrayArg<float>&, const TimeGradPlan&,
                                                       std::complex<float>*, std::complex<float>*, float*);

}  // namespace dzz::evaluator
