#pragma once
// theta_contract_grad: a batch's coefficient tensor C (B, P, E, O) and its theta-gradient dC
// (B, 3, P, E, O) from kernel coordinates, their Jacobian, trend rows and per-group blocks.
//
// Each group's block stacks its trend coefficients over its kernel weights: nt_g + n_train rows
// of np_g columns, np_g being the group's nc_g = pieces x E x O columns padded to whole 8-column
// tiles.  "theta_contract_grad_rows" forms the kernel rows (value and three theta-derivatives,
// the Jacobian folded in) per (row, group); "theta_contract_grad_apply" contracts trend and
// kernel rows with the block, channel 0 into C and 1 to 3 into dC.
//
// The apply reads the blocks in the order they lie: a work item walks the block rows of a span
// of up to 256 columns, a band of 32 block rows at a time, copying the next band while it adds
// this one into all four channels of a run of batch rows, so a single row streams the blocks
// once, split over every thread, and a long run reads them once per pass of 32 rows.  The
// frame's chunk plan cuts the spans of all groups along the batch rows: into whole passes when
// the spans are many, into shorter runs when they are few beside the team.  Every (column, row,
// channel) sum keeps its bands of 32 block rows in order, so neither the spans nor the runs
// change a bit.
#include <Kokkos_Core.hpp>
#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpr/detail/theta_tiles.hpp"
#include "gpr/detail/tile_contract.hpp"
#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "module/staging.hpp"

