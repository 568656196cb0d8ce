#pragma once
// GPRContraction: one Gaussian-process-regression coefficient model, built by configuration
// calls and evaluated by evaluate.hpp and evaluate_batch.hpp.
//
// Every configuration call checks all of its arguments before it changes the object: a new
// record is built aside and appended last, and a setter assigns only after every check, so a
// failed call leaves the object exactly as it was.
//
// The model limits that the kernels index with (degree 0..7, terms in 0..degree, gidx distinct
// pieces, loc distinct slots) are enforced here; piece_key is checked when evaluation starts,
// since variance keys may be added after set_var.
#include <algorithm>
#include <array>
#include <complex>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/array_arg.hpp"

namespace dzz::gpr {

using Cd = std::complex<double>;

// Chebyshev tables hold T_0 .. T_7 per coordinate.
inline constexpr int max_degree = 7;

// The weights of a group (T) and of a block (A) are stored in the order the contractions read
// them: each piece's EO columns in strips of strip_columns consecutive columns (the piece's last
// strip narrower when EO is not a multiple), strip after strip, and within a strip row after row
// (trend term or training point), the strip's columns side by side.  A strip is one run of
// memory, and so is a run of strips.
inline constexpr int strip_columns = 4;

// Column col (piece col / EO, element col % EO) of such a matrix of L rows: its row t at complex
// offset first + t * stride, stride being its strip's width.
struct StripColumn {
  std::int64_t first;
  int stride;
};

inline StripColumn strip_column(int L, int EO, std::int64_t col) {
  const int i = static_cast<int>(col % EO), c = i % strip_columns, i0 = i - c;
  return {.first = (col - c) * L + c, .stride = std::min(strip_columns, EO - i0)};
}

// The argument's elements, copied by bytes: the buffer may be misaligned for T.
template <class T>
std::vector<T> aligned_copy(const ArrayArg<T>& a) {
  std::vector<T> v(static_cast<std::size_t>(a.count()));
  if (!v.empty()) std::memcpy(v.data(), static_cast<const void*>(a.data), v.size() * sizeof(T));
  return v;
}

// Length of the first axis; an array without one raises IndexError, as an axis query does.
template <class T>
std::int64_t first_axis(const ArrayArg<T>& a, const char* name) {
  if (a.ndim() == 0) throw std::out_of_range(std::string(name) + ": invalid axis: 0 (ndim = 0)");
  return a.shape[0];
}

// The three length scales; a shorter or multi-dimensional ls raises IndexError, as element
// access does.  Entries after the third are ignored.
inline std::array<double, 3> length_scales(const ArrayArg<double>& ls) {
  if (ls.ndim() != 1 || ls.shape[0] < 3) throw std::out_of_range("ls must be one-dimensional with at least 3 entries");
  std::array<double, 3> r;
  std::memcpy(r.data(), static_cast<const void*>(ls.data), sizeof r);
  return r;
}

// n values in 0..bound-1, no two equal.
inline bool distinct_in_range(const std::vector<int>& v, std::size_t n, std::int64_t bound) {
  std::vector<char> seen(static_cast<std::size_t>(bound > 0 ? bound : 0), 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (v[i] < 0 || v[i] >= bound || seen[static_cast<std::size_t>(v[i])]) return false;
    seen[static_cast<std::size_t>(v[i])] = 1;
  }
  return true;
}

class GPRContraction {
 public:
  // k of the group's pieces with their Gaussian-process weights.
  struct Block {
    std::array<double, 3> ls{};
    std::vector<int> loc;  // slot in the group's gidx of each of the block's pieces
    std::vector<Cd> A;     // argument A (n_train, k*EO) in strips (strip_column)
    int k = 0;
  };

  // Pg pieces sharing a coordinate scheme, a trend basis and training points.
  struct Group {
    int scheme = 0;
    int parity = 0;
    std::vector<int> gidx;  // output piece of each slot
    std::vector<double> U;  // (n_train, 3) training coordinates
    int n_train = 0;
    std::vector<Cd> T;       // argument T (n_terms, Pg*EO) in strips (strip_column)
    std::vector<int> terms;  // n_terms triples of Chebyshev degrees
    int n_terms = 0;
    std::vector<Block> blocks;
  };

