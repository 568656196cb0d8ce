// The IMR assembly launchers, in a translation unit of their own.
#include "evaluator/assemble_imr.hpp"

namespace dzz::evaluator {

template void assemble_imr<ParallelSpace, double>(const ParallelSpace&, WorkspacePool&, const AssembleArgs<double>&,
                                                  const AssemblePlan&, double*, double*);
template void assemble_imr<ParallelSpace, float>(const ParallelSpace&, WorkspacePool&, const AssembleArgs<float>&,
                                                 const AssemblePlan&, float*, float*);

}  // namespace dzz::evaluator
