#pragma once
// build_extension_pack_batch: the extension packs of a whole batch in one call, laid end to end
// as one ragged pack.
//
// "pack_batch_rows" is one launch, one wake-up of the team for every row.  Its first threads are
// builders: each takes the rows one after another from a shared counter and builds each row whole,
// its steps in order on its own thread.  The row's loops (the arm's grid, points and spline pieces,
// the R_edge phases and modes beside the arm's spline sweeps, the knots of the time map and of the
// content, the mode splines) are posted on the builder's board, and the other threads take runs
// of their items as helpers (pn/detail/loop_board.hpp: the board, and the crew that deals the rows
// and keeps every thread helping until the last builder is through).  Many engaged rows make every
// thread a builder; a few rows beside the team leave the rest of it helping, so one row alone
// still uses every thread; a builder without a row left helps the others.  The rows are
// dealt longest first by a forecast of their knots made before the launch (the decline test of
// the build itself, then the leading PN order), so that no builder is left with a long row at the
// end.  Every row runs before any status is read, and the lowest failing row is the one reported.
// The prefix sums of the knot counts then place each row, and "pack_batch_compact" copies each
// row's pack into the flat arrays, in runs of knots dealt over the team; the rows are freed after
// it, on the calling thread.
//
// Row b's slices are the scalar builder's arrays for row b's arguments bit for bit: the same code
// in the same order, each knot, point, phase and mode owning its outputs, nothing summed across
// rows or threads, so neither the thread count, the teams nor the row's position matters.
//
// A builder allocates its row's buffers inside "pack_batch_rows" (malloc, no View, no pool), never
// inside a loop; a failed allocation is status 8 of that row, caught by pack_one_row, so nothing
// thrown leaves the row body.  No thread waits at a barrier for another: a builder waits only for
// the runs that helpers claimed to finish, and a helper only ever claims published work.
#include <Kokkos_Core.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/array_arg.hpp"
#include "module/exec_space.hpp"
#include "module/staging.hpp"
#include "pn/build_extension_pack.hpp"
#include "pn/detail/loop_board.hpp"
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
  return {.B = B, .pack = {.E = static_cast<int>(E), .O = static_cast<int>(O), .K = static_cast<int>(K)}};
}

// An engaged row's build on one core, by its x grid, its knots and its knots times modes: each
// point of the arm's grid (the 4PN series, the arm's integrals and splines), each knot (the time
// map, the knots' splines), each knot and mode (the content and its spline).  Measured at one
// thread as the slopes of whole calls of one row of the 4PN arm's fit (n_x 1000 to 6000: 193 ns;
// 2559 to 20479 knots with K = 0: 79 ns; K = 1 to 8 at 10239 knots: 54 ns).
inline constexpr double pack_batch_rows_point_ns = 190.0;
inline constexpr double pack_batch_rows_knot_ns = 80.0;
inline constexpr double pack_batch_rows_mode_ns = 55.0;
// One value (a double or a complex) moved by the compaction, on one core, its result faulted in
// (no call is dominated by the compaction: the rows' build grows with the same knots).
inline constexpr double pack_batch_compact_value_ns = 1.0;