namespace dzz::gpr {

inline constexpr const char* theta_rows_label = "theta_contract_grad_rows";
inline constexpr const char* theta_apply_label = "theta_contract_grad_apply";

// One-thread costs, measured at B = 1 to 256, 1 to 4 groups, E x O of 144 and 400, 20 or 30
// terms and 150 or 300 training points:
// - "theta_contract_grad_rows": 20-33 ns per (row, group, training point);
inline constexpr double theta_rows_point_ns = 24.0;
// - "theta_contract_grad_apply": 1.6-2.0 ns per (block element, pass over up to 32 batch rows),
//   the element's read from memory, its copy and its four channels of the pass's first row; then
//   0.19-0.21 ns per (block element, channel, further batch row).
inline constexpr double theta_apply_element_ns = 1.8;
inline constexpr double theta_apply_term_ns = 0.2;
// View labels, which are also the slot keys of misaligned arguments.
inline constexpr const char* tcg_u_slot = "gpr.theta_contract_grad.u";
inline constexpr const char* tcg_jac_slot = "gpr.theta_contract_grad.jac";
inline constexpr const char* tcg_trend_slot = "gpr.theta_contract_grad.trend";
inline constexpr const char* tcg_train_slot = "gpr.theta_contract_grad.train";
inline constexpr const char* tcg_sign_slot = "gpr.theta_contract_grad.sign";
inline constexpr const char* tcg_ls_slot = "gpr.theta_contract_grad.ls";
inline constexpr const char* tcg_nt_slot = "gpr.theta_contract_grad.nt";
inline constexpr const char* tcg_nc_slot = "gpr.theta_contract_grad.nc";
inline constexpr const char* tcg_np_slot = "gpr.theta_contract_grad.np";
inline constexpr const char* tcg_pofs_slot = "gpr.theta_contract_grad.pofs";
inline constexpr const char* tcg_pidx_slot = "gpr.theta_contract_grad.pidx";
inline constexpr const char* tcg_bofs_slot = "gpr.theta_contract_grad.bofs";
inline constexpr const char* tcg_re_slot = "gpr.theta_contract_grad.re";
inline constexpr const char* tcg_im_slot = "gpr.theta_contract_grad.im";
inline constexpr const char* tcg_c_slot = "gpr.theta_contract_grad.c";
inline constexpr const char* tcg_dc_slot = "gpr.theta_contract_grad.dc";
inline constexpr const char* tcg_kernel_rows_slot = "gpr.theta_contract_grad.kernel_rows";
inline constexpr const char* tcg_band_copies_slot = "gpr.theta_contract_grad.band_copies";

// The apply's work items: about this many per thread, so a thread that the system holds back
// leaves little for the others to wait on.  Spans enough to feed the team are cut along the rows
// only into whole passes (the weights are still read once per pass); fewer spans into runs of
// at least apply_min_rows rows, so a small model's few spans still spread over the team.
inline constexpr std::int64_t apply_items_per_thread = 16;
inline constexpr std::int64_t apply_min_rows = 4;

// The seventeen arguments, in Python order and under their Python names.
struct ThetaContractArgs {
  ArrayArg<double> kernel_coordinates, coordinate_jacobian, trend_rows, training_coordinates, group_parity_sign,
      group_length_scale;
  ArrayArg<int> group_term_count, group_column_count, group_padded_column_count, group_piece_offset, group_piece_index;
  ArrayArg<std::int64_t> group_block_offset;
  ArrayArg<double> coefficient_blocks_real, coefficient_blocks_imag;
  int n_pieces = 0, n_elements = 0, n_order = 0;
};

// Sizes of one call, every one of them checked.
struct ThetaContractPlan {
  std::int64_t B = 0, G = 0, n_train = 0, nt_max = 0, L = 0, plane = 0;
  std::int64_t EO = 0, PEO = 0;
  std::vector<std::int64_t> span_offset;  // (G + 1): each group's first span of columns, counted over the groups
  std::int64_t block_elements = 0;        // of all blocks, each (nt_g + n_train) x np_g
  std::vector<int> listed;                // the listed pieces, ascending
};

namespace theta_detail {

inline void fail(const char* message) { throw std::invalid_argument(message); }

// Whether a per-group array has first extent n and holds the n elements the kernels read.
// A zero-dimensional array is the binding layer's IndexError when its first extent is read.
template <class T>
bool has_length(const ArrayArg<T>& a, std::int64_t n) {
  return extent(a, 0) == n && a.count() >= n;
}

// The arrays' shapes and the output shape; sets B, n_train, G, nt_max, plane and EO.
inline void check_shapes(const ThetaContractArgs& a, ThetaContractPlan& p) {
  const auto& u = a.kernel_coordinates;
  const auto& jac = a.coordinate_jacobian;
  const auto& train = a.training_coordinates;
  const auto& ls = a.group_length_scale;
  const auto& trend = a.trend_rows;
  if (u.ndim() != 2 || u.shape[1] != 3) fail("the kernel coordinates must be (B, 3)");
  if (jac.ndim() != 3 || jac.shape[1] != 3 || jac.shape[2] != 3) fail("the coordinate Jacobian must be (B, 3, 3)");
  if (train.ndim() != 2 || train.shape[1] != 3) fail("the training coordinates must be (n, 3)");
  if (u.shape[0] != jac.shape[0]) fail("the Jacobian and the coordinates disagree about the batch size");
  p.B = u.shape[0];
  p.n_train = train.shape[0];
  p.G = extent(a.group_parity_sign, 0);
  const std::int64_t G = p.G;
  if (ls.ndim() != 2 || ls.shape[0] != G || ls.shape[1] != 3) fail("the group length scales must be (G, 3)");
  // Only the first extent is prescribed, but the kernels read that many elements.
  if (a.group_parity_sign.count() < G || !has_length(a.group_term_count, G) || !has_length(a.group_column_count, G) ||
      !has_length(a.group_padded_column_count, G))
    fail("a per-group array has the wrong length");
  if (!has_length(a.group_piece_offset, G + 1) || !has_length(a.group_block_offset, G + 1))
    fail("a per-group offset array must be G + 1 long");
  if (a.coefficient_blocks_real.count() != a.coefficient_blocks_imag.count())
    fail("the two coefficient planes differ in size");
  if (trend.ndim() != 4 || trend.shape[0] != p.B || trend.shape[1] != G || trend.shape[2] != 4)
    fail("the trend rows must be (B, G, 4, nt_max)");
  p.nt_max = trend.shape[3];
  if (a.n_pieces < 1 || a.n_elements < 1 || a.n_order < 1) fail("the output shape must be positive");
  p.plane = a.coefficient_blocks_real.count();
  p.EO = std::int64_t{a.n_elements} * a.n_order;
}

// Group g's counts and block against each other and the trend rows.
inline void check_group(const ThetaContractArgs& a, const ThetaContractPlan& p, std::int64_t g) {
  const std::int64_t nt = value_at(a.group_term_count, g), nc = value_at(a.group_column_count, g),
                     np = value_at(a.group_padded_column_count, g);
  if (nt < 0 || nt > p.nt_max) fail("a group's term count exceeds the trend rows it was given");
  const std::int64_t pieces = std::int64_t{value_at(a.group_piece_offset, g + 1)} - value_at(a.group_piece_offset, g);
  if (pieces < 1) fail("a group carries no pieces");
  // nc == pieces * E * O, without forming a product that could overflow.
  if (nc % p.EO != 0 || nc / p.EO != pieces) fail("a group's column count is not (pieces x E x O)");
  if (np % column_tile != 0 || np < nc || np - nc > column_tile - 1)
    fail(
        "a group's padded column count must be its column count rounded up to a whole number of column "
        "tiles");
  // Neither the block size nor the offsets' difference may wrap around.
  const std::int64_t block = checked_product({nt + p.n_train, np});
  std::int64_t span = 0;
  if (block < 0 ||
      __builtin_sub_overflow(value_at(a.group_block_offset, g + 1), value_at(a.group_block_offset, g), &span) ||
      span != block)
    fail("a group's coefficient block is not (terms + n_train) by its padded column count");
}

// Beyond the rules above, whatever would index outside an array or let two work items write one
// entry.  With these, every group's block lies inside the planes.  Sets L and listed.
inline void check_pieces(const ThetaContractArgs& a, ThetaContractPlan& p) {
  const auto& pidx = a.group_piece_index;
  if (value_at(a.group_block_offset, 0) < 0) fail("the block offsets must not start before the coefficient planes");
  p.L = extent(pidx, 0);
  if (pidx.count() < p.L) fail("group_piece_index holds fewer elements than its first extent");
  const std::int64_t first = value_at(a.group_piece_offset, 0), last = value_at(a.group_piece_offset, p.G);
  if (first < 0 || last > p.L) fail("the piece offsets reach outside group_piece_index");
  // The groups' runs follow each other, so together they list pidx[first .. last).
  p.listed.resize(static_cast<std::size_t>(last - first));
  if (!p.listed.empty())
    std::memcpy(p.listed.data(), reinterpret_cast<const unsigned char*>(pidx.data) + first * sizeof(int),
                p.listed.size() * sizeof(int));
  std::sort(p.listed.begin(), p.listed.end());
  if (!p.listed.empty() && (p.listed.front() < 0 || p.listed.back() >= a.n_pieces))
    fail("a group lists a piece index outside [0, n_pieces)");
  if (std::adjacent_find(p.listed.begin(), p.listed.end()) != p.listed.end())
    fail("a piece is listed more than once over the groups");
}

// The results and the kernel rows are addressed with 64-bit offsets: their byte counts, and those
// of one batch row, must fit (with G = 0 nothing else bounds E and O).  Sets PEO.
inline void check_sizes(const ThetaContractArgs& a, ThetaContractPlan& p) {
  p.PEO = checked_product({a.n_pieces, p.EO});
  const std::int64_t row_bytes = p.PEO < 0 ? -1 : checked_product({3, p.PEO, 16});
  const std::int64_t c_bytes = row_bytes < 0 ? -1 : checked_product({p.B, row_bytes});
  const std::int64_t rows_bytes = checked_product({p.B, p.G, 4, p.n_train, 8});
  if (c_bytes < 0 || rows_bytes < 0)
    fail("theta_contract_grad: the results or the kernel rows would not fit in memory");
}

// The one-axis arrays hold exactly what the kernels read (or that and a trailing axis of length 1).
inline void check_axes(const ThetaContractArgs& a, const ThetaContractPlan& p) {
  require_axes(a.group_parity_sign, {p.G}, "group_parity_sign");
  require_axes(a.group_term_count, {p.G}, "group_term_count");
  require_axes(a.group_column_count, {p.G}, "group_column_count");
  require_axes(a.group_padded_column_count, {p.G}, "group_padded_column_count");
  require_axes(a.group_piece_offset, {p.G + 1}, "group_piece_offset");
  require_axes(a.group_piece_index, {p.L}, "group_piece_index");
  require_axes(a.group_block_offset, {p.G + 1}, "group_block_offset");
}

// Spans of columns, group after group, each group's in column order, and the blocks' sizes.
inline void list_spans(const ThetaContractArgs& a, ThetaContractPlan& p) {
  p.span_offset.assign(static_cast<std::size_t>(p.G) + 1, 0);
  for (std::int64_t g = 0; g < p.G; ++g) {
    const std::int64_t np = value_at(a.group_padded_column_count, g);
    const std::int64_t rows = value_at(a.group_term_count, g) + p.n_train;
    p.span_offset[static_cast<std::size_t>(g) + 1] =
        p.span_offset[static_cast<std::size_t>(g)] + (np + span_columns - 1) / span_columns;
    p.block_elements = saturated_sum(p.block_elements, saturated_product(rows, np));
  }
}

}  // namespace theta_detail

// Every check of the call, in order, before anything is staged or allocated.  The messages
// are the Python ValueErrors; the first failing rule wins.
inline ThetaContractPlan plan_theta_contract_grad(const ThetaContractArgs& a) {
  ThetaContractPlan p;
  theta_detail::check_shapes(a, p);
  for (std::int64_t g = 0; g < p.G; ++g) theta_detail::check_group(a, p, g);
  if (value_at(a.group_block_offset, p.G) != p.plane) theta_detail::fail("the block offsets do not cover the blocks");
  theta_detail::check_pieces(a, p);
  theta_detail::check_sizes(a, p);
  theta_detail::check_axes(a, p);
  theta_detail::list_spans(a, p);
  return p;
}

namespace theta_detail {

template <class Store>
ThetaInputs stage_inputs(Store& pool, const ThetaContractArgs& a, const ThetaContractPlan& p) {
  const std::int64_t B = p.B, G = p.G;
  return {.coordinates = stage_in(pool, tcg_u_slot, a.kernel_coordinates.data, B, 3).data,
          .jacobian = stage_in(pool, tcg_jac_slot, a.coordinate_jacobian.data, B, 3, 3).data,
          .trend_rows = stage_in(pool, tcg_trend_slot, a.trend_rows.data, B, G, 4, p.nt_max).data,
          .training = stage_in(pool, tcg_train_slot, a.training_coordinates.data, p.n_train, 3).data,
          .parity_sign = stage_in(pool, tcg_sign_slot, a.group_parity_sign.data, G).data,
          .length_scale = stage_in(pool, tcg_ls_slot, a.group_length_scale.data, G, 3).data,
          .term_count = stage_in(pool, tcg_nt_slot, a.group_term_count.data, G).data,
          .column_count = stage_in(pool, tcg_nc_slot, a.group_column_count.data, G).data,
          .padded_count = stage_in(pool, tcg_np_slot, a.group_padded_column_count.data, G).data,
          .piece_offset = stage_in(pool, tcg_pofs_slot, a.group_piece_offset.data, G + 1).data,
          .piece_index = stage_in(pool, tcg_pidx_slot, a.group_piece_index.data, p.L).data,
          .block_offset = stage_in(pool, tcg_bofs_slot, a.group_block_offset.data, G + 1).data,
          .blocks_re = stage_in(pool, tcg_re_slot, a.coefficient_blocks_real.data, p.plane).data,
          .blocks_im = stage_in(pool, tcg_im_slot, a.coefficient_blocks_imag.data, p.plane).data};
}

// Pieces no group lists read +0 + 0i; the apply kernel writes every other entry.
inline void zero_unlisted(const ThetaContractPlan& p, int n_pieces, std::complex<double>* C, std::complex<double>* dC) {
  const std::int64_t EO = p.EO, PEO = p.PEO;
  for (std::int64_t b = 0; b < p.B; ++b) {
    std::int64_t lo = 0;
    for (std::size_t i = 0; i <= p.listed.size(); ++i) {
      const std::int64_t hi = i < p.listed.size() ? p.listed[i] : std::int64_t{n_pieces};
      if (lo < hi) {
        const auto bytes = static_cast<std::size_t>((hi - lo) * EO) * sizeof(std::complex<double>);
        std::memset(static_cast<void*>(C + b * PEO + lo * EO), 0, bytes);
        for (std::int64_t d = 0; d < 3; ++d)
          std::memset(static_cast<void*>(dC + (b * 3 + d) * PEO + lo * EO), 0, bytes);
      }
      lo = hi + 1;
    }
  }
}

}  // namespace theta_detail

// Fills C (B, P, E, O) and dC (B, 3, P, E, O), allocated by the caller after the plan.
template <class Space, class Store>
void theta_contract_grad(const Space& space, Store& pool, const ThetaContractArgs& a, const ThetaContractPlan& p,
                         std::complex<double>* C, std::complex<double>* dC) {
  static_assert(Kokkos::is_execution_space_v<Space>);
  using namespace theta_detail;
  const std::int64_t B = p.B, G = p.G;
  const ThetaInputs in = stage_inputs(pool, a, p);
  const Kokkos::View<double****, Kokkos::LayoutRight, Kokkos::HostSpace> rows(
      Kokkos::view_alloc(Kokkos::WithoutInitializing, std::string(tcg_kernel_rows_slot)), B, G, 4, p.n_train);

  using Rank2 = Kokkos::MDRangePolicy<Space, Kokkos::Rank<2>, Kokkos::IndexType<std::int64_t>>;
  const Space rows_space =
      launch_space(space, work_ns(saturated_product(saturated_product(B, G), p.n_train), theta_rows_point_ns));
  Kokkos::parallel_for(theta_rows_label, Rank2(rows_space, {0, 0}, {B, G}),
                       KernelRows{.in = in, .rows = rows.data(), .G = G, .n_train = p.n_train});
  rows_space.fence();  // the apply may run on another instance

  const auto C_out = stage_out(pool, tcg_c_slot, C, B, p.PEO);
  const auto dC_out = stage_out(pool, tcg_dc_slot, dC, B, 3, p.PEO);
  zero_unlisted(p, a.n_pieces, C_out.view.data, dC_out.view.data);

  // Every block element is read once per pass of up to 32 rows and multiplied into four channels of
  // every row.
  const std::int64_t passes = (B + apply_row_block - 1) / apply_row_block;
  const Space apply_space = launch_space(
      space,
      saturated_sum(work_ns(saturated_product(p.block_elements, passes), theta_apply_element_ns),
                    work_ns(saturated_product(p.block_elements, saturated_product(4, B - 1)), theta_apply_term_ns)));
  const std::int64_t spans = p.span_offset.back();
  const ChunkPlan plan(apply_space, spans, B, spans >= 2 * apply_space.concurrency() ? apply_row_block : apply_min_rows,
                       apply_items_per_thread);
  // Each thread's two band copies; the token is the thread's rank in the launch.
  Kokkos::Experimental::UniqueToken<Space, Kokkos::Experimental::UniqueTokenScope::Instance> token(apply_space);
  BandCopy* copies = pool.template get<BandCopy>(tcg_band_copies_slot, 2 * static_cast<std::uint64_t>(token.size()));
  const ApplySpans body{.in = in,
                        .span_offset = p.span_offset.data(),
                        .rows = rows.data(),
                        .C = C_out.view.data,
                        .dC = dC_out.view.data,
                        .plan = plan,
                        .G = G,
                        .n_train = p.n_train,
                        .nt_max = p.nt_max,
                        .EO = p.EO,
                        .PEO = p.PEO};
  // The items are dealt out as threads come free, so a thread that the system holds back delays
  // no other; that changes no result.
  Kokkos::parallel_for(
      theta_apply_label, plan.policy(apply_space), KOKKOS_LAMBDA(std::int64_t i) {
        const int id = token.acquire();
        body(i, copies + 2 * id);
        token.release(id);
      });
  apply_space.fence();
  copy_back(C_out);
  copy_back(dC_out);
}

}  // namespace dzz::gpr
