// The evaluate launcher of both evaluator classes, in a translation unit of its own so the
// kernels compile in parallel with each other and with the bindings.
#include "evaluator/evaluate.hpp"

#include "evaluator/evaluate_batch.hpp"

namespace dzz::evaluator {

template void evaluate<ParallelSpace, double>(const ParallelSpace&, BatchEvaluatorT<double, ParallelSpace>&,
                                              const ArrayArg<double>&, const PhaseShape&, std::complex<double>*);
template void evaluate<ParallelSpace, float>(const ParallelSpace&, BatchEvaluatorT<float, ParallelSpace>&,
                                             const ArrayArg<float>&, const PhaseShape&, std::complex<float>*);
template void evaluate_batch<ParallelSpace, double>(const ParallelSpace&, const ArrayArg<double>&,
                                                    const ArrayArg<std::complex<double>>&, const ArrayArg<double>&,
                                                    const BatchPlan&, std::complex<double>*);

}  // namespace dzz::evaluator
