#pragma once
// dc_grid_batch: the theta-gradient of K PN-weighted mode coefficients on each row's phi grid,
// (B, 3, K, N) complex, for a whole batch in one launch.
#include <Kokkos_Core.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "module/staging.hpp"
#include "pn/detail/dc_terms.hpp"
#include "pn/detail/pn4_series.hpp"
#include "pn/detail/row_tables.hpp"
#include "pn/mode_index.hpp"
#include "pn/weight_rows.hpp"

namespace dzz::pn {

inline constexpr const char* dc_grid_batch_label = "dc_grid_batch";

inline constexpr const char* dc_vals_slot = "pn.dc_grid_batch.vals";
inline constexpr const char* dc_w_slot = "pn.dc_grid_batch.w";
inline constexpr const char* dc_dw_slot = "pn.dc_grid_batch.dw";

// Samples per tile of a dc work item.  Each mode of a tile reads four to eight piece rows and
// writes three result rows: runs of 64 samples (1 KiB per row) keep those many streams long
// enough for the prefetchers, and the tile's weights and partials (40 KiB) near the core.
inline constexpr int dc_tile = 64;

// One sample's weights, partials and first mode, and each further mode of it, on one core: 43 ns
// per sample with K = 1 and 141 ns with K = 8 at B = 1 and 8, N = 4096 (the best of 10 calls at
// one thread), so 14 ns per mode above 29 ns.
inline constexpr double dc_grid_batch_sample_ns = 45.0;
inline constexpr double dc_grid_batch_mode_ns = 15.0;

// The result is written once and never read by the kernel: on x86 the stores stream past the
// cache, so that a fresh result's lines are not first read in from memory (as much traffic again
// as the stores themselves).  The same bits either way; streaming needs a 16-byte aligned result.
inline void store_result(double* p, Cx z, bool stream) {
#if defined(__SSE2__)
  if (stream) {
    _mm_stream_pd(p, _mm_set_pd(z.im, z.re));
    return;
  }
#endif
  p[0] = z.re, p[1] = z.im;
}

// Streamed stores are weakly ordered: each work item drains its own before it ends.
inline void finish_results() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

struct DcArgs {
  ArrayArg<std::complex<double>> vals;
  ArrayArg<double> v, dv, thetas;
  ArrayArg<int> dIdx, rIdx, pnIdx, emm;
  ArrayArg<double> W, dW;
};

// Sizes and the checked copies of the mode arrays: primary piece d, blended piece r (negative:
// not blended), PN slot j, and the phase factor ph = exp(i (m pi / 2 - pi)) of each mode.
struct DcPlan {
  std::int64_t B = 0, G = 0, N = 0, K = 0;
  std::vector<int> d, r, j;
  std::vector<double> ph_re, ph_im;
};

// Every host check, in order: the shapes (vals fixes B, G, N and dIdx fixes K); then mode by
// mode the three index reads, the piece-slot test (in 64 bits: a slot of 2**31 - 1 plus three
// must not wrap) and the PN-slot test; then emm, once every mode has passed.  Last, the size of
// the result.
inline DcPlan plan_dc_grid(const DcArgs& a) {
  if (a.vals.ndim() != 3) throw std::invalid_argument("vals must be (B, G, N)");
  const std::int64_t B = a.vals.shape[0], G = a.vals.shape[1], N = a.vals.shape[2];
  const std::int64_t K = extent(a.dIdx, 0);
  require_shape(a.v, {B, N}, "v must be (B, N)");
  require_dv(a.dv, B, N);
  require_thetas(a.thetas, B);
  require_mode_arrays({&a.rIdx, &a.pnIdx, &a.emm}, K);
  require_shape(a.W, {B, K}, "W must be (B, K)");
  require_shape(a.dW, {B, 3, K}, "dW must be (B, 3, K)");

  std::vector<int> direct, ratio, slot;
  for (std::int64_t k = 0; k < K; ++k) {
    const int d = index_value(a.dIdx, k), r = index_value(a.rIdx, k), j = index_value(a.pnIdx, k);
    if (d < 0 || std::int64_t{d} + 3 >= G || std::int64_t{r} + 3 >= G)
      throw std::invalid_argument("piece slot out of range in vals");
    if (!pn_slot_in_range(j)) throw std::invalid_argument("pn slot out of range");
    direct.push_back(d), ratio.push_back(r), slot.push_back(j);
  }
  std::vector<double> ph_re, ph_im;
  constexpr double pi = 3.141592653589793;
  for (std::int64_t k = 0; k < K; ++k) {
    const double phi = (static_cast<double>(index_value(a.emm, k)) * pi) * 0.5 - pi;
    double s = 0.0, c = 0.0;
    ::sincos(phi, &s, &c);  // one call for both: the C library's sin and cos, to the bit
    ph_re.push_back(c), ph_im.push_back(s);
  }
  require_result_size(B, 3 * K, N, "(B, 3, K, N)");
  return {.B = B,
          .G = G,
          .N = N,
          .K = K,
          .d = std::move(direct),
          .r = std::move(ratio),
          .j = std::move(slot),
          .ph_re = std::move(ph_re),
          .ph_im = std::move(ph_im)};
}

// The inputs the launch reads, each aligned.
struct DcInputs {
  const std::complex<double>* vals;
  const double *v, *dv, *thetas, *W, *dW;
};

// The inputs as their checked extents read them, each where it lies or, misaligned, copied to a
// slot of `store`.
template <class Store>
DcInputs stage_dc_inputs(Store& store, const DcArgs& a, const DcPlan& p) {
  return {.vals = stage_in(store, dc_vals_slot, a.vals.data, p.B, p.G, p.N).data,
          .v = stage_in(store, pn_v_slot, a.v.data, p.B, p.N).data,
          .dv = stage_in(store, pn_dv_slot, a.dv.data, p.B, 3, p.N).data,
          .thetas = stage_in(store, pn_thetas_slot, a.thetas.data, p.B, 3).data,
          .W = stage_in(store, dc_w_slot, a.W.data, p.B, p.K).data,
          .dW = stage_in(store, dc_dw_slot, a.dW.data, p.B, 3, p.K).data};
}

// Fills out (B, 3, K, N) for a plan of plan_dc_grid: the inputs staged, both tables of every row
// on the calling thread, then one launch over the chunks of every row (on the calling thread when
// too small for the team), dealt to the threads as they come free.  Work item i takes its row and
// run of samples from the launch instance's sample_plan; it forms its row's weight factors and
// copies its partials table once, then takes its samples tile by tile: the logarithms, the 8
// weights and the 32 partials of the tile (the modes share them), then mode by mode and
// parameter by parameter the tile's samples.  Each element of out takes the same operations
// whichever tile, chunk or thread it falls in.
template <class Space>
void dc_grid_batch(const Space& team, const DcPlan& plan, const DcArgs& args, std::complex<double>* out) {
  constexpr int T = dc_tile, H = mode_weight_count, D = dmode_weight_count;
  CallScratch scratch;
  const DcInputs in = stage_dc_inputs(scratch, args, plan);
  const std::int64_t B = plan.B, G = plan.G, N = plan.N, K = plan.K;
  const auto weights = weight_tables(B, in.thetas);
  const auto partials = partial_tables(B, in.thetas);
  const double *v = in.v, *dv = in.dv, *W = in.W, *dW = in.dW;
  const double* wt = weights.data();
  const double* pt = partials.data();
  const int *dk = plan.d.data(), *rk = plan.r.data(), *jk = plan.j.data();
  const double *ph_re = plan.ph_re.data(), *ph_im = plan.ph_im.data();
  // complex<double> is laid out as double[2].
  const double* vr = reinterpret_cast<const double*>(in.vals);
  double* o = reinterpret_cast<double*>(out);
  const bool stream = reinterpret_cast<std::uintptr_t>(out) % 16 == 0;

  const std::int64_t samples = saturated_product(B, N);
  const Space space =
      launch_space(team, saturated_sum(work_ns(samples, dc_grid_batch_sample_ns),
                                       work_ns(saturated_product(samples, K - 1), dc_grid_batch_mode_ns)));
  const ChunkPlan chunks = sample_plan(space, B, N);
  Kokkos::parallel_for(
      dc_grid_batch_label, chunks.policy(space), KOKKOS_LAMBDA(std::int64_t i) {
        const auto [b, begin, end] = chunks.item(i);
        if (begin >= end || K == 0) return;
        double wf[mode_factor_count], pf[dmode_coeff_count];
        mode_weight_factors(wt + b * mode_coeff_count, wf);
        for (int s = 0; s < dmode_coeff_count; ++s) pf[s] = pt[b * dmode_coeff_count + s];
        const double* vb = v + b * N;
        const double* dvb = dv + b * 3 * N;
        for (std::int64_t n0 = begin; n0 < end; n0 += T) {
          const int m = static_cast<int>(std::min<std::int64_t>(T, end - n0));
          double lnv[T], hre[H * T], him[H * T], dre[D * T], dim[D * T];
          for (int s = 0; s < m; ++s) lnv[s] = std::log(vb[n0 + s]);
          for (int s = 0; s < m; ++s) mode_weights_at<T>(wf, hre + s, him + s, vb[n0 + s], lnv[s]);
          for (int s = 0; s < m; ++s) dmode_weights_at<T>(pf, dre + s, dim + s, vb[n0 + s], lnv[s]);
          for (std::int64_t k = 0; k < K; ++k) {
            const int j = jk[k];
            const std::int64_t d = dk[k], r = rk[k];
            const Cx ph{ph_re[k], ph_im[k]};
            const double* hr = hre + j * T;
            const double* hi = him + j * T;
            const double* dvr = dre + 4 * j * T;  // d h_j / dv; d h_j / dtheta_p follows at (1 + p) T
            const double* dvi = dim + 4 * j * T;
            const double* V = vr + 2 * ((b * G + d) * N + n0);
            if (r < 0) {
              for (int p = 0; p < 3; ++p) {
                const double* dV = vr + 2 * ((b * G + d + 1 + p) * N + n0);
                double* ob = o + 2 * (((b * 3 + p) * K + k) * N + n0);
                for (int s = 0; s < m; ++s) {
                  const Cx h{hr[s], hi[s]};
                  const Cx Dh = total_partial({dvr[s], dvi[s]}, dvb[p * N + n0 + s],
                                              {dvr[(1 + p) * T + s], dvi[(1 + p) * T + s]});
                  const Cx dc = weighted_piece_partial(ph, h, Dh, {V[2 * s], V[2 * s + 1]}, {dV[2 * s], dV[2 * s + 1]});
                  store_result(ob + 2 * s, dc, stream);
                }
              }
              continue;
            }
            const double w = W[b * K + k];
            const double one_minus_w = 1.0 - w;
            const double* U = vr + 2 * ((b * G + r) * N + n0);
            for (int p = 0; p < 3; ++p) {
              const double dw = dW[(b * 3 + p) * K + k];
              const double* dV = vr + 2 * ((b * G + d + 1 + p) * N + n0);
              const double* dU = vr + 2 * ((b * G + r + 1 + p) * N + n0);
              double* ob = o + 2 * (((b * 3 + p) * K + k) * N + n0);
              for (int s = 0; s < m; ++s) {
                const Cx h{hr[s], hi[s]};
                const Cx Us{U[2 * s], U[2 * s + 1]};
                const Cx Dh =
                    total_partial({dvr[s], dvi[s]}, dvb[p * N + n0 + s], {dvr[(1 + p) * T + s], dvi[(1 + p) * T + s]});
                const Cx X = cx_mul(ph, cx_mul(h, Us));
                const Cx dX = weighted_piece_partial(ph, h, Dh, Us, {dU[2 * s], dU[2 * s + 1]});
                const Cx dc =
                    blended_partial(dX, {dV[2 * s], dV[2 * s + 1]}, X, {V[2 * s], V[2 * s + 1]}, w, one_minus_w, dw);
                store_result(ob + 2 * s, dc, stream);
              }
            }
          }
        }
        finish_results();
      });
  space.fence();  // the tables and staged inputs go out of scope
}

}  // namespace dzz::pn
