#pragma once
// The two work items of theta_contract_grad: a (row, group)'s kernel rows, and a span of columns'
// contraction for a run of batch rows.  The launcher stages the inputs and owns the launches.
#include <Kokkos_Core.hpp>
#include <algorithm>
#include <complex>
#include <cstdint>

#include "gpr/detail/symmetrised_kernel.hpp"
#include "gpr/detail/tile_contract.hpp"
#include "module/exec_space.hpp"

namespace dzz::gpr::theta_detail {

// The inputs as the kernels read them: where they lie, or their slots' copies.
struct ThetaInputs {
  const double* coordinates;         // (B, 3)
  const double* jacobian;            // (B, 3, 3)
  const double* trend_rows;          // (B, G, 4, nt_max)
  const double* training;            // (n_train, 3)
  const double* parity_sign;         // (G,)
  const double* length_scale;        // (G, 3)
  const int* term_count;             // (G,)
  const int* column_count;           // (G,)
  const int* padded_count;           // (G,)
  const int* piece_offset;           // (G + 1,)
  const int* piece_index;            // (L,)
  const std::int64_t* block_offset;  // (G + 1,)
  const double* blocks_re;           // plane
  const double* blocks_im;           // plane
};

// "theta_contract_grad_rows": the four kernel rows of batch row b against group g's training
// points, channel c of point n at rows[((b * G + g) * 4 + c) * n_train + n].
struct KernelRows {
  ThetaInputs in;
  double* rows;
  std::int64_t G, n_train;

  KOKKOS_INLINE_FUNCTION void operator()(std::int64_t b, std::int64_t g) const {
    const KernelRowFrame f =
        kernel_row_frame(in.coordinates + 3 * b, in.length_scale + 3 * g, in.parity_sign[g], in.jacobian + 9 * b);
    double* out = rows + (b * G + g) * 4 * n_train;
    for (std::int64_t n = 0; n < n_train; ++n) {
      double k[4];
      symmetrised_kernel(f, in.training + 3 * n, k);
      for (int c = 0; c < 4; ++c) out[c * n_train + n] = k[c];
    }
  }
};

// One span of one group's block: where its columns start in the planes, and where each stored
// column goes within a row's P x E x O entries.
struct SpanColumns {
  int g;
  std::int64_t nt_g, np_g;
  const double* re;
  const double* im;
  int width;   // columns of the span, a whole number of tiles
  int stored;  // the first `stored` columns are the group's, the rest padding
  std::int64_t dest[span_columns];
};

// One channel's output: C for channel 0, else dC's plane ch - 1, row after row.
struct ChannelOut {
  std::complex<double>* base;
  std::int64_t row_stride;
};

// Batch rows per pass over a span's block rows: their sums, kernel rows and the band stay in
// cache together, so a long run of rows reads the block once per pass of this many rows.
inline constexpr std::int64_t apply_row_block = 32;

// "theta_contract_grad_apply": work item i of the plan takes span plan.item(i).row, counted over
// the groups in order, for the batch rows [begin, end).  It walks the span's block rows in bands
// of 32, each copied once into one of the thread's two copies while the band before is summed
// from the other, and adds every tile, channel and row of the item into their running totals,
// which live in the outputs between bands.
struct ApplySpans {
  ThetaInputs in;
  const std::int64_t* span_offset;  // (G + 1): the first span of each group
  const double* rows;               // the kernel rows
  std::complex<double>* C;
  std::complex<double>* dC;
  ChunkPlan plan;
  std::int64_t G, n_train, nt_max, EO, PEO;

  // copies: the thread's two band copies, one summed while the other fills.
  void operator()(std::int64_t i, BandCopy* copies) const {
    const ChunkPlan::Item item = plan.item(i);
    if (item.begin >= item.end) return;
    SpanColumns span;
    columns_of(item.row, span);
    const std::int64_t R = span.nt_g + n_train;
    if (R == 0) {
      store_zeros(span, item.begin, item.end);
      return;
    }
    const int tiles = span.width / column_tile;
    for (std::int64_t b0 = item.begin; b0 < item.end; b0 += apply_row_block) {
      const std::int64_t b1 = std::min(b0 + apply_row_block, item.end);
      // The first band is copied as the second is fetched, a row of each at a time.
      const std::int64_t n0 = std::min<std::int64_t>(band_rows, R);
      FetchAhead second = fetch_ahead(span, n0, R);
      for (std::int64_t j = 0; j < n0; ++j) {
        copy_rows(span, 0, j, j + 1, copies[0]);
        second.step_row();
      }
      for (std::int64_t r0 = 0, n = 0; r0 < R; r0 += band_rows, ++n) {
        const std::int64_t r1 = std::min<std::int64_t>(r0 + band_rows, R);
        // The next band is copied while this one is summed, a share of its rows per tile, so the
        // reads from memory overlap the arithmetic.
        const std::int64_t next = std::min<std::int64_t>(band_rows, R - r1);
        const BandCopy& band = copies[n % 2];
        BandCopy& fill = copies[(n + 1) % 2];
        // And the band after it is fetched towards the cache a line at a time, spread over this
        // band's sums, so that copy finds its rows there.
        FetchAhead ahead = fetch_ahead(span, std::min(R, r1 + next), R);
        for (int k = 0; k < tiles; ++k) {
          copy_rows(span, r1, k * next / tiles, (k + 1) * next / tiles, fill);
          add_band(span, k, r0, r1, b0, b1, band, ahead);
        }
      }
    }
  }

