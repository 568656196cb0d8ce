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
#include <utility>
#include <vector>

#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "module/staging.hpp"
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
inline constexpr double median_h2_mag_sample_ns = 45.0;
inline constexpr double median_h2_select_sample_ns = 3.0;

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
  if (v.ndim() != 2) throw std::invalid_argument("v must be (B, N)");
  const std::int64_t B = v.shape[0], N = v.shape[1];
  const std::int64_t K = extent(pnIdx, 0);
  require_dv(dv, B, N);
  require_thetas(thetas, B);
  if (N < 2) throw std::invalid_argument("need at least 2 grid points");
  std::vector<int> slots;
  for (std::int64_t k = 0; k < K; ++k) {
    const int j = index_value(pnIdx, k);
    if (j >= mode_weight_count) throw std::invalid_argument("pn slot out of range");
    slots.push_back(j);
  }
  require_extents(v.shape, "v");
  require_result_size(B, 3, K, "(B, 3, K)");
  return {.B = B, .N = N, .K = K, .j = std::move(slots)};
}

// Fills med2 (B, K) and dmed2 (B, 3, K), zero-filled by the caller, from inputs checked by
// plan_median_h2.  On the calling thread: the inputs staged, both tables of every row, the (B, 8, N) magnitude
// buffer and one index buffer of N ints per thread of the select launch's instance.  Then
// "median_h2_mag" in the chunks of the sample_plan (all eight magnitudes of each sample, so
// that the modes of a row share them) and "median_h2_select" over (row, mode): the item takes its
// thread's index buffer through a unique token, selects the middle samples and evaluates weights
// and partials there only.  Each launch is dealt to the threads as they come free, or runs on the
// calling thread when too small for the team.  Nothing in either kernel allocates or throws.
template <class Space>
void median_h2_batch(const Space& team, const MedianPlan& plan, const double* v_in, const double* dv_in,
                     const double* thetas_in, double* med2, double* dmed2) {
  constexpr int T = sample_tile, H = mode_weight_count;
  const std::int64_t B = plan.B, N = plan.N, K = plan.K;
  CallScratch staged;
  const double* v = stage_in(staged, pn_v_slot, v_in, B, N).data;
  const double* dv = stage_in(staged, pn_dv_slot, dv_in, B, 3, N).data;
  const double* thetas = stage_in(staged, pn_thetas_slot, thetas_in, B, 3).data;
  const auto weights = weight_tables(B, thetas);
  const auto partials = partial_tables(B, thetas);
  // Filled whole by the first kernel, so neither buffer is initialised here.
  const std::unique_ptr<double[]> mag_buffer(new double[static_cast<std::size_t>(B * H * N)]);
  const std::int64_t samples = saturated_product(B, N);
  const Space mag_space = launch_space(team, work_ns(samples, median_h2_mag_sample_ns));
  const Space select_space = launch_space(team, work_ns(saturated_product(samples, K), median_h2_select_sample_ns));
  const Kokkos::Experimental::UniqueToken<Space, Kokkos::Experimental::UniqueTokenScope::Instance> token(select_space);
  const std::int64_t scratch = B * K > 0 ? token.size() * N : 0;
  const std::unique_ptr<int[]> index_buffer(new int[static_cast<std::size_t>(scratch)]);
  const double* wt = weights.data();
  const double* pt = partials.data();
  const int* jk = plan.j.data();
  double* mag = mag_buffer.get();
  int* indices = index_buffer.get();

  const ChunkPlan chunks = sample_plan(mag_space, B, N);
  Kokkos::parallel_for(
      median_h2_mag_label, chunks.policy(mag_space), KOKKOS_LAMBDA(std::int64_t i) {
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
