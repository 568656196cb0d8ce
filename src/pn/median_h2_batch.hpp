#pragma once
// median_h2_batch: for every row and requested mode, the squared median over the row's v grid
// of one PN weight's magnitude, med2 (B, K), and its theta-gradient, dmed2 (B, 3, K).
#include <Kokkos_Core.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "module/array_arg.hpp"
#include "pn/detail/median_select.hpp"
#include "pn/detail/pn4_series.hpp"
#include "pn/detail/row_tables.hpp"
#include "pn/mode_index.hpp"
#include "pn/weight_rows.hpp"

namespace dzz::pn {

inline constexpr const char* median_h2_mag_label = "median_h2_mag";
inline constexpr const char* median_h2_select_label = "median_h2_select";

// On one core: the eight magnitudes of a sample, and one sample of a (row, mode) selection.  At
// B = 1 and 16, N = 4096 (the best of 10 calls at one thread): 47 ns per sample with no mode, 65
// ns with K = 8, so 2.3 ns per sample and mode.
inline constexpr std::int64_t median_mag_ns = 45;
inline constexpr std::int64_t median_select_ns = 3;

// Sizes and the checked copy of pnIdx (a negative slot skips its mode).
struct MedianPlan {
  std::int64_t B = 0, N = 0, K = 0;
  std::vector<int> j;
};

// Every host check, in order: v (B, N) with K from pnIdx, dv (B, 3, N), thetas (B, 3), N >= 2,
// then pnIdx slot by slot (a slot above 7 is refused).  Last, the extents: the selection indexes
// samples with int, and the results must be addressable.
inline MedianPlan plan_median_h2(const ArrayArg<double>& v, const ArrayArg<double>& dv, const ArrayArg<double>& thetas,
                                 const ArrayArg<int>& pnIdx) {
  MedianPlan p;
  if (v.ndim() != 2) throw std::invalid_argument("v must be (B, N)");
  p.B = v.shape[0], p.N = v.shape[1];
  p.K = extent(pnIdx, 0);
  require_dv(dv, p.B, p.N);
  require_thetas(thetas, p.B);
  if (p.N < 2) throw std::invalid_argument("need at least 2 grid points");
  for (std::int64_t k = 0; k < p.K; ++k) {
    const int j = index_value(pnIdx, k);
    if (j >= mode_weight_count) throw std::invalid_argument("pn slot out of range");
    p.j.push_back(j);
  }
  require_extents(v.shape, "v");
  require_result_size(p.B, 3, p.K, "(B, 3, K)");
  return p;
}

// Fills med2 (B, K) and dmed2 (B, 3, K), zero-filled by the caller, from aligned inputs checked
// by plan_median_h2.  On the calling thread: both tables of every row, the (B, 8, N) magnitude
// buffer and one index buffer of N ints per thread of the select launch's instance.  Then
// "median_h2_mag" in the chunks of the SampleChunks plan (all eight magnitudes of each sample, so
// that the modes of a row share them) and "median_h2_select" over (row, mode): the item takes its
// thread's index buffer through a unique token, selects the middle samples and evaluates weights
// and partials there only.  Each launch is dealt to the threads as they come free, or runs on the
// calling thread when too small for the team.  Nothing in either kernel allocates or throws.
template <class Space>
void median_h2_batch(const Space& team, const MedianPlan& plan, const double* v, const double* dv, const double* thetas,
                     double* med2, double* dmed2) {
  constexpr int T = sample_tile, H = mode_weight_count;
  const std::int64_t B = plan.B, N = plan.N, K = plan.K;
  const auto weights = weight_tables(B, thetas);
  const auto partials = partial_tables(B, thetas);
  // Filled whole by the first kernel, so neither buffer is initialised here.
  const std::unique_ptr<double[]> mag_buffer(new double[static_cast<std::size_t>(B * H * N)]);
  const Space mag_space = rows_space(team, B, N, median_mag_ns);
  const Space select_space = rows_space(team, saturated_product(B, K), N, median_select_ns);
  const Kokkos::Experimental::UniqueToken<Space, Kokkos::Experimental::UniqueTokenScope::Instance> token(select_space);
  const std::int64_t scratch = B * K > 0 ? token.size() * N : 0;
  const std::unique_ptr<int[]> index_buffer(new int[static_cast<std::size_t>(scratch)]);
  const double* wt = weights.data();
  const double* pt = partials.data();
  const int* jk = plan.j.data();
  double* mag = mag_buffer.get();
  int* indices = index_buffer.get();

  const SampleChunks chunks(mag_space, B, N);
  Kokkos::parallel_for(
      median_h2_mag_label, dealt_range(mag_space, 0, B * chunks.C), KOKKOS_LAMBDA(std::int64_t i) {
        const auto [b, begin, end] = chunks.item(i);
        if (begin >= end) return;
        double wf[mode_factor_count];
        mode_weight_factors(wt + b * mode_coeff_count, wf);
        const double* vb = v + b * N;
        double* mb = mag + b * H * N;
        for (std::int64_t n0 = begin; n0 < end; n0 += T) {
          const int m = static_cast<int>(std::min<std::int64_t>(T, end - n0));
          double lnv[T], re[H * T], im[H * T];
          for (int s = 0; s < m; ++s) lnv[s] = std::log(vb[n0 + s]);
          for (int s = 0; s < m; ++s) mode_weights_at<T>(wf, re + s, im + s, vb[n0 + s], lnv[s]);
          for (int h = 0; h < H; ++h)
            for (int s = 0; s < m; ++s) mb[h * N + n0 + s] = std::hypot(re[h * T + s], im[h * T + s]);
        }
      });
  Kokkos::parallel_for(
      median_h2_select_label, dealt_range(select_space, 0, B * K), KOKKOS_LAMBDA(std::int64_t a) {
        const std::int64_t b = a / K, k = a % K;
        const int j = jk[k];
        if (j < 0) return;
        const int id = token.acquire();
        int mid[2];
        const int M = middle_samples(mag + (b * H + j) * N, static_cast<int>(N), indices + id * N, mid);
        token.release(id);
        double d[3];
        median_h2_at(wt + b * mode_coeff_count, pt + b * dmode_coeff_count, j, v + b * N, dv + b * 3 * N, N, mid, M,
                     med2[b * K + k], d);
        for (int p = 0; p < 3; ++p) dmed2[(b * 3 + p) * K + k] = d[p];
      });
  select_space.fence();  // the tables and buffers go out of scope
}

}  // namespace dzz::pn
