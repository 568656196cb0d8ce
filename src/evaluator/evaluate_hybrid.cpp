// The hybrid synthesis launchers, in a translation unit of their own so the kernels compile in
// parallel with the others and with the bindings.
#include "evaluator/evaluate_hybrid.hpp"

#include "evaluator/evaluate_hybrid_batch.hpp"

namespace dzz::evaluator {

template void evaluate_hybrid<ParallelSpace>(const ParallelSpace&, WorkspacePool&, const HybridPlan&,
                                             const ArrayArg<double>&, const ArrayArg<double>&, const ArrayArg<double>&,
                                             const ArrayArg<std::complex<double>>&, const ArrayArg<int>&, double,
                                             const ArrayArg<double>&, const ArrayArg<double>*, std::complex<double>*,
                                             double*);
template void evaluate_hybrid_batch<ParallelSpace>(const ParallelSpace&, WorkspacePool&, const HybridBatchPlan&,
                                                   const ArrayArg<double>&, const ArrayArg<std::int64_t>&,
                                                   const ArrayArg<double>&, const ArrayArg<std::int64_t>&,
                                                   const ArrayArg<double>&, const ArrayArg<std::complex<double>>&,
                                                   const ArrayArg<int>&, double, const ArrayArg<double>&,
                                                   std::complex<double>*);

}  // namespace dzz::evaluator