  // The band from block row r0 of R, to be fetched towards the cache (none when r0 = R).
  static FetchAhead fetch_ahead(const SpanColumns& span, std::int64_t r0, std::int64_t R) {
    const std::int64_t rows = std::min<std::int64_t>(band_rows, R - r0);
    const std::int64_t first = rows > 0 ? r0 * span.np_g : 0;  // no pointer past the block
    return {.re = span.re + first, .im = span.im + first, .np = span.np_g, .width = span.width, .rows = rows};
  }

  // Rows j0 .. j1 - 1 of the band from block row r0 into its copy.
  static void copy_rows(const SpanColumns& span, std::int64_t r0, std::int64_t j0, std::int64_t j1, BandCopy& copy) {
    const auto bytes = static_cast<std::size_t>(span.width) * sizeof(double);
    for (std::int64_t j = j0; j < j1; ++j) {
      std::memcpy(copy.re + j * copy_stride, span.re + (r0 + j) * span.np_g, bytes);
      std::memcpy(copy.im + j * copy_stride, span.im + (r0 + j) * span.np_g, bytes);
    }
  }

  void columns_of(std::int64_t s, SpanColumns& span) const {
    const int g = static_cast<int>(std::upper_bound(span_offset, span_offset + G + 1, s) - span_offset) - 1;
    const std::int64_t c0 = (s - span_offset[g]) * span_columns;
    const std::int64_t np_g = in.padded_count[g], nc_g = in.column_count[g];
    span.g = g;
    span.nt_g = in.term_count[g];
    span.np_g = np_g;
    span.re = in.blocks_re + in.block_offset[g] + c0;
    span.im = in.blocks_im + in.block_offset[g] + c0;
    span.width = static_cast<int>(std::min<std::int64_t>(span_columns, np_g - c0));
    span.stored = static_cast<int>(std::clamp<std::int64_t>(nc_g - c0, 0, span.width));
    for (int k = 0; k < span.stored; ++k) {
      const std::int64_t col = c0 + k;
      span.dest[k] = std::int64_t{in.piece_index[in.piece_offset[g] + col / EO]} * EO + col % EO;
    }
  }

  ChannelOut channel(std::int64_t ch) const {
    return ch == 0 ? ChannelOut{.base = C, .row_stride = PEO}
                   : ChannelOut{.base = dC + (ch - 1) * PEO, .row_stride = 3 * PEO};
  }

  // No rows to sum: every stored entry is +0 + 0i.
  void store_zeros(const SpanColumns& span, std::int64_t b0, std::int64_t b1) const {
    for (std::int64_t ch = 0; ch < 4; ++ch) {
      const ChannelOut out = channel(ch);
      for (std::int64_t b = b0; b < b1; ++b)
        for (int k = 0; k < span.stored; ++k)
          out.base[b * out.row_stride + span.dest[k]] = std::complex<double>(0.0, 0.0);
    }
  }

  // Tile k of the band of rows r0 .. r1 - 1 for batch rows b0 .. b1 - 1 and their four channels,
  // shared_pairs (row, channel) pairs at a time, row after row.  Each stored entry holds its
  // running total between bands: 0.0 + the first band's sum, then plus each further band's,
  // exactly as a total kept apart.
  void add_band(const SpanColumns& span, int k, std::int64_t r0, std::int64_t r1, std::int64_t b0, std::int64_t b1,
                const BandCopy& band, FetchAhead& ahead) const {
    const int first = k * column_tile;
    const int stored = std::clamp(span.stored - first, 0, column_tile);
    const std::int64_t* dest = span.dest + first;
    static_assert(4 % shared_pairs == 0, "a batch row's four channels fill whole shares");
    for (std::int64_t e = 0; e < 4 * (b1 - b0); e += shared_pairs) {
      TileRow pairs[shared_pairs];
      std::complex<double>* o[shared_pairs];
      for (int i = 0; i < shared_pairs; ++i) {
        const std::int64_t b = b0 + (e + i) / 4, ch = (e + i) % 4;
        const std::int64_t row = (b * G + span.g) * 4 + ch;
        pairs[i] = {.trend = in.trend_rows + row * nt_max, .krow = rows + row * n_train};
        const ChannelOut out = channel(ch);
        o[i] = out.base + b * out.row_stride;
      }
      double SR[shared_pairs][column_tile], SI[shared_pairs][column_tile];
      band_sums(pairs, span.nt_g, r0, r1, band.re + first, band.im + first, ahead, SR, SI);
      for (int i = 0; i < shared_pairs; ++i)
        for (int c = 0; c < stored; ++c) {
          const std::complex<double> total = r0 == 0 ? std::complex<double>(0.0, 0.0) : o[i][dest[c]];
          o[i][dest[c]] = std::complex<double>(total.real() + SR[i][c], total.imag() + SI[i][c]);
        }
    }
  }
};

}  // namespace dzz::gpr::theta_detail
