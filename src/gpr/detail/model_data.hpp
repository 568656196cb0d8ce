#pragma once
// The model as the kernels read it: plain structs of pointers into the object's vectors, built
// on the calling thread.  Evaluation never changes the object, so the pointers stay valid for
// the whole call.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "gpr/detail/gpr_maths.hpp"
#include "gpr/gpr_contraction.hpp"

namespace dzz::gpr::detail {

struct BlockData {
  double ls[3];
  const double* A;  // (re, im) pairs in strips of n_train rows
  const int* loc;
  int k;
};

struct GroupData {
  int scheme;
  double sg;
  int degree;
  const int* gidx;
  int Pg;
  const double* U;
  int n_train;
  const double* T;  // (re, im) pairs in strips of n_terms rows
  const int* terms;
  int n_terms;
  const BlockData* blocks;
  int n_blocks;
};

inline CoordMap coord_map(const GPRContraction& g) {
  return {.lo = {g.bounds_lo[0], g.bounds_lo[1], g.bounds_lo[2]},
          .hi = {g.bounds_hi[0], g.bounds_hi[1], g.bounds_hi[2]},
          .L0 = g.L0,
          .chi_lo = g.chi_lo,
          .chi_hi = g.chi_hi,
          .A0 = g.A0,
          .pn = g.pn_coords};
}

inline const double* pairs(const std::vector<Cd>& v) { return reinterpret_cast<const double*>(v.data()); }

inline std::vector<BlockData> block_data(const GPRContraction::Group& grp) {
  std::vector<BlockData> r;
  r.reserve(grp.blocks.size());
  for (const auto& b : grp.blocks)
    r.push_back({.ls = {b.ls[0], b.ls[1], b.ls[2]}, .A = pairs(b.A), .loc = b.loc.data(), .k = b.k});
  return r;
}

inline GroupData group_data(const GPRContraction& g, const GPRContraction::Group& grp,
                            const std::vector<BlockData>& blocks) {
  return {.scheme = grp.scheme,
          .sg = exchange_sign(grp.parity),
          .degree = g.degree,
          .gidx = grp.gidx.data(),
          .Pg = static_cast<int>(grp.gidx.size()),
          .U = grp.U.data(),
          .n_train = grp.n_train,
          .T = pairs(grp.T),
          .terms = grp.terms.data(),
          .n_terms = grp.n_terms,
          .blocks = blocks.data(),
          .n_blocks = static_cast<int>(blocks.size())};
}

inline KeyData key_data(const GPRContraction::VarKey& k) {
  return {.scheme = k.scheme,
          .sg = exchange_sign(k.parity),
          .ls = {k.ls[0], k.ls[1], k.ls[2]},
          .nug = k.nug,
          .Minv = k.Minv.data(),
          .U = k.U.data(),
          .n = k.n};
}

inline constexpr const char* sym_coords_missing = "sym coords not configured";
inline constexpr const char* default_coords_missing = "default coords not configured";

// The coordinate map a group of this scheme needs and the model lacks, or null.
inline const char* group_coords_missing(const GPRContraction& g, int scheme) {
  if (scheme != 0) return g.sym_coords_set ? nullptr : sym_coords_missing;
  return g.default_coords_set ? nullptr : default_coords_missing;
}

// Likewise for a variance key: only a nonzero scheme needs a map.
inline const char* key_coords_missing(const GPRContraction& g, int scheme) {
  return scheme != 0 && !g.sym_coords_set ? sym_coords_missing : nullptr;
}

// The coordinate maps an evaluation lacks, found before anything runs.  The first missing map is
// reported where evaluation first needs it: the groups before `groups_ready` run, and then
// `missing` is raised, so a model whose variance key lacks its map still writes every coefficient.
struct CoordCheck {
  std::size_t groups_ready = 0;
  const char* missing = nullptr;

  void raise_missing() const {
    if (missing != nullptr) throw std::runtime_error(missing);
  }
};

// Every group in order, then (when variances are computed) every key.
inline CoordCheck check_coords(const GPRContraction& g) {
  CoordCheck c;
  for (; c.groups_ready < g.groups.size(); ++c.groups_ready)
    if ((c.missing = group_coords_missing(g, g.groups[c.groups_ready].scheme)) != nullptr) return c;
  if (!g.piece_key.empty())
    for (const auto& key : g.var_keys)
      if ((c.missing = key_coords_missing(g, key.scheme)) != nullptr) return c;
  return c;
}

// One point's share of a group: its basis, and the kernel row of block u at krows + u * block_stride,
// consecutive values `stride` apart.
inline void group_row(const GroupData& g, const CoordMap& m, const double v[3], double* basis, double* krows,
                      std::int64_t block_stride, int stride = 1) {
  double x[3];
  coords(m, g.scheme, true, v, x);
  basis_values(g.scheme, g.degree, x, g.terms, g.n_terms, basis, stride);
  for (int u = 0; u < g.n_blocks; ++u)
    kernel_row(x, g.U, g.n_train, g.blocks[u].ls, g.scheme == 1, g.sg, krows + u * block_stride, stride);
}

}  // namespace dzz::gpr::detail
