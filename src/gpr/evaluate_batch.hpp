#pragma once
// GPRContraction.evaluate_batch and evaluate_batch_into: B points in one call, row b bitwise
// what evaluate gives at the same point.
//
// Per group, "gpr_batch_rows" computes each row's coordinates, basis and kernel rows once (one
// work item per row), and "gpr_batch_contract" forms every (column, row) coefficient from them:
// the trend sum, then the Gaussian-process sum of every block that lists the column's slot, added
// one by one in block order, which is the point path's store-then-add sequence.  The weights are
// stored in strips of four consecutive columns, each strip one run of memory (strip_column): a
// work item takes one strip of a wanted slot for a run of rows (single rows when B <= 2, quads of
// rows otherwise), reads the strip's weights from memory once, front to back, and serves every
// row of its run from cache; consecutive items take consecutive strips, so a thread streams its
// share of the weights.  The rows share the loads of T and A, the columns those of the rows'
// values, and every (column, row) sum keeps its own accumulators in the point path's order, so
// strips, quads and runs change no bit.  With many strips each takes all the rows, so the weights
// are read once per call; with few, the frame's chunk plan cuts the rows into runs so every
// thread gets a share.
// "gpr_batch_var" then forms each (row, key) variance with its kernel row in per-thread scratch
// allocated before the launch.  Each launch whose estimated one-thread time is too small to repay
// waking the team runs on the calling thread, with the same code and bits.
//
// Coefficients go straight to out[b * row_stride + piece_offset[p] + c]; a piece with a negative
// offset is skipped before any arithmetic.  Nothing throws inside a kernel: every check runs in
// the plan, and a missing coordinate map it finds is raised on the calling thread where the
// evaluation first needs the map, before the group or the variance kernel that would use it.
#include <Kokkos_Core.hpp>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "gpr/detail/model_data.hpp"
#include "gpr/gpr_contraction.hpp"
#include "gpr/gpr_scatter_calls.hpp"
#include "module/array_arg.hpp"
#include "module/exec_space.hpp"

namespace dzz::gpr {

inline constexpr const char* batch_rows_label = "gpr_batch_rows";
inline constexpr const char* batch_contract_label = "gpr_batch_contract";
inline constexpr const char* batch_var_label = "gpr_batch_var";

// One-thread costs, measured on models of 4 to 16 pieces, E x O of 144 and 400, 20 or 30 terms,
// 100 to 300 training points and keys of 100 to 500 points, at B = 1, 2, 3, 8 and 64:
// - "gpr_batch_rows": 8-26 ns per kernel value (a row's training point of one block; the
//   symmetrised scheme costs twice the others, and small B the most per value);
inline constexpr double batch_rows_value_ns = 20.0;
// - "gpr_batch_contract", per (row, column, term): 0.92-1.10 ns at B <= 2 (one row per item)
//   and 0.18-0.24 ns per row of the quads at B > 2 (rows padded to whole quads);
inline constexpr double batch_contract_row_term_ns = 1.0;
inline constexpr double batch_contract_quad_row_term_ns = 0.22;
// - "gpr_batch_var", per (row, key, Minv entry): 0.27-0.64 ns.
inline constexpr double batch_var_entry_ns = 0.4;

// The contraction's work items: about this many per thread when the strips are few.
inline constexpr std::int64_t contract_items_per_thread = 4;

// Rows of a quad: a contraction work item takes single rows when B <= 2, else quads.  The
// contraction reads the rows' basis and kernel values interleaved by quads: value t of row b at
// ((b / quad_rows) * L + t) * quad_rows + b % quad_rows, so a quad's rows load as one vector.
// Rows of the last quad past row B - 1 hold zeros; their sums are formed and never stored.
inline constexpr int quad_rows = 4;

// A checked batch call: B rows of thetas (an aligned copy), and where each piece goes.
struct BatchPlan {
  int B = 0;
  std::vector<double> thetas;
  std::vector<std::int64_t> piece_offset;  // -1: piece not wanted
  std::size_t row_stride = 0;              // complex values from one row of out to the next
  detail::CoordCheck coords;               // nothing is checked (and no group runs) when B = 0
};

// The dest array of evaluate_batch_into, as the binding sees it.
struct DestArg {
  std::vector<std::int64_t> shape;
  bool complex128 = false;  // dtype is NumPy's complex128 descriptor itself
  bool c_contiguous = false;
  bool writeable = false;
  bool aligned = false;
};

namespace detail {

inline BatchPlan plan_rows(const ArrayArg<double>& thetas) {
  if (thetas.ndim() != 2 || thetas.shape[1] != 3) throw std::invalid_argument("thetas must be (B, 3)");
  require_indexable(thetas, "thetas");
  BatchPlan plan;
  plan.B = static_cast<int>(thetas.shape[0]);
  plan.thetas = aligned_copy(thetas);
  return plan;
}

// Groups of one call, with the slot lists of the contraction: slot s is listed by the blocks
// entries[begin[s] .. begin[s + 1]) as (block, position in the block's loc), in block order.
struct SlotEntry {
  int block;
  int position;
};

struct SlotLists {
  std::vector<int> begin;
  std::vector<SlotEntry> entries;
};

inline SlotLists slot_lists(const GPRContraction::Group& grp) {
  const std::size_t Pg = grp.gidx.size();
  SlotLists s;
  s.begin.assign(Pg + 1, 0);
  for (const auto& blk : grp.blocks)
    for (int slot : blk.loc) ++s.begin[static_cast<std::size_t>(slot) + 1];
  for (std::size_t i = 0; i < Pg; ++i) s.begin[i + 1] += s.begin[i];
  s.entries.resize(static_cast<std::size_t>(s.begin[Pg]));
  std::vector<int> fill(s.begin.begin(), s.begin.end() - 1);
  for (std::size_t u = 0; u < grp.blocks.size(); ++u) {
    const auto& loc = grp.blocks[u].loc;
    for (std::size_t j = 0; j < loc.size(); ++j)
      s.entries[static_cast<std::size_t>(fill[static_cast<std::size_t>(loc[j])]++)] = {static_cast<int>(u),
                                                                                       static_cast<int>(j)};
  }
  return s;
}

struct ContractStrips {
  GroupData g;
  const int* slot_begin;
  const SlotEntry* slot_entries;
  const int* wanted;    // the slots whose pieces are wanted, ascending
  const double* basis;  // (quads, n_terms, quad_rows)
  const double* krows;  // (blocks, quads, n_train, quad_rows)
  const std::int64_t* piece_offset;
  double* out;  // (re, im) pairs
  std::int64_t row_stride;
  int B;
  int nq;  // quads of rows
  int EO;
  int strips_per_slot;
  bool quads;
  ChunkPlan plan;  // rows: the wanted strips; samples: the quads, or the rows when B <= 2

