#pragma once
// Four or eight doubles as one vector value: element-wise products and sums, each rounded by
// itself (the build keeps contraction off), so an element's bits are those of the same scalar
// steps whatever registers the target gives the value.
namespace dzz::gpr::detail {

using Double4 = double __attribute__((vector_size(4 * sizeof(double))));
using Double8 = double __attribute__((vector_size(8 * sizeof(double))));

template <class V>
inline constexpr int doubles_in = static_cast<int>(sizeof(V) / sizeof(double));

}  // namespace dzz::gpr::detail