namespace detail {

// Whether a row will be built, and its knot count at leading PN order, from the fits' span, the
// row's source point and f_low, before the launch.  The decline test is the build's own
// (arm_start); the arm's phase from x_low up to the fit's edge is that of the leading order,
// phi(x) = -x^(-5/2) / (32 eta), with the edge's x from the fit's J at its first break,
// J = eta / sqrt(x).  A NaN f_low, which the build fails later, is not forecast.  Only the rows'
// ranking and the teams' size depend on it.
struct RowForecast {
  bool engaged = false;
  double knots = 0.0;
};

inline RowForecast row_forecast(const PackIn& in) {
  const ArmStart start = arm_start(in);
  if (start.status != pack_built || std::isnan(start.x_low)) return {};
  const double phi0 = in.breaks[0], phi1 = in.breaks[in.E];
  const double x_low = start.x_low, J0 = start.J0;
  const double eta = in.q / ((1.0 + in.q) * (1.0 + in.q));
  const double x_edge = (eta / J0) * (eta / J0);
  const double added = (std::pow(x_low, -2.5) - std::pow(x_edge, -2.5)) / (32.0 * eta);
  const double orbits = ((phi1 - phi0) + (added > 0.0 ? added : 0.0)) / two_pi;
  const double knots = orbits * in.n_per_orbit;
  return {.engaged = true, .knots = std::isfinite(knots) ? std::max(64.0, knots) : 0.0};
}

// A forecast row's one-core estimate.
inline std::int64_t row_estimate_ns(const PackIn& in, const RowForecast& f) {
  if (!f.engaged) return 0;
  const auto knots = static_cast<std::int64_t>(std::min(f.knots, 9.0e18));
  return saturated_sum(
      saturated_sum(work_ns(in.n_x, pack_batch_rows_point_ns), work_ns(knots, pack_batch_rows_knot_ns)),
      work_ns(saturated_product(knots, in.K), pack_batch_rows_mode_ns));
}

// The rows in the order the builders take them (longest forecast first, then by index), how
// many threads build rows, and where the launch runs.
template <class Space>
struct RowDeal {
  Space where;
  std::vector<std::int64_t> order;
  int builders = 1;
};

template <class Space>
RowDeal<Space> row_deal(const Space& space, const PackIn& shared, std::int64_t B, const double* thetas,
                        const double* f_low) {
  std::vector<std::int64_t> estimate(static_cast<std::size_t>(B));
  std::int64_t total = 0, engaged = 0;
  for (std::int64_t b = 0; b < B; ++b) {
    const PackIn in = row_input(shared, b, thetas, f_low);
    const std::int64_t ns = row_estimate_ns(in, row_forecast(in));
    estimate[static_cast<std::size_t>(b)] = ns;
    total = saturated_sum(total, ns);
    engaged += ns > 0;
  }
  RowDeal<Space> deal{.where = launch_space(space, total),
                      .order = std::vector<std::int64_t>(static_cast<std::size_t>(B))};
  std::iota(deal.order.begin(), deal.order.end(), std::int64_t{0});
  std::stable_sort(deal.order.begin(), deal.order.end(), [&](std::int64_t a, std::int64_t b) {
    return estimate[static_cast<std::size_t>(a)] > estimate[static_cast<std::size_t>(b)];
  });
  const std::int64_t threads = std::max(1, deal.where.concurrency());
  deal.builders = static_cast<int>(std::clamp<std::int64_t>(engaged, 1, threads));
  return deal;
}

// A builder's loops, each posted on its board for the threads that may share it and waited for
// there; without helpers, plain loops.
struct SharedLoops {
  LoopBoard* board;
  std::int64_t sharers;  // threads that may take the board's runs, the builder included

  template <class Body>
  void operator()(const char*, std::int64_t n, std::int64_t, const Body& body) const {
    inner(n, body);
  }

  bool shared() const { return sharers > 1; }

  template <class Body>
  void inner(std::int64_t n, const Body& body, std::int64_t heavy = 0) const {
    board->post(n, body, sharers, heavy);
    board->wait();
  }
};

}  // namespace detail

// Builds every row of the staged inputs into out[b] (zero-initialised by the caller) and its
// status into status[b], in one launch of one team: its first `builders` threads take the rows
// one after another from a shared counter, in the order of the deal, each building a row whole
// (pack_one_row with SharedLoops); the other threads, and the builders that find no row left, take
// runs of the builders' loops until every builder is through.  No thread waits for another to
// arrive anywhere: a builder waits only for the runs that others claimed to finish, so a thread
// the system holds back delays no row it has not taken work of.
template <class Space>
void build_pack_rows(const Space& space, const PackIn& shared, std::int64_t B, const double* thetas,
                     const double* f_low, PackOut* out, int* status) {
  using Policy = Kokkos::TeamPolicy<Space>;
  using Member = typename Policy::member_type;
  const detail::RowDeal<Space> deal = detail::row_deal(space, shared, B, thetas, f_low);
  detail::Crew crew(deal.builders, B);
  detail::Crew* builders = &crew;
  const std::int64_t* order = deal.order.data();
  const auto rows = [=](const Member& m) {
    // The team the launch got (one thread when the space runs it serially).
    builders->serve(
        m.team_rank(), m.team_size(), [&](detail::LoopBoard& board, std::int64_t sharers, std::int64_t r) noexcept {
          const std::int64_t b = order[r];
          status[b] = pack_one_row(row_input(shared, b, thetas, f_low), out[b], detail::SharedLoops{&board, sharers});
        });
  };
  // One team of every thread of the instance (as many as a team may hold).
  const int threads = std::max(1, deal.where.concurrency());
  const int team = std::min(threads, Policy(deal.where, 1, 1).team_size_max(rows, Kokkos::ParallelForTag()));
  Kokkos::parallel_for(pack_batch_rows_label, Policy(deal.where, 1, team), rows);
  deal.where.fence();
}

