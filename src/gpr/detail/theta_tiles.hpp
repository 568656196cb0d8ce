#pragma once
// The two work items of theta_contract_grad: a (row, group)'s kernel rows, and a column tile's
// contraction for one channel.  The launcher stages the inputs and owns the launches.
#include <Kokkos_Core.hpp>
#include <algorithm>
#include <complex>
#include <cstdint>

#include "gpr/detail/symmetrised_kernel.hpp"
#include "gpr/detail/tile_contract.hpp"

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

// One column tile of one group's block: where its columns start in the planes, and where each
// stored column goes within a row's P x E x O entries.
struct TileColumns {
  int g;
  std::int64_t nt_g, np_g;
  const double* re;
  const double* im;
  std::int64_t dest[column_tile];
  int stored;
};

// One channel's output: C for channel 0, else dC's plane ch - 1, row after row.
struct ChannelOut {
  std::complex<double>* base;
  std::int64_t row_stride;
};

// "theta_contract_grad_apply": one column tile for one channel.  One Kokkos tile holds the four
// channels of one column tile, so the block columns they share are read from memory once and
// then from cache.
struct ApplyTiles {
  ThetaInputs in;
  const int* tile_g;
  const int* tile_c0;
  const double* rows;  // the kernel rows
  std::complex<double>* C;
  std::complex<double>* dC;
  std::int64_t B, G, n_train, nt_max, EO, PEO;

  void operator()(std::int64_t t, std::int64_t ch) const {
    const TileColumns tile = columns_of(t);
    const ChannelOut out = channel(ch);
    const std::int64_t R = tile.nt_g + n_train;
    if (R == 0) {
      store_zeros(tile, out);
      return;
    }
    for (std::int64_t r0 = 0; r0 < R; r0 += row_chunk)
      add_chunk(tile, out, ch, r0, std::min<std::int64_t>(r0 + row_chunk, R));
  }

  TileColumns columns_of(std::int64_t t) const {
    const int g = tile_g[t], c0 = tile_c0[t];
    TileColumns tile{g,
                     in.term_count[g],
                     in.padded_count[g],
                     in.blocks_re + in.block_offset[g] + c0,
                     in.blocks_im + in.block_offset[g] + c0,
                     {},
                     0};
    const std::int64_t nc_g = in.column_count[g];
    for (int k = 0; k < column_tile && c0 + k < nc_g; ++k, ++tile.stored) {
      const std::int64_t col = c0 + k;
      tile.dest[k] = std::int64_t{in.piece_index[in.piece_offset[g] + col / EO]} * EO + col % EO;
    }
    return tile;
  }

  ChannelOut channel(std::int64_t ch) const {
    return ch == 0 ? ChannelOut{C, PEO} : ChannelOut{dC + (ch - 1) * PEO, 3 * PEO};
  }

  // No rows to sum: every stored entry is +0 + 0i.
  void store_zeros(const TileColumns& tile, const ChannelOut& out) const {
    for (std::int64_t b = 0; b < B; ++b)
      for (int k = 0; k < tile.stored; ++k)
        out.base[b * out.row_stride + tile.dest[k]] = std::complex<double>(0.0, 0.0);
  }

  // Rows r0 .. r1 - 1 of the block, for every batch row, two batch rows at a time.  Each stored
  // entry holds its running total between chunks: 0.0 + the first chunk's sum, then plus each
  // further chunk's, exactly as a total kept apart.
  void add_chunk(const TileColumns& tile, const ChannelOut& out, std::int64_t ch, std::int64_t r0,
                 std::int64_t r1) const {
    TileChunk chunk;
    load_chunk(tile.re, tile.im, tile.np_g, r0, r1 - r0, chunk);
    for (std::int64_t b0 = 0; b0 < B; b0 += 2) {
      const int n_rows = b0 + 1 < B ? 2 : 1;
      TileRow pair[2];
      for (int i = 0; i < n_rows; ++i) {
        const std::int64_t row = ((b0 + i) * G + tile.g) * 4 + ch;
        pair[i] = {in.trend_rows + row * nt_max, rows + row * n_train};
      }
      double SR[2][column_tile], SI[2][column_tile];
      chunk_sums(pair, n_rows, tile.nt_g, r0, r1, chunk, SR, SI);
      for (int i = 0; i < n_rows; ++i) {
        std::complex<double>* o = out.base + (b0 + i) * out.row_stride;
        for (int k = 0; k < tile.stored; ++k) {
          const std::complex<double> total = r0 == 0 ? std::complex<double>(0.0, 0.0) : o[tile.dest[k]];
          o[tile.dest[k]] = std::complex<double>(total.real() + SR[i][k], total.imag() + SI[i][k]);
        }
      }
    }
  }
};

}  // namespace dzz::gpr::theta_detail
