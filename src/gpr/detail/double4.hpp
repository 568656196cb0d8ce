#pragma once
// Four doubles as one vector value: element-wise products and sums, each rounded by itself (the
// build keeps contraction off), so an element's bits are those of the same scalar steps.
namespace dzz::gpr::detail {

using Double4 = double __attribute__((vector_size(4 * sizeof(double))));

}  // namespace dzz::gpr::detail
