#pragma once
// build_extension_pack_batch: the extension packs of a whole batch in one call, laid end to end
// as one ragged pack.
//
// "pack_batch_rows" builds row b with pack_one_row, its loops plain on the one worker that takes
// the row (no nested launch); every row runs before any status is read, and the lowest failing
// row is the one reported.  The prefix sums of the knot counts then place each row, and
// "pack_batch_compact" copies each row's pack into the flat arrays; the rows are freed after it,
// on the calling thread.  Row b's slices are the scalar builder's arrays for row b's arguments bit
// for bit: the same code in the same order, nothing summed across rows, so neither the thread
// count nor the row's position matters.
//
// Each row allocates its own buffers inside "pack_batch_rows" (malloc, no View, no pool); a
// failed allocation is status 8 of that row, and nothing thrown can leave the row body.
#include <Kokkos_Core.hpp>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "pn/build_extension_pack.hpp"
#include "pn/detail/row_tables.hpp"
#include "pn/pack.hpp"

namespace dzz::pn {

inline constexpr const char* pack_batch_rows_label = "pack_batch_rows";
inline constexpr const char* pack_batch_compact_label = "pack_batch_compact";

inline constexpr const char* pack_f_low_slot = "pn.build_extension_pack_batch.f_low";

// The array arguments of a batch: breaks (E + 1,) and l, m, weight_index (K,) shared, tau and J
// (B, E, O), modes (B, K, E, O), thetas (B, 3) rows (q, chi1z, chi2z), f_low (B,).
struct PackBatchArgs {
  PackArgs pack;
  ArrayArg<double> thetas, f_low;
};

struct PackBatchShape {
  std::int64_t B = 0;
  PackShape pack;  // of every row
};

// Every host check, in order: the shapes, an empty batch, then what the builder assumes (the
// scalar call's checks).
inline PackBatchShape plan_extension_pack_batch(const PackBatchArgs& args, int n_x) {
  const PackArgs& a = args.pack;
  const std::int64_t E = pack_elements(a.breaks);
  if (a.tau_coefs.ndim() != 3 || a.tau_coefs.shape[1] != E) throw std::invalid_argument("tau coefs must be (B, E, O)");
  const std::int64_t B = a.tau_coefs.shape[0], O = a.tau_coefs.shape[2];
  require_shape(a.J_coefs, {B, E, O}, "J coefs must be (B, E, O)");
  if (a.mode_coefs.ndim() != 4 || a.mode_coefs.shape[0] != B || a.mode_coefs.shape[2] != E ||
      a.mode_coefs.shape[3] != O)
    throw std::invalid_argument("mode coefs must be (B, K, E, O)");
  const std::int64_t K = a.mode_coefs.shape[1];
  require_mode_lists(a, K);
  require_thetas(args.thetas, B);
  require_shape(args.f_low, {B}, "f_low must be (B,)");
  if (B == 0) throw std::invalid_argument("empty batch");

  require_builder_inputs(a, E, O, K, n_x, "tau coefs must be (B, E, O) with O >= 1");
  return {B, {static_cast<int>(E), static_cast<int>(O), static_cast<int>(K)}};
}

// An engaged row's build on one core is milliseconds: 6.3 ms (n_x = 2000) and 6.8 ms (n_x = 6000)
// for rows of about 13000 knots and K = 8 (the best of 3 calls at one thread).  Its share of a
// launch is taken as 1 ms, so that any batch of two rows goes to the team.
inline constexpr std::int64_t pack_row_ns = 1'000'000;
// One value moved by the compaction, on one core.
inline constexpr std::int64_t pack_value_ns = 1;

namespace detail {

// Rows differ in cost by their orbit counts: they are dealt as they come free, in pieces of one
// row while the batch is small beside the team.  A single row cannot be shared: it runs on the
// calling thread.
template <class Space>
auto row_policy(const Space& space, std::int64_t B, std::int64_t row_ns) {
  return dealt_range(launch_space(space, B > 1 ? saturated_product(B, row_ns) : 0), 0, B);
}

}  // namespace detail

// Builds every row into out[b] (zero-initialised by the caller) and its status into status[b].
template <class Space>
void build_pack_rows(const Space& space, const PackIn& shared, std::int64_t B, const double* thetas,
                     const double* f_low, PackOut* out, int* status) {
  const auto policy = detail::row_policy(space, B, pack_row_ns);
  Kokkos::parallel_for(pack_batch_rows_label, policy, [=](std::int64_t b) {
    // pack_one_row returns its failures; anything else that might escape becomes status 8 here,
    // since an exception must not cross the parallel region.
    try {
      status[b] = pack_one_row(row_input(shared, b, thetas, f_low), out[b], PlainLoops{});
    } catch (...) {
      status[b] = pack_out_of_memory;
    }
  });
  policy.space().fence();
}

// The lowest row whose status is a failure (above 1 read as unsigned), with its message: the
// status text, then the row and its source point, each value as C's "%f" writes it.
struct PackRowFailure {
  std::int64_t row = 0;
  int status = 0;
  std::string message;
};

inline std::optional<PackRowFailure> first_failed_row(const int* status, std::int64_t B, const double* thetas) {
  for (std::int64_t b = 0; b < B; ++b) {
    if (static_cast<unsigned>(status[b]) <= 1u) continue;
    const char* text = pack_status_text(status[b]);
    std::string message = text ? text : "unknown extension-pack failure";
    const double q = thetas[3 * b], chi1z = thetas[3 * b + 1], chi2z = thetas[3 * b + 2];
    const char* format = " (batch row %lld, (q, chi1z, chi2z) = (%f, %f, %f))";
    const int size = std::snprintf(nullptr, 0, format, static_cast<long long>(b), q, chi1z, chi2z);
    std::string suffix(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(suffix.data(), suffix.size(), format, static_cast<long long>(b), q, chi1z, chi2z);
    suffix.pop_back();
    return PackRowFailure{b, status[b], message + suffix};
  }
  return std::nullopt;
}

// offsets[b + 1] = offsets[b] + n_b and coffsets[b + 1] = coffsets[b] + max(n_b, 1) - 1, in row
// order from 0 (B + 1 entries each).
inline void ragged_offsets(const PackOut* rows, std::int64_t B, std::int64_t* offsets, std::int64_t* coffsets) {
  offsets[0] = 0;
  coffsets[0] = 0;
  for (std::int64_t b = 0; b < B; ++b) {
    const std::int64_t n = rows[b].n;
    offsets[b + 1] = offsets[b] + n;
    coffsets[b + 1] = coffsets[b] + std::max<std::int64_t>(n, 1) - 1;
  }
}

// Moves each built row into the flat arrays at its offsets: knots at offsets[b], spline columns
// at coffsets[b] of each of the 4 rows of phi_c (4, C) and of each mode's 4 rows of mode_c
// (K, 4, C).  The rows keep their buffers: nothing is freed inside the launch.
template <class Space>
void compact_pack_rows(const Space& space, const PackOut* rows, std::int64_t B, int K, const std::int64_t* offsets,
                       const std::int64_t* coffsets, std::int64_t C, double* t_knots, double* phi_knots, double* phi_c,
                       std::complex<double>* mode_c) {
  // Per row: its knots twice, and 4 (K + 1) spline columns of complex or real values.
  const std::int64_t values = saturated_product(4 * (std::int64_t{K} + 1), C) + 2 * (C + B);
  const auto policy =
      detail::row_policy(space, B, saturated_product(values / std::max<std::int64_t>(B, 1), pack_value_ns));
  Kokkos::parallel_for(pack_batch_compact_label, policy, [=](std::int64_t b) {
    const PackOut& row = rows[b];
    const std::int64_t n = row.n;
    if (n <= 0) return;
    const std::int64_t P = n - 1, o = offsets[b], c = coffsets[b];
    std::copy_n(row.t_knots.data(), n, t_knots + o);
    std::copy_n(row.phi_knots.data(), n, phi_knots + o);
    for (std::int64_t r = 0; r < 4; ++r) std::copy_n(row.phi_c.data() + r * P, P, phi_c + r * C + c);
    for (std::int64_t k = 0; k < K; ++k)
      for (std::int64_t r = 0; r < 4; ++r)
        std::copy_n(row.mode_c.data() + (k * 4 + r) * P, P, mode_c + (k * 4 + r) * C + c);
  });
  policy.space().fence();
}

}  // namespace dzz::pn