  // One predictive-variance model.
  struct VarKey {
    int scheme = 0;
    int parity = 0;
    std::array<double, 3> ls{};
    double nug = 0.0;
    std::vector<double> Minv;  // (n, n)
    std::vector<double> U;     // (n, 3)
    int n = 0;
  };

  int P = 0;
  int EO = 0;
  int E = 0;
  int O = 0;
  int degree = 0;
  bool default_coords_set = false;
  bool sym_coords_set = false;
  bool pn_coords = false;
  std::array<double, 3> bounds_lo{0.0, 0.0, 0.0};
  std::array<double, 3> bounds_hi{0.0, 0.0, 0.0};
  double L0 = 1.0;
  double chi_lo = -1.0;
  double chi_hi = 1.0;
  double A0 = 1.0;
  std::vector<Group> groups;
  std::vector<VarKey> var_keys;
  std::vector<int> piece_key;
  std::vector<double> mean_signal_var;

  // Sizes are refused where kernels would index past int; degree is checked by add_group.
  GPRContraction(int P_, int E_, int O_, int degree_) {
    if (P_ < 0 || E_ < 0 || O_ < 0) throw std::invalid_argument("P, E and O must be non-negative");
    const std::int64_t eo = std::int64_t{E_} * O_;
    if (eo >= index_limit || eo * P_ >= index_limit) throw std::invalid_argument("E*O and P*E*O must be below 2**31");
    P = P_;
    EO = static_cast<int>(eo);
    E = E_;
    O = O_;
    degree = degree_;
  }

  void set_default_coords(const ArrayArg<double>& bounds) {
    if (bounds.ndim() != 2 || bounds.shape[0] != 3 || bounds.shape[1] != 2)
      throw std::invalid_argument("bounds must be (3, 2)");
    const auto b = aligned_copy(bounds);
    for (int j = 0; j < 3; ++j) {
      bounds_lo[j] = b[2 * j];
      bounds_hi[j] = b[2 * j + 1];
    }
    default_coords_set = true;
  }

  void set_sym_coords(double L0_, double chi_lo_, double chi_hi_, double A0_, bool pn) {
    L0 = L0_;
    chi_lo = chi_lo_;
    chi_hi = chi_hi_;
    A0 = A0_;
    pn_coords = pn;
    sym_coords_set = true;
  }

  int add_group(int scheme, int parity, const ArrayArg<int>& gidx, const ArrayArg<double>& U, const ArrayArg<Cd>& T,
                const ArrayArg<int>& terms) {
    const std::int64_t Pg = first_axis(gidx, "gidx");
    require_extents(gidx.shape, "gidx");
    if (U.ndim() != 2 || U.shape[1] != 3) throw std::invalid_argument("U must be (n_train, 3)");
    require_indexable(U, "U");
    if (T.ndim() != 2 || T.shape[1] != Pg * EO) throw std::invalid_argument("T must be (n_terms, Pg*E*O)");
    require_extents(T.shape, "T");
    const std::int64_t n_terms = T.shape[0];
    if (terms.ndim() != 2 || terms.shape[0] != n_terms || terms.shape[1] != 3)
      throw std::invalid_argument("terms must be (n_terms, 3)");
    if (degree < 0 || degree > max_degree) throw std::invalid_argument("degree must lie in 0..7");
    if (Pg > gidx.count()) throw std::invalid_argument("gidx must hold Pg values");

    Group g;
    g.scheme = scheme;
    g.parity = parity;
    g.gidx = aligned_copy(gidx);
    g.gidx.resize(static_cast<std::size_t>(Pg));
    if (!distinct_in_range(g.gidx, g.gidx.size(), P))
      throw std::invalid_argument("gidx entries must be distinct pieces in 0..P-1");
    g.terms = aligned_copy(terms);
    for (int d : g.terms)
      if (d < 0 || d > degree) throw std::invalid_argument("terms entries must lie in 0..degree");
    require_axes(gidx, {Pg}, "gidx");
    g.n_terms = static_cast<int>(n_terms);
    g.U = aligned_copy(U);
    g.n_train = static_cast<int>(U.shape[0]);
    g.T = in_strips(T, EO);
    groups.push_back(std::move(g));
    return static_cast<int>(groups.size()) - 1;
  }

