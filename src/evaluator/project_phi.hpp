#pragma once
// project_phi(y, i0, w, p2s): (B, K, N) samples on a phase grid onto (B, K, E, O) element
// coefficients through a linear-interpolation stencil and a physical-to-spectral matrix.
//
// No workspace pool: inputs are read where they lie, or from an aligned copy of their own when
// their buffer is not aligned to the element size, and the kernel writes the result directly.
#include <Kokkos_Core.hpp>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "evaluator/detail/project_phi.hpp"
#include "module/array_arg.hpp"
#include "module/exec_space.hpp"

namespace dzz::evaluator {

inline constexpr const char* project_phi_label = "project_phi";

struct ProjectPlan {
  std::int64_t B = 0, K = 0, N = 0, E = 0;
  int C = 0, O = 0;
};

// Every check, in order, before anything is allocated.
inline ProjectPlan plan_project_phi(const ArrayArg<std::complex<double>>& y, const ArrayArg<std::int64_t>& i0,
                                    const ArrayArg<double>& w, const ArrayArg<double>& p2s) {
  if (y.ndim() != 3) throw std::invalid_argument("y must be (B, K, N)");
  if (p2s.ndim() != 2) throw std::invalid_argument("p2s must be (O, C)");
  const std::int64_t L = extent(i0, 0);
  // A stencil of more dimensions would pass on its first extent alone and be over-read.
  if (i0.ndim() != 1) throw std::invalid_argument("i0 must be (E * C,)");
  require_extents(y.shape, "y");
  require_extents(p2s.shape, "p2s");
  require_extents(i0.shape, "i0");
  const std::int64_t N = y.shape[2];
  const int C = static_cast<int>(p2s.shape[1]);
  if (C == 0 || L % C != 0) throw std::invalid_argument("stencil length must be E * C");
  if (extent(w, 0) != L || w.ndim() != 1) throw std::invalid_argument("w must match i0");
  if (C > max_collocation) throw std::invalid_argument("collocation order > 64");
  // Every index in [0, N - 2]: j + 1 is never computed, so 2**63 - 1 cannot wrap past the test.
  for (std::int64_t i = 0; i < L; ++i) {
    const std::int64_t j = value_at(i0, i);
    if (j < 0 || j >= N - 1) throw std::invalid_argument("stencil index out of range");
  }
  return {.B = y.shape[0], .K = y.shape[1], .N = N, .E = L / C, .C = C, .O = static_cast<int>(p2s.shape[0])};
}

namespace project_detail {

// The array's data, or an aligned copy of it in `store` when its buffer is misaligned.
template <class T>
const T* aligned_data(const ArrayArg<T>& a, std::vector<T>& store) {
  if (reinterpret_cast<std::uintptr_t>(a.data) % sizeof(T) == 0) return a.data;
  store = copy_values(a);
  return store.data();
}

}  // namespace project_detail

// The one-thread time of one (row, mode, element) item, project_item_ns, plus project_entry_ns
// per entry of the C x O matrix it applies.  Measured at KOKKOS_NUM_THREADS=1 (medians of 7, the
// VM shared with other builds): 44.9 ns an item at (B, K, E, C, O) = (4, 8, 40, 8, 8), 37.8 at
// (1, 16, 100, 5, 6).
inline constexpr double project_item_ns = 15.0;
inline constexpr double project_entry_ns = 0.5;

// Fills `out` (B, K, E, O), allocated by the caller after plan_project_phi; one launch, none when
// there is no coefficient to write.
template <class Space>
void project_phi(const Space& space, const ProjectPlan& plan, const ArrayArg<std::complex<double>>& y,
                 const ArrayArg<std::int64_t>& i0, const ArrayArg<double>& w, const ArrayArg<double>& p2s,
                 std::complex<double>* out) {
  std::vector<std::complex<double>> y_copy;
  std::vector<std::int64_t> i0_copy;
  std::vector<double> w_copy, p2s_copy;
  const ProjectStencil s{.y = reinterpret_cast<const double*>(project_detail::aligned_data(y, y_copy)),
                         .i0 = project_detail::aligned_data(i0, i0_copy),
                         .w = project_detail::aligned_data(w, w_copy),
                         .p2s = project_detail::aligned_data(p2s, p2s_copy),
                         .out = reinterpret_cast<double*>(out),
                         .N = plan.N,
                         .E = plan.E,
                         .C = plan.C,
                         .O = plan.O};
  // With no coefficient to write (O = 0) the items would interpolate for nothing.
  const std::int64_t items = plan.O == 0 ? 0 : plan.B * plan.K * plan.E;
  if (items == 0) return;
  const std::int64_t work =
      saturated_sum(work_ns(items, project_item_ns),
                    work_ns(saturated_product(items, std::int64_t{plan.C} * plan.O), project_entry_ns));
  Kokkos::parallel_for(
      project_phi_label,
      Kokkos::RangePolicy<Space, Kokkos::IndexType<std::int64_t>>(launch_space(space, work), 0, items),
      KOKKOS_LAMBDA(std::int64_t a) { project_item(s, a); });
}

// Compiled once, in project_phi.cpp.
extern template void project_phi<ParallelSpace>(const ParallelSpace&, const ProjectPlan&,
                                                const ArrayArg<std::complex<double>>&, const ArrayArg<std::int64_t>&,
                                                const ArrayArg<double>&, const ArrayArg<double>&,
                                                std::complex<double>*);

}  // namespace dzz::evaluator
