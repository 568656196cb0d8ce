#pragma once
// theta_contract_grad: a batch's coefficient tensor C (B, P, E, O) and its theta-gradient dC
// (B, 3, P, E, O) from kernel coordinates, their Jacobian, trend rows and per-group blocks.
//
// Each group's block stacks its trend coefficients over its kernel weights: nt_g + n_train rows
// of np_g columns, np_g being the group's nc_g = pieces x E x O columns padded to whole 8-column
// tiles.  "theta_contract_grad_rows" forms the kernel rows (value and three theta-derivatives,
// the Jacobian folded in) per (row, group); "theta_contract_grad_apply" contracts trend and
// kernel rows with the block per (tile, channel), channel 0 into C and 1 to 3 into dC.
#include <Kokkos_Core.hpp>
#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpr/detail/symmetrised_kernel.hpp"
#include "gpr/detail/tile_contract.hpp"
#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "module/staging.hpp"
#include "module/workspace.hpp"

namespace dzz::gpr {

inline constexpr const char* theta_rows_label = "theta_contract_grad_rows";
inline constexpr const char* theta_apply_label = "theta_contract_grad_apply";

// View labels, which are also the slot keys of misaligned arguments.
struct ThetaContractSlots {
  static constexpr const char* u = "tcg_u";
  static constexpr const char* jac = "tcg_jac";
  static constexpr const char* trend = "tcg_trend";
  static constexpr const char* train = "tcg_trainU";
  static constexpr const char* sign = "tcg_sign";
  static constexpr const char* ls = "tcg_ls";
  static constexpr const char* nt = "tcg_nt";
  static constexpr const char* nc = "tcg_nc";
  static constexpr const char* np = "tcg_np";
  static constexpr const char* pofs = "tcg_pofs";
  static constexpr const char* pidx = "tcg_pidx";
  static constexpr const char* bofs = "tcg_bofs";
  static constexpr const char* re = "tcg_blk_re";
  static constexpr const char* im = "tcg_blk_im";
  static constexpr const char* C = "tcg_C";
  static constexpr const char* dC = "tcg_dC";
  static constexpr const char* tile_g = "tcg_tile_g";
  static constexpr const char* tile_c0 = "tcg_tile_c0";
  static constexpr const char* kernel_rows = "tcg_kernel_rows";
};

// The seventeen arguments, in Python order.
struct ThetaContractArgs {
  ArrayArg<double> u, jac, trend, train, sign, ls;
  ArrayArg<int> nt, nc, np, pofs, pidx;
  ArrayArg<std::int64_t> bofs;
  ArrayArg<double> re, im;
  int P = 0, E = 0, O = 0;
};

// Sizes of one call, every one of them checked.
struct ThetaContractPlan {
  std::int64_t B = 0, G = 0, n_train = 0, nt_max = 0, L = 0, plane = 0;
  std::int64_t EO = 0, PEO = 0;
  std::vector<int> tile_g, tile_c0;
  std::vector<int> listed;  // the listed pieces, ascending
};

namespace theta_detail {

inline void fail(const char* message) { throw std::invalid_argument(message); }

// Whether a per-group array has first extent n and holds the n elements the kernels read.
// A zero-dimensional array is the binding layer's IndexError when its first extent is read.
template <class T>
bool has_length(const ArrayArg<T>& a, std::int64_t n) {
  return extent(a, 0) == n && a.count() >= n;
}

// a * b * ... when the product of these non-negative factors stays below 2**63, else -1.
inline std::int64_t checked_product(std::initializer_list<std::int64_t> factors) {
  std::int64_t n = 1;
  for (std::int64_t f : factors)
    if (__builtin_mul_overflow(n, f, &n)) return -1;
  return n;
}

}  // namespace theta_detail

// Every check of the call, in order, before anything is staged or allocated.  The messages
// are the Python ValueErrors; the first failing rule wins.
inline ThetaContractPlan plan_theta_contract_grad(const ThetaContractArgs& a) {
  using theta_detail::fail;
  using theta_detail::has_length;
  if (a.u.ndim() != 2 || a.u.shape[1] != 3) fail("the kernel coordinates must be (B, 3)");
  if (a.jac.ndim() != 3 || a.jac.shape[1] != 3 || a.jac.shape[2] != 3)
    fail("the coordinate Jacobian must be (B, 3, 3)");
  if (a.train.ndim() != 2 || a.train.shape[1] != 3) fail("the training coordinates must be (n, 3)");
  if (a.u.shape[0] != a.jac.shape[0]) fail("the Jacobian and the coordinates disagree about the batch size");
  ThetaContractPlan p;
  p.B = a.u.shape[0];
  p.n_train = a.train.shape[0];
  p.G = extent(a.sign, 0);
  const std::int64_t G = p.G;
  if (a.ls.ndim() != 2 || a.ls.shape[0] != G || a.ls.shape[1] != 3) fail("the group length scales must be (G, 3)");
  // Only the first extent is prescribed, but the kernels read that many elements.
  if (a.sign.count() < G || !has_length(a.nt, G) || !has_length(a.nc, G) || !has_length(a.np, G))
    fail("a per-group array has the wrong length");
  if (!has_length(a.pofs, G + 1) || !has_length(a.bofs, G + 1)) fail("a per-group offset array must be G + 1 long");
  if (a.re.count() != a.im.count()) fail("the two coefficient planes differ in size");
  if (a.trend.ndim() != 4 || a.trend.shape[0] != p.B || a.trend.shape[1] != G || a.trend.shape[2] != 4)
    fail("the trend rows must be (B, G, 4, nt_max)");
  p.nt_max = a.trend.shape[3];
  if (a.P < 1 || a.E < 1 || a.O < 1) fail("the output shape must be positive");
  p.plane = a.re.count();
  p.EO = std::int64_t{a.E} * a.O;

  for (std::int64_t g = 0; g < G; ++g) {
    const std::int64_t nt = value_at(a.nt, g), nc = value_at(a.nc, g), np = value_at(a.np, g);
    if (nt < 0 || nt > p.nt_max) fail("a group's term count exceeds the trend rows it was given");
    const std::int64_t pieces = std::int64_t{value_at(a.pofs, g + 1)} - value_at(a.pofs, g);
    if (pieces < 1) fail("a group carries no pieces");
    // nc == pieces * E * O, without forming a product that could overflow.
    if (nc % p.EO != 0 || nc / p.EO != pieces) fail("a group's column count is not (pieces x E x O)");
    if (np % column_tile != 0 || np < nc || np - nc > column_tile - 1)
      fail(
          "a group's padded column count must be its column count rounded up to a whole number of column "
          "tiles");
    // Neither the block size nor the offsets' difference may wrap around.
    const std::int64_t block = theta_detail::checked_product({nt + p.n_train, np});
    std::int64_t span = 0;
    if (block < 0 || __builtin_sub_overflow(value_at(a.bofs, g + 1), value_at(a.bofs, g), &span) || span != block)
      fail("a group's coefficient block is not (terms + n_train) by its padded column count");
  }
  if (value_at(a.bofs, G) != p.plane) fail("the block offsets do not cover the blocks");

  // Beyond the rules above, whatever would index outside an array or let two work items
  // write one entry.  With these, every group's block lies inside the planes.
  if (value_at(a.bofs, 0) < 0) fail("the block offsets must not start before the coefficient planes");
  p.L = extent(a.pidx, 0);
  if (a.pidx.count() < p.L) fail("group_piece_index holds fewer elements than its first extent");
  const std::int64_t first = value_at(a.pofs, 0), last = value_at(a.pofs, G);
  if (first < 0 || last > p.L) fail("the piece offsets reach outside group_piece_index");
  // The groups' runs follow each other, so together they list pidx[first .. last).
  p.listed.resize(static_cast<std::size_t>(last - first));
  if (!p.listed.empty())
    std::memcpy(p.listed.data(), reinterpret_cast<const unsigned char*>(a.pidx.data) + first * sizeof(int),
                p.listed.size() * sizeof(int));
  std::sort(p.listed.begin(), p.listed.end());
  if (!p.listed.empty() && (p.listed.front() < 0 || p.listed.back() >= a.P))
    fail("a group lists a piece index outside [0, n_pieces)");
  if (std::adjacent_find(p.listed.begin(), p.listed.end()) != p.listed.end())
    fail("a piece is listed more than once over the groups");

  // The results and the kernel rows are addressed with 64-bit offsets: their byte counts, and
  // those of one batch row, must fit (with G = 0 nothing else bounds E and O).
  p.PEO = theta_detail::checked_product({a.P, p.EO});
  const std::int64_t row_bytes = p.PEO < 0 ? -1 : theta_detail::checked_product({3, p.PEO, 16});
  const std::int64_t c_bytes = row_bytes < 0 ? -1 : theta_detail::checked_product({p.B, row_bytes});
  const std::int64_t rows_bytes = theta_detail::checked_product({p.B, G, 4, p.n_train, 8});
  if (c_bytes < 0 || rows_bytes < 0)
    fail("theta_contract_grad: the results or the kernel rows would not fit in memory");

  require_kokkos();

  // Tiles of 8 columns, group after group, each group's in column order.
  for (std::int64_t g = 0; g < G; ++g) {
    const int np = value_at(a.np, g);
    for (int c0 = 0; c0 < np; c0 += column_tile) {
      p.tile_g.push_back(static_cast<int>(g));
      p.tile_c0.push_back(c0);
    }
  }
  return p;
}

// Fills C (B, P, E, O) and dC (B, 3, P, E, O), allocated by the caller after the plan.
template <class Space>
void theta_contract_grad(const Space& space, WorkspacePool& pool, const ThetaContractArgs& a,
                         const ThetaContractPlan& p, std::complex<double>* C, std::complex<double>* dC) {
  using S = ThetaContractSlots;
  using Host = Kokkos::HostSpace;
  const std::int64_t B = p.B, G = p.G, n_train = p.n_train, nt_max = p.nt_max, EO = p.EO, PEO = p.PEO;

  const double* u = stage_in(pool, S::u, a.u.data, B, 3).data;
  const double* jac = stage_in(pool, S::jac, a.jac.data, B, 3, 3).data;
  const double* trend = stage_in(pool, S::trend, a.trend.data, B, G, 4, nt_max).data;
  const double* train = stage_in(pool, S::train, a.train.data, n_train, 3).data;
  const double* sign = stage_in(pool, S::sign, a.sign.data, G).data;
  const double* ls = stage_in(pool, S::ls, a.ls.data, G, 3).data;
  const int* nt = stage_in(pool, S::nt, a.nt.data, G).data;
  const int* nc = stage_in(pool, S::nc, a.nc.data, G).data;
  const int* np = stage_in(pool, S::np, a.np.data, G).data;
  const int* pofs = stage_in(pool, S::pofs, a.pofs.data, G + 1).data;
  const int* pidx = stage_in(pool, S::pidx, a.pidx.data, p.L).data;
  const std::int64_t* bofs = stage_in(pool, S::bofs, a.bofs.data, G + 1).data;
  const double* re = stage_in(pool, S::re, a.re.data, p.plane).data;
  const double* im = stage_in(pool, S::im, a.im.data, p.plane).data;

  // The tile lists reach the kernel through two deep copies, which Kokkos Tools see.
  const auto ntiles = static_cast<std::int64_t>(p.tile_g.size());
  Kokkos::View<int*, Host> tile_g(Kokkos::view_alloc(Kokkos::WithoutInitializing, std::string(S::tile_g)), ntiles);
  Kokkos::View<int*, Host> tile_c0(Kokkos::view_alloc(Kokkos::WithoutInitializing, std::string(S::tile_c0)), ntiles);
  auto tile_g_mirror = Kokkos::create_mirror_view(tile_g);
  auto tile_c0_mirror = Kokkos::create_mirror_view(tile_c0);
  std::copy(p.tile_g.begin(), p.tile_g.end(), tile_g_mirror.data());
  std::copy(p.tile_c0.begin(), p.tile_c0.end(), tile_c0_mirror.data());
  Kokkos::deep_copy(tile_g, tile_g_mirror);
  Kokkos::deep_copy(tile_c0, tile_c0_mirror);

  Kokkos::View<double****, Kokkos::LayoutRight, Host> krows(
      Kokkos::view_alloc(Kokkos::WithoutInitializing, std::string(S::kernel_rows)), B, G, 4, n_train);

  using Rank2 = Kokkos::MDRangePolicy<Space, Kokkos::Rank<2>, Kokkos::IndexType<std::int64_t>>;
  Kokkos::parallel_for(
      theta_rows_label, Rank2(space, {0, 0}, {B, G}), KOKKOS_LAMBDA(std::int64_t b, std::int64_t g) {
        const KernelRowFrame f = kernel_row_frame(u + 3 * b, ls + 3 * g, sign[g], jac + 9 * b);
        double* out = krows.data() + (b * G + g) * 4 * n_train;
        for (std::int64_t n = 0; n < n_train; ++n) {
          double k[4];
          symmetrised_kernel(f, train + 3 * n, k);
          for (int c = 0; c < 4; ++c) out[c * n_train + n] = k[c];
        }
      });

  const auto C_out = stage_out(pool, S::C, C, B, PEO);
  const auto dC_out = stage_out(pool, S::dC, dC, B, 3, PEO);
  std::complex<double>* Cv = C_out.view.data;
  std::complex<double>* dCv = dC_out.view.data;

  // Pieces no group lists read +0 + 0i; the apply kernel writes every other entry.
  for (std::int64_t b = 0; b < B; ++b) {
    std::int64_t lo = 0;
    for (std::size_t i = 0; i <= p.listed.size(); ++i) {
      const std::int64_t hi = i < p.listed.size() ? p.listed[i] : std::int64_t{a.P};
      if (lo < hi) {
        const auto bytes = static_cast<std::size_t>((hi - lo) * EO) * sizeof(std::complex<double>);
        std::memset(static_cast<void*>(Cv + b * PEO + lo * EO), 0, bytes);
        for (std::int64_t d = 0; d < 3; ++d)
          std::memset(static_cast<void*>(dCv + (b * 3 + d) * PEO + lo * EO), 0, bytes);
      }
      lo = hi + 1;
    }
  }

  // One Kokkos tile holds the four channels of one column tile, so the block columns they share
  // are read from memory once and then from cache, and the tiles are dealt out as threads come
  // free, so a thread that the system holds back delays no other; neither changes a result.
  using Apply = DynamicTiles<Space, 2, Kokkos::IndexType<std::int64_t>>;
  Kokkos::parallel_for(
      theta_apply_label, Apply(space, {0, 0}, {ntiles, 4}, {1, 4}), KOKKOS_LAMBDA(std::int64_t t, std::int64_t ch) {
        const int g = tile_g(t), c0 = tile_c0(t);
        const std::int64_t nt_g = nt[g], np_g = np[g], nc_g = nc[g];
        const double* re_t = re + bofs[g] + c0;
        const double* im_t = im + bofs[g] + c0;
        // Where each stored column goes within a row's P x E x O entries.
        std::int64_t dest[column_tile];
        int stored = 0;
        for (int k = 0; k < column_tile && c0 + k < nc_g; ++k, ++stored) {
          const std::int64_t col = c0 + k;
          dest[k] = std::int64_t{pidx[pofs[g] + col / EO]} * EO + col % EO;
        }
        std::complex<double>* base = ch == 0 ? Cv : dCv + (ch - 1) * PEO;
        const std::int64_t row_stride = ch == 0 ? PEO : 3 * PEO;
        const std::int64_t R = nt_g + n_train;
        if (R == 0) {
          for (std::int64_t b = 0; b < B; ++b)
            for (int k = 0; k < stored; ++k) base[b * row_stride + dest[k]] = std::complex<double>(0.0, 0.0);
          return;
        }
        // Each stored entry holds its running total between chunks: 0.0 + the first chunk's sum,
        // then plus each further chunk's, exactly as a total kept apart.
        for (std::int64_t r0 = 0; r0 < R; r0 += row_chunk) {
          const std::int64_t r1 = std::min<std::int64_t>(r0 + row_chunk, R);
          TileChunk chunk;
          load_chunk(re_t, im_t, np_g, r0, r1 - r0, chunk);
          for (std::int64_t b0 = 0; b0 < B; b0 += 2) {
            const int n_rows = b0 + 1 < B ? 2 : 1;
            TileRow rows[2];
            for (int i = 0; i < n_rows; ++i) {
              const std::int64_t row = ((b0 + i) * G + g) * 4 + ch;
              rows[i] = {trend + row * nt_max, krows.data() + row * n_train};
            }
            double SR[2][column_tile], SI[2][column_tile];
            chunk_sums(rows, n_rows, nt_g, r0, r1, chunk, SR, SI);
            for (int i = 0; i < n_rows; ++i) {
              std::complex<double>* out = base + (b0 + i) * row_stride;
              for (int k = 0; k < stored; ++k) {
                const std::complex<double> total = r0 == 0 ? std::complex<double>(0.0, 0.0) : out[dest[k]];
                out[dest[k]] = std::complex<double>(total.real() + SR[i][k], total.imag() + SI[i][k]);
              }
            }
          }
        }
      });

  copy_back(C_out);
  copy_back(dC_out);
}

}  // namespace dzz::gpr
