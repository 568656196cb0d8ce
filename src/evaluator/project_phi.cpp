// The phase projection launcher, in a translation unit of its own.
#include "evaluator/project_phi.hpp"

namespace dzz::evaluator {

template void project_phi<ParallelSpace>(const ParallelSpace&, const ProjectPlan&,
                                         const ArrayArg<std::complex<double>>&, const ArrayArg<std::int64_t>&,
                                         const ArrayArg<double>&, const ArrayArg<double>&, std::complex<double>*);

}  // namespace dzz::evaluator