  void add_block(int gid, const ArrayArg<double>& ls, const ArrayArg<int>& loc, const ArrayArg<Cd>& A) {
    if (gid < 0 || static_cast<std::size_t>(gid) >= groups.size())
      throw std::out_of_range("gid must name an existing group");
    const Group& g = groups[static_cast<std::size_t>(gid)];
    Block blk;
    blk.ls = length_scales(ls);
    const std::int64_t k = first_axis(loc, "loc");
    require_extents(loc.shape, "loc");
    if (A.ndim() != 2 || A.shape[0] != g.n_train || A.shape[1] != k * EO)
      throw std::invalid_argument("A must be (n_train, k*E*O)");
    if (k > loc.count()) throw std::invalid_argument("loc must hold k values");
    blk.loc = aligned_copy(loc);
    blk.loc.resize(static_cast<std::size_t>(k));
    if (!distinct_in_range(blk.loc, blk.loc.size(), static_cast<std::int64_t>(g.gidx.size())))
      throw std::invalid_argument("loc entries must be distinct slots in 0..Pg-1");
    require_axes(loc, {k}, "loc");
    blk.k = static_cast<int>(k);
    blk.A = in_strips(A, EO);
    groups[static_cast<std::size_t>(gid)].blocks.push_back(std::move(blk));
  }

  int add_var_key(int scheme, const ArrayArg<double>& ls, double nug, int parity, const ArrayArg<double>& Minv,
                  const ArrayArg<double>& U) {
    VarKey key;
    key.ls = length_scales(ls);
    const std::int64_t n = first_axis(U, "U");
    if (Minv.ndim() != 2 || Minv.shape[0] != n || Minv.shape[1] != n)
      throw std::invalid_argument("Minv must be (n, n)");
    if (U.ndim() != 2 || U.shape[1] != 3) throw std::invalid_argument("U must be (n_train, 3)");
    require_indexable(U, "U");
    key.scheme = scheme;
    key.parity = parity;
    key.nug = nug;
    key.Minv = aligned_copy(Minv);
    key.U = aligned_copy(U);
    key.n = static_cast<int>(n);
    var_keys.push_back(std::move(key));
    return static_cast<int>(var_keys.size()) - 1;
  }

  void set_var(const ArrayArg<int>& keys, const ArrayArg<double>& msv) {
    if (first_axis(keys, "piece_key") != P) throw std::invalid_argument("per-piece var arrays must be (P,)");
    if (first_axis(msv, "mean_signal_var") != P) throw std::invalid_argument("per-piece var arrays must be (P,)");
    if (keys.count() < P || msv.count() < P) throw std::invalid_argument("per-piece var arrays must be (P,)");
    require_axes(keys, {P}, "piece_key");
    require_axes(msv, {P}, "mean_signal_var");
    piece_key = aligned_copy(keys);
    mean_signal_var = aligned_copy(msv);
  }

  // Evaluation needs every piece_key entry to name an existing key (checked before any kernel).
  void require_piece_keys() const {
    for (int k : piece_key)
      if (k < 0 || static_cast<std::size_t>(k) >= var_keys.size())
        throw std::invalid_argument("piece_key entries must name variance keys in 0..n_keys-1");
  }

 private:
  // A (rows, pieces * EO) argument in strips: in[r, c] at strip_column(rows, EO, c).first + r * stride.
  static std::vector<Cd> in_strips(const ArrayArg<Cd>& a, int EO) {
    const auto in = aligned_copy(a);
    const int rows = static_cast<int>(a.shape[0]);
    const std::size_t cols = static_cast<std::size_t>(a.shape[1]);
    std::vector<Cd> out(in.size());
    for (std::size_t c = 0; c < cols; ++c) {
      const StripColumn sc = strip_column(rows, EO, static_cast<std::int64_t>(c));
      for (int r = 0; r < rows; ++r)
        out[static_cast<std::size_t>(sc.first + std::int64_t{r} * sc.stride)] = in[std::size_t(r) * cols + c];
    }
    return out;
  }
};

}  // namespace dzz::gpr