  void operator()(std::int64_t i) const;
};

// Columns i0 + c0 .. i0 + c0 + C - 1 of slot s, in the strip of `width` columns from i0, for R
// rows from row `row` of quad q: the trend, then each listed block's sum added in block order,
// which is the point path's store followed by its additions.
template <int R, int C>
[[gnu::always_inline]] inline void contract_columns(const ContractStrips& k, int s, int i0, int width, int c0, int q,
                                                    int row, int stored, std::int64_t off) {
  const GroupData& g = k.g;
  const std::int64_t col = std::int64_t{s} * k.EO + i0;  // the strip's first column in the group
  double re[C][R], im[C][R];
  strip_sums<R, C>(k.basis + std::int64_t{q} * g.n_terms * quad_rows + row, quad_rows, g.T + 2 * (col * g.n_terms + c0),
                   2 * width, g.n_terms, re, im);
  for (int e = k.slot_begin[s]; e < k.slot_begin[s + 1]; ++e) {
    const SlotEntry se = k.slot_entries[e];
    const std::int64_t block_col = std::int64_t{se.position} * k.EO + i0;
    double gre[C][R], gim[C][R];
    strip_sums<R, C>(k.krows + (std::int64_t{se.block} * k.nq + q) * g.n_train * quad_rows + row, quad_rows,
                     g.blocks[se.block].A + 2 * (block_col * g.n_train + c0), 2 * width, g.n_train, gre, gim);
    for (int c = 0; c < C; ++c)
      for (int r = 0; r < R; ++r) {
        re[c][r] = re[c][r] + gre[c][r];
        im[c][r] = im[c][r] + gim[c][r];
      }
  }
  for (int r = 0; r < stored; ++r) {
    const std::int64_t b = std::int64_t{q} * quad_rows + row + r;
    for (int c = 0; c < C; ++c) {
      double* o = k.out + 2 * (b * k.row_stride + off + i0 + c0 + c);
      o[0] = re[c][r];
      o[1] = im[c][r];
    }
  }
}

// The strip of columns from i0 of slot s, for one row (B <= 2) or one quad j.  Compiled twice
// where the compiler can: wider vectors change no bit, every operation being rounded on its own
// in either build.
#if defined(__GNUC__) && defined(__x86_64__)
[[gnu::target_clones("avx2", "default")]]
#endif
static void contract_strip(const ContractStrips& k, int s, int i0, std::int64_t off, int j) {
  const int width = std::min(strip_columns, k.EO - i0);
  if (k.quads) {
    const int stored = std::min(quad_rows, k.B - quad_rows * j);
    if (width == strip_columns)
      contract_columns<quad_rows, strip_columns>(k, s, i0, width, 0, j, 0, stored, off);
    else
      for (int c = 0; c < width; ++c) contract_columns<quad_rows, 1>(k, s, i0, width, c, j, 0, stored, off);
  } else {
    if (width == strip_columns)
      contract_columns<1, strip_columns>(k, s, i0, width, 0, 0, j, 1, off);
    else
      for (int c = 0; c < width; ++c) contract_columns<1, 1>(k, s, i0, width, c, 0, j, 1, off);
  }
}

// Work item i: one wanted strip for its run of rows or quads, the strip's weights read once.
inline void ContractStrips::operator()(std::int64_t i) const {
  const ChunkPlan::Item item = plan.item(i);
  const int t = static_cast<int>(item.row);
  const int s = wanted[t / strips_per_slot], i0 = (t % strips_per_slot) * strip_columns;
  const std::int64_t off = piece_offset[g.gidx[s]];
  for (std::int64_t j = item.begin; j < item.end; ++j) contract_strip(*this, s, i0, off, static_cast<int>(j));
}

}  // namespace detail

// Every check, in order, after the binding's enter (which refuses a finalized Kokkos first).
inline BatchPlan plan_evaluate_batch(const GPRContraction& g, const ArrayArg<double>& thetas) {
  BatchPlan plan = detail::plan_rows(thetas);
  g.require_piece_keys();
  plan.row_stride = std::size_t(g.P) * std::size_t(g.EO);
  plan.piece_offset.resize(static_cast<std::size_t>(g.P));
  for (int p = 0; p < g.P; ++p) plan.piece_offset[static_cast<std::size_t>(p)] = std::int64_t{p} * g.EO;
  if (plan.B > 0) plan.coords = detail::check_coords(g);
  return plan;
}

// Every check of evaluate_batch_into after Kokkos and dst's int32 range, which the binding checks
// first, in order; dst is copied, so its alignment does not matter.
inline BatchPlan plan_evaluate_batch_into(const GPRContraction& g, const ArrayArg<double>& thetas, const DestArg& dest,
                                          const ArrayArg<int>& dst) {
  BatchPlan plan = detail::plan_rows(thetas);
  if (dest.shape.size() != 4) throw std::invalid_argument("dest must be (B, P_dst, E, O)");
  if (dest.shape[0] != plan.B || dest.shape[2] != g.E || dest.shape[3] != g.O)
    throw std::invalid_argument("dest must be (B, P_dst, E, O) with this plan's B, E and O");
  if (!dest.complex128) throw std::invalid_argument("dest must be complex128");
  if (!dest.c_contiguous) throw std::invalid_argument("dest must be C-contiguous");
  if (!dest.writeable) throw std::invalid_argument("dest must be writeable");
  if (!dest.aligned) throw std::invalid_argument("dest must be aligned");
  if (dst.ndim() != 1 || dst.shape[0] != g.P) throw std::invalid_argument("dst must be (P,) for this plan");
  require_extents(dest.shape, "dest");
  const std::int64_t P_dst = dest.shape[1];
  const auto slots = aligned_copy(dst);
  plan.piece_offset.resize(static_cast<std::size_t>(g.P));
  for (std::size_t p = 0; p < slots.size(); ++p) {
    const int d = slots[p];
    if (d >= P_dst) throw std::invalid_argument("dst index out of range for dest");
    plan.piece_offset[p] = d >= 0 ? std::int64_t{d} * g.EO : -1;
  }
  // Two pieces in one slot would be written by two work items at once.
  std::vector<int> wanted;
  for (int d : slots)
    if (d >= 0) wanted.push_back(d);
  std::sort(wanted.begin(), wanted.end());
  if (std::adjacent_find(wanted.begin(), wanted.end()) != wanted.end())
    throw std::invalid_argument("dst entries must name distinct slots");
  g.require_piece_keys();
  plan.row_stride = static_cast<std::size_t>(P_dst) * static_cast<std::size_t>(g.EO);
  if (plan.B > 0) plan.coords = detail::check_coords(g);
  return plan;
}

namespace detail {

// Wanted pieces that no group names read as zeros, as in evaluate.
inline void zero_unnamed_pieces(const GPRContraction& g, const BatchPlan& plan, Cd* out) {
  std::vector<char> covered(static_cast<std::size_t>(g.P), 0);
  for (const auto& grp : g.groups)
    for (int p : grp.gidx) covered[static_cast<std::size_t>(p)] = 1;
  for (int p = 0; p < g.P; ++p) {
    const std::int64_t offset = plan.piece_offset[static_cast<std::size_t>(p)];
    if (covered[static_cast<std::size_t>(p)] || offset < 0) continue;
    for (int b = 0; b < plan.B; ++b)
      std::fill_n(out + std::int64_t{b} * static_cast<std::int64_t>(plan.row_stride) + offset,
                  static_cast<std::size_t>(g.EO), Cd(0.0, 0.0));
  }
}

// Each row's (log q, chi1z, chi2z), the point evaluate's v.
inline std::vector<double> batch_points(const BatchPlan& plan) {
  std::vector<double> rows(std::size_t(plan.B) * 3);
  for (std::size_t b = 0; b < std::size_t(plan.B); ++b) {
    rows[3 * b] = std::log(plan.thetas[3 * b]);
    rows[3 * b + 1] = plan.thetas[3 * b + 1];
    rows[3 * b + 2] = plan.thetas[3 * b + 2];
  }
  return rows;
}

// One group: "gpr_batch_rows" (a row's basis and kernel rows), then "gpr_batch_contract".
template <class Space>
void contract_group(const Space& space, const GPRContraction& g, const GPRContraction::Group& grp,
                    const BatchPlan& plan, const double* theta, const CoordMap& m, double* out) {
  const int B = plan.B, EO = g.EO;
  const auto blocks = block_data(grp);
  const GroupData gd = group_data(g, grp, blocks);
  const SlotLists slots = slot_lists(grp);
  const int nq = (B + quad_rows - 1) / quad_rows;
  std::vector<double> basis(std::size_t(nq) * quad_rows * std::size_t(gd.n_terms));
  std::vector<double> krows(blocks.size() * std::size_t(nq) * quad_rows * std::size_t(gd.n_train));
  double* basis_p = basis.data();
  double* krows_p = krows.data();
  const std::int64_t block_stride = std::int64_t{nq} * quad_rows * gd.n_train;
  const Space rows_space = launch_space(
      space, work_ns(saturated_product(B, std::int64_t{gd.n_blocks} * gd.n_train + 1), batch_rows_value_ns));
  Kokkos::parallel_for(
      batch_rows_label, Kokkos::RangePolicy<Space>(rows_space, 0, B), KOKKOS_LAMBDA(int b) {
        const int q = b / quad_rows, row = b - q * quad_rows;
        group_row(gd, m, theta + 3 * std::int64_t{b}, basis_p + std::int64_t{q} * gd.n_terms * quad_rows + row,
                  krows_p + std::int64_t{q} * gd.n_train * quad_rows + row, block_stride, quad_rows);
      });
  rows_space.fence();  // the contraction may run on another instance
  // Slots whose pieces are not wanted are skipped before any arithmetic.
  std::vector<int> wanted;
  for (int s = 0; s < gd.Pg; ++s)
    if (plan.piece_offset[static_cast<std::size_t>(gd.gidx[s])] >= 0) wanted.push_back(s);
  std::int64_t listed = 0;  // block entries of the wanted slots
  for (int s : wanted)
    listed += slots.begin[static_cast<std::size_t>(s) + 1] - slots.begin[static_cast<std::size_t>(s)];
  const bool quads = B > 2;
  const int strips_per_slot = (EO + strip_columns - 1) / strip_columns;
  // Every (row, column) sums the group's terms and the training points of each block listing its slot.
  const std::int64_t terms_per_row =
      saturated_sum(saturated_product(static_cast<std::int64_t>(wanted.size()) * EO, gd.n_terms),
                    saturated_product(listed * EO, gd.n_train));
  const Space contract_space = launch_space(
      space,
      quads ? work_ns(saturated_product(std::int64_t{nq} * quad_rows, terms_per_row), batch_contract_quad_row_term_ns)
            : work_ns(saturated_product(B, terms_per_row), batch_contract_row_term_ns));
  const ChunkPlan contract_plan(contract_space, static_cast<std::int64_t>(wanted.size()) * strips_per_slot,
                                quads ? nq : B, 1, contract_items_per_thread);
  const ContractStrips body{.g = gd,
                            .slot_begin = slots.begin.data(),
                            .slot_entries = slots.entries.data(),
                            .wanted = wanted.data(),
                            .basis = basis_p,
                            .krows = krows_p,
                            .piece_offset = plan.piece_offset.data(),
                            .out = out,
                            .row_stride = static_cast<std::int64_t>(plan.row_stride),
                            .B = B,
                            .nq = nq,
                            .EO = EO,
                            .strips_per_slot = strips_per_slot,
                            .quads = quads,
                            .plan = contract_plan};
  Kokkos::parallel_for(batch_contract_label, contract_plan.policy(contract_space), body);
  contract_space.fence();  // the group's scratch goes out of scope
}

// var_out (B, P): "gpr_batch_var" forms each (row, key) variance, then each piece takes its key's.
template <class Space>
void batch_variances(const Space& space, const GPRContraction& g, const BatchPlan& plan, const double* theta,
                     const CoordMap& m, double* var_out) {
  const int B = plan.B, P = g.P;
  if (g.piece_key.empty()) {
    std::fill_n(var_out, std::size_t(B) * std::size_t(P), 0.0);
    return;
  }
  const std::size_t K = g.var_keys.size();
  std::vector<KeyData> keys;
  int max_n = 0;
  std::int64_t entries = 0;  // of every key's Minv
  for (const auto& key : g.var_keys) {
    keys.push_back(key_data(key));
    max_n = std::max(max_n, key.n);
    entries += saturated_product(key.n, std::int64_t{key.n} + 1);
  }
  std::vector<double> key_var(std::size_t(B) * K);
  if (B > 0 && K > 0) {
    const Space var_space = launch_space(space, work_ns(saturated_product(B, entries), batch_var_entry_ns));
    // Each thread's kernel row; the token is the thread's rank in the launch.
    Kokkos::Experimental::UniqueToken<Space, Kokkos::Experimental::UniqueTokenScope::Instance> token(var_space);
    std::vector<double> scratch(static_cast<std::size_t>(token.size()) * static_cast<std::size_t>(max_n));
    double* scratch_p = scratch.data();
    double* key_var_p = key_var.data();
    const KeyData* keys_p = keys.data();
    const int nK = static_cast<int>(K);
    Kokkos::parallel_for(
        batch_var_label, Kokkos::MDRangePolicy<Space, Kokkos::Rank<2>>(var_space, {0, 0}, {B, nK}),
        KOKKOS_LAMBDA(int b, int k) {
          const int id = token.acquire();
          key_var_p[std::int64_t{b} * nK + k] =
              key_variance(keys_p[k], m, theta + 3 * std::int64_t{b}, scratch_p + std::int64_t{id} * max_n);
          token.release(id);
        });
    var_space.fence();
  }
  for (std::size_t b = 0; b < std::size_t(B); ++b)
    for (std::size_t p = 0; p < std::size_t(P); ++p)
      var_out[b * P + p] = key_var[b * K + static_cast<std::size_t>(g.piece_key[p])] * g.mean_signal_var[p];
}

}  // namespace detail

// The evaluate_batch launcher: fills out at the plan's slots and var_out (B, P): the zero fill,
// the groups whose coordinate maps are there, the plan's missing map if any, then the variances.
template <class Space>
void evaluate_batch(const Space& space, const GPRContraction& g, const BatchPlan& plan, Cd* out_c, double* var_out) {
  static_assert(Kokkos::is_execution_space_v<Space>);
  detail::zero_unnamed_pieces(g, plan, out_c);
  const std::vector<double> theta = detail::batch_points(plan);
  const detail::CoordMap m = detail::coord_map(g);
  double* out = reinterpret_cast<double*>(out_c);
  for (std::size_t i = 0; i < plan.coords.groups_ready; ++i)
    detail::contract_group(space, g, g.groups[i], plan, theta.data(), m, out);
  plan.coords.raise_missing();
  detail::batch_variances(space, g, plan, theta.data(), m, var_out);
}

// evaluate_batch_into after its plan: counted, then contracted into dest.
template <class Space>
void evaluate_batch_into(const Space& space, const GPRContraction& g, const BatchPlan& plan, Cd* dest,
                         double* var_out) {
  gpr_scatter_calls_count.fetch_add(1);
  evaluate_batch(space, g, plan, dest, var_out);
}

}  // namespace dzz::gpr