// The launcher: the inputs staged, then every row built into rows[b] (zero-initialised by the
// caller) with its status in status[b].
template <class Space>
void build_extension_pack_batch(const Space& space, const PackBatchArgs& args, const PackBatchShape& shape,
                                const PackOptions& options, PackOut* rows, int* status) {
  CallScratch scratch;
  const PackIn shared = pack_input(scratch, args.pack, shape.B, shape.pack, options);
  const double* thetas = stage_in(scratch, pn_thetas_slot, args.thetas.data, shape.B, 3).data;
  const double* f_low = stage_in(scratch, pack_f_low_slot, args.f_low.data, shape.B).data;
  build_pack_rows(space, shared, shape.B, thetas, f_low, rows, status);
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
    return PackRowFailure{.row = b, .status = status[b], .message = message + suffix};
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

// The compaction's runs: at least this many knots each, about this many per thread.
inline constexpr std::int64_t compact_run_min = 256;
inline constexpr std::int64_t compact_runs_per_thread = 4;

// Moves each built row into the flat arrays at its offsets: knots at offsets[b], spline columns
// at coffsets[b] of each of the 4 rows of phi_c (4, C) and of each mode's 4 rows of mode_c
// (K, 4, C).  Each row is cut into runs of knots by the chunk plan (over the longest row's
// knots; runs past a row's end are empty), a run taking its knots and the spline columns that
// start at them.  The rows keep their buffers: nothing is freed inside the launch.
template <class Space>
void compact_pack_rows(const Space& space, const PackOut* rows, std::int64_t B, int K, const std::int64_t* offsets,
                       const std::int64_t* coffsets, std::int64_t C, double* t_knots, double* phi_knots, double* phi_c,
                       std::complex<double>* mode_c) {
  // Its knots twice, and 4 (K + 1) spline columns of complex or real values.
  const std::int64_t values = saturated_sum(saturated_product(4 * (std::int64_t{K} + 1), C), 2 * offsets[B]);
  const Space where = launch_space(space, work_ns(values, pack_batch_compact_value_ns));
  std::int64_t longest = 0;
  for (std::int64_t b = 0; b < B; ++b) longest = std::max<std::int64_t>(longest, rows[b].n);
  const ChunkPlan runs(where, B, longest, compact_run_min, compact_runs_per_thread);
  Kokkos::parallel_for(pack_batch_compact_label, runs.policy(where), [=](std::int64_t i) {
    const auto [b, begin, run_end] = runs.item(i);
    const PackOut& row = rows[b];
    const std::int64_t n = row.n, end = std::min<std::int64_t>(run_end, n);
    if (begin >= end) return;
    const std::int64_t P = n - 1, o = offsets[b] + begin, c = coffsets[b] + begin;
    const std::int64_t columns = std::min(end, P) - begin;  // the last knot starts no column
    std::copy_n(row.t_knots.data() + begin, end - begin, t_knots + o);
    std::copy_n(row.phi_knots.data() + begin, end - begin, phi_knots + o);
    if (columns <= 0) return;
    for (std::int64_t r = 0; r < 4; ++r) std::copy_n(row.phi_c.data() + r * P + begin, columns, phi_c + r * C + c);
    for (std::int64_t k = 0; k < K; ++k)
      for (std::int64_t r = 0; r < 4; ++r)
        std::copy_n(row.mode_c.data() + (k * 4 + r) * P + begin, columns, mode_c + (k * 4 + r) * C + c);
  });
  where.fence();
}

}  // namespace dzz::pn
