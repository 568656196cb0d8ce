#pragma once
// anchor_contract64 (and its _device name): out = rows . trend + krows . alpha, every dot
// product a Dot2 sum in a fixed order, so each output is the same bits on any thread count.
#include <Kokkos_Core.hpp>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "gpr/detail/dot2.hpp"
#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "module/staging.hpp"
#include "module/workspace.hpp"

namespace dzz::gpr {

inline constexpr const char* anchor_contract_label = "anchor_contract";

// One-thread cost of one term (a trend or kernel column) of one output's two Dot2 sums: measured
// 1.9-2.9 ns for 1 to 64 rows of 144 to 1000 columns, 20 trend and 100 to 280 kernel terms.
inline constexpr double anchor_contract_term_ns = 2.8;

inline constexpr const char* anchor_rows_slot = "gpr.anchor_contract.rows";
inline constexpr const char* anchor_krows_slot = "gpr.anchor_contract.krows";
inline constexpr const char* anchor_trend_slot = "gpr.anchor_contract.trend";
inline constexpr const char* anchor_alpha_slot = "gpr.anchor_contract.alpha";
inline constexpr const char* anchor_out_slot = "gpr.anchor_contract.out";

// The four extents, read from the first two axes of the arguments (64-bit throughout).
struct AnchorShape {
  std::int64_t n_rows = 0, n_trend = 0, n_kern = 0, n_cols = 0;
};

namespace anchor_detail {

// An empty axis beyond the second leaves fewer values than (d0, d1); it is refused with its own
// message before the shape rule.
template <class T>
void require_leading_values(const ArrayArg<T>& a, const char* name) {
  if (a.shape[0] == 0 || a.shape[1] == 0) return;
  for (int k = 2; k < a.ndim(); ++k)
    if (a.shape[k] == 0)
      throw std::invalid_argument(std::string("anchor_contract: ") + name + " has an empty axis beyond its second");
}

}  // namespace anchor_detail

// Every check, in order; nothing is allocated before they pass.  An axis an argument lacks is the
// binding layer's IndexError.
inline AnchorShape plan_anchor_contract(const ArrayArg<double>& rows, const ArrayArg<std::complex<double>>& trend,
                                        const ArrayArg<double>& krows, const ArrayArg<std::complex<double>>& alpha) {
  const auto mismatch = [] { throw std::invalid_argument("anchor_contract: shape mismatch"); };
  AnchorShape s;
  s.n_rows = extent(rows, 0);
  s.n_trend = extent(rows, 1);
  s.n_kern = extent(krows, 1);
  s.n_cols = extent(trend, 1);
  if (extent(trend, 0) != s.n_trend) mismatch();
  if (extent(alpha, 0) != s.n_kern) mismatch();
  if (extent(alpha, 1) != s.n_cols) mismatch();
  if (extent(krows, 0) != s.n_rows) mismatch();
  anchor_detail::require_leading_values(rows, "rows");
  anchor_detail::require_leading_values(trend, "trend");
  anchor_detail::require_leading_values(krows, "krows");
  anchor_detail::require_leading_values(alpha, "alpha");
  require_axes(rows, {s.n_rows, s.n_trend}, "rows");
  require_axes(trend, {s.n_trend, s.n_cols}, "trend");
  require_axes(krows, {s.n_rows, s.n_kern}, "krows");
  require_axes(alpha, {s.n_kern, s.n_cols}, "alpha");
  return s;
}

// On x86-64 the item is compiled twice, with and without FMA instructions, and the loader
// picks one: the error product is then one instruction instead of a library call.  Either
// way it is the one correctly rounded fma, and contraction stays off, so the bits agree.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define DZZ_ANCHOR_CLONES __attribute__((target_clones("fma", "default")))
#else
#define DZZ_ANCHOR_CLONES
#endif

struct AnchorData {
  const double* rows;   // (n_rows, n_trend)
  const double* trend;  // (n_trend, n_cols) complex, as (real, imag) pairs
  const double* krows;  // (n_rows, n_kern)
  const double* alpha;  // (n_kern, n_cols) complex, as (real, imag) pairs
  double* out;          // (n_rows, n_cols) complex
  AnchorShape s;
};

namespace anchor_detail {

// The real and imaginary Dot2 sums of x against one complex column, side by side; each keeps
// its own order.
inline void dot_column(const double* x, const double* y, std::int64_t n, std::int64_t y_stride, Dot2& re, Dot2& im) {
  for (std::int64_t j = 0; j < n; ++j) {
    const double* yj = y + 2 * j * y_stride;
    re.add(x[j], yj[0]);
    im.add(x[j], yj[1]);
  }
}

// Output i = (r, c): each part is the Dot2 sum of the kernel half plus that of the trend half.
DZZ_ANCHOR_CLONES static void anchor_output(const AnchorData& d, std::int64_t i) {
  const std::int64_t r = i / d.s.n_cols, c = i % d.s.n_cols;
  Dot2 re1, im1, re2, im2;
  dot_column(d.rows + r * d.s.n_trend, d.trend + 2 * c, d.s.n_trend, d.s.n_cols, re1, im1);
  dot_column(d.krows + r * d.s.n_kern, d.alpha + 2 * c, d.s.n_kern, d.s.n_cols, re2, im2);
  d.out[2 * i] = re2.result() + re1.result();
  d.out[2 * i + 1] = im2.result() + im1.result();
}

}  // namespace anchor_detail

// Fills out (n_rows, n_cols), allocated by the caller after plan_anchor_contract.
template <class Space>
void anchor_contract(const Space& space, WorkspacePool& pool, const AnchorShape& s, const double* rows,
                     const std::complex<double>* trend, const double* krows, const std::complex<double>* alpha,
                     std::complex<double>* out) {
  const auto rows_v = stage_in(pool, anchor_rows_slot, rows, s.n_rows, s.n_trend);
  const auto krows_v = stage_in(pool, anchor_krows_slot, krows, s.n_rows, s.n_kern);
  const auto trend_v = stage_in(pool, anchor_trend_slot, trend, s.n_trend, s.n_cols);
  const auto alpha_v = stage_in(pool, anchor_alpha_slot, alpha, s.n_kern, s.n_cols);
  const auto staged = stage_out(pool, anchor_out_slot, out, s.n_rows, s.n_cols);
  const AnchorData d{.rows = rows_v.data,
                     .trend = reinterpret_cast<const double*>(trend_v.data),
                     .krows = krows_v.data,
                     .alpha = reinterpret_cast<const double*>(alpha_v.data),
                     .out = reinterpret_cast<double*>(staged.view.data),
                     .s = s};
  const std::int64_t outputs = saturated_product(s.n_rows, s.n_cols);
  const Space run =
      launch_space(space, work_ns(saturated_product(outputs, s.n_trend + s.n_kern), anchor_contract_term_ns));
  Kokkos::parallel_for(
      anchor_contract_label, Kokkos::RangePolicy<Space, Kokkos::IndexType<std::int64_t>>(run, 0, outputs),
      KOKKOS_LAMBDA(std::int64_t i) { anchor_detail::anchor_output(d, i); });
  copy_back(staged);
}

}  // namespace dzz::gpr
