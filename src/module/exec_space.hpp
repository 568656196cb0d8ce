#pragma once
// The two execution spaces every kernel runs on.
//
// The parallel space is the default Kokkos::OpenMP instance.  The serial space is
// Kokkos::Serial when this Kokkos has it, otherwise a one-thread Kokkos::OpenMP instance
// that runs each launch on the calling thread.  Both accessors refuse to hand out a space
// outside the Kokkos lifetime, so no launch can reach a finalized Kokkos.
#include <Kokkos_Core.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace dzz {

using ParallelSpace = Kokkos::OpenMP;
#if defined(KOKKOS_ENABLE_SERIAL)
using SerialSpace = Kokkos::Serial;
#else
using SerialSpace = Kokkos::OpenMP;
#endif

// Throws std::runtime_error unless Kokkos is initialised and not yet finalized.
void require_kokkos();

// The OpenMP runtime gives each thread that opens a parallel region a team of its own, kept while
// that thread lives, and ends the process when one of its threads cannot start.  So before a
// thread's first launch on the team, its team is tried (the team's threads started beside the
// rest of the process, with the runtime's stack) and then started for good with a region of the
// size every launch opens, one thread at a time under one lock; the runtime then reuses that team
// for every later launch of the thread and starts no thread again (a launch on caller_space opens a
// region of one thread, which leaves the team as it is; a region of another size would end or add
// threads, and no launch opens one).  launch_space calls it, on the host, as it hands out the team:
// every launch on the team gets its instance there, so a call whose launches all run on the calling
// thread never needs a team.  A team that cannot start is refused before the launch: TeamMemoryError
// (MemoryError in Python) where the address space ran out, std::runtime_error where the system
// starts no more threads.  Nothing has run on the team then, but the call's earlier launches on
// caller_space may have (an argument written in place may hold part of its result).  Only a success
// is remembered, per thread, so a refused thread tries again at its next call, and a thread whose
// team has started pays one thread_local test.
void require_team();

// Kokkos::initialize started the calling thread's team (it opens regions of the team's size).
void note_team_started();

// The refusal of a team whose threads the address space cannot hold: a bad_alloc, which the
// binding layer raises as MemoryError with this text.
class TeamMemoryError : public std::bad_alloc {
 public:
  explicit TeamMemoryError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// require_kokkos, then the default instance (its team is required where a launch takes it: launch_space).
ParallelSpace parallel_space();
SerialSpace serial_space();

// A one-thread Kokkos::OpenMP instance: a launch on it runs on the calling thread and wakes no
// worker.  The parallel twins take it for launches too small to repay waking the team.
Kokkos::OpenMP caller_space();

// caller_space's instance: made once after Kokkos::initialize, dropped before Kokkos::finalize.
void make_caller_space();
void drop_caller_space();

// The exec_space argument of the PN functions: "host", "device" or "default", compared whole
// and case-sensitively; each runs on the parallel space.  Throws std::invalid_argument otherwise.
void check_exec_space(const std::string& value);

// Policies for heavy work items, dealt to the threads as they come free instead of in fixed
// shares: items of unequal cost balance, and a thread that the system holds back (another process
// on its core) delays no other.  Which thread runs an item never changes a result, since each item
// owns its outputs.  Keep them for items worth an atomic fetch each (a row, a chunk, a tile of
// hundreds of samples); fine-grained loops keep the static split.
template <class Space, class... Traits>
using DynamicRange = Kokkos::RangePolicy<Space, Kokkos::Schedule<Kokkos::Dynamic>, Traits...>;
template <class Space, unsigned Rank, class... Traits>
using DynamicTiles = Kokkos::MDRangePolicy<Space, Kokkos::Rank<Rank>, Kokkos::Schedule<Kokkos::Dynamic>, Traits...>;

// a * b, saturated at INT64_MAX: work estimates and counts from untrusted extents never wrap.
constexpr std::int64_t saturated_product(std::int64_t a, std::int64_t b) {
  if (a <= 0 || b <= 0) return 0;
  std::int64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? INT64_MAX : r;
}

// a + b for non-negative counts or estimates, saturated at INT64_MAX.
constexpr std::int64_t saturated_sum(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? INT64_MAX : r;
}

// A launch's estimated one-thread time: `items` at the measured `ns_per_item` each (fractions of a
// nanosecond allowed), saturated at INT64_MAX.
constexpr std::int64_t work_ns(std::int64_t items, double ns_per_item) {
  const double t = static_cast<double>(items) * ns_per_item;
  return t >= 9.0e18 ? INT64_MAX : static_cast<std::int64_t>(t);
}

// The smallest launch worth a team, in nanoseconds of one core.  Waking the team and joining it
// again costs about 0.3 ms on the 8-core VM this was measured on, with the workers asleep after a
// call (a region whose body takes 30 us per thread: 280-350 us in all, its workers starting
// 50-230 us late), so a launch gains from the team only when its one-thread time W exceeds
// 0.3 ms + W / 8, that is above about 0.34 ms; the floor sits just below that.
inline constexpr std::int64_t team_work_ns = 300'000;

// With a Kokkos Tools library loaded, each launch estimate is reported to it as the profile event
// launch_estimate_event followed by the nanoseconds in decimal, so a tool can hold the item counts
// it assumes to the launchers' own (bench/bench_launch.py does).  Never throws; without a tools
// library it is not called.
inline constexpr const char* launch_estimate_event = "launch_estimate_ns ";
void report_launch_estimate(std::int64_t estimate_ns) noexcept;

// Where a launch runs: the calling thread alone when its estimated one-thread time `estimate_ns`
// (a work_ns of its items) is below team_work_ns, else `space`.  Same code and bits either way: each item owns its
// outputs. A serial space (or a one-thread instance) is returned as it is.  Every launch on the team
// takes its instance from here (no launcher launches on the parallel space otherwise), so the team
// is required here, on the host, before the launch: require_team may throw, and the launcher's
// workspaces and staged copies are scoped objects that a throw releases.  Call it outside any
// parallel region.
template <class Space>
Space launch_space(const Space& space, std::int64_t estimate_ns) {
  if (Kokkos::Tools::profileLibraryLoaded()) report_launch_estimate(estimate_ns);
  if constexpr (std::is_same_v<Space, Kokkos::OpenMP>) {
    if (space.concurrency() > 1) {
      if (estimate_ns < team_work_ns) return caller_space();
      require_team();
    }
  }
  return space;
}

// Items dealt to the threads as they come free, in pieces sized to the team: at most
// deals_per_thread pieces per thread, so a launch of millions of short items pays the shared
// counter a bounded number of times, and one of 2**31 empty items returns at once.
inline constexpr std::int64_t deals_per_thread = 16;

inline std::int64_t deal_chunk(std::int64_t items, std::int64_t threads) {
  const std::int64_t pieces = deals_per_thread * std::max<std::int64_t>(threads, 1);
  const std::int64_t chunk = items / pieces + (items % pieces != 0);
  return std::clamp<std::int64_t>(chunk, 1, INT_MAX);
}

template <class Space, class... Traits>
DynamicRange<Space, Kokkos::IndexType<std::int64_t>, Traits...> dealt_range(const Space& space, std::int64_t begin,
                                                                            std::int64_t end) {
  const std::int64_t items = end > begin ? end - begin : 0;
  return {space, begin, end, Kokkos::ChunkSize(static_cast<int>(deal_chunk(items, space.concurrency())))};
}

// How many chunks to cut each of `rows` rows of `samples` samples into: enough for about
// items_per_thread work items per thread of `space` in all, none shorter than min_samples, at
// least one.  rows < 1 counts as one row; every step is 64-bit and cannot overflow.
constexpr std::int64_t row_chunks_for(std::int64_t rows, std::int64_t samples, std::int64_t min_samples,
                                      std::int64_t wanted_items) {
  rows = std::max<std::int64_t>(rows, 1);
  wanted_items = std::max<std::int64_t>(wanted_items, 1);
  const std::int64_t per_row = wanted_items / rows + (wanted_items % rows != 0);
  const std::int64_t by_length = samples > 0 ? samples / min_samples + (samples % min_samples != 0) : 0;
  return std::max<std::int64_t>(1, std::min(by_length, per_row));
}

template <class Space>
std::int64_t row_chunks(const Space& space, std::int64_t rows, std::int64_t samples, std::int64_t min_samples,
                        std::int64_t items_per_thread) {
  const std::int64_t threads = std::max<std::int64_t>(space.concurrency(), 1);
  return row_chunks_for(rows, samples, min_samples, saturated_product(items_per_thread, threads));
}

// The one chunk plan: each of `rows` rows of `samples` samples is cut into `per_row` runs of
// `length` samples (the last one shorter or empty), one work item per run, item i = row *
// per_row + run.  per_row is row_chunks(space, rows, samples, min_samples, items_per_thread) on
// the launch's own instance, so a few rows still spread over the team; `granule` rounds the
// length up to a multiple of it, so runs start only at multiples of the granule whatever the
// thread count.  The plan decides only which thread computes a sample, never how.
struct ChunkPlan {
  std::int64_t rows = 0, per_row = 1, length = 0, samples = 0;

  template <class Space>
  ChunkPlan(const Space& space, std::int64_t rows_, std::int64_t samples_, std::int64_t min_samples,
            std::int64_t items_per_thread, std::int64_t granule = 1)
      : rows(std::max<std::int64_t>(rows_, 0)),
        per_row(row_chunks(space, rows_, samples_, min_samples, items_per_thread)),
        samples(std::max<std::int64_t>(samples_, 0)) {
    granule = std::max<std::int64_t>(granule, 1);
    const std::int64_t granules = samples / granule + (samples % granule != 0);
    length = (granules / per_row + (granules % per_row != 0)) * granule;
  }

  std::int64_t items() const { return saturated_product(rows, per_row); }

  // Work item i's row and its samples [begin, end), empty past the row's end.
  struct Item {
    std::int64_t row, begin, end;
  };
  KOKKOS_INLINE_FUNCTION Item item(std::int64_t i) const {
    const std::int64_t begin = (i % per_row) * length;
    return {.row = i / per_row, .begin = begin, .end = std::min(samples, begin + length)};
  }

  // Every item, dealt to the threads of `space` as they come free.
  template <class Space>
  auto policy(const Space& space) const {
    return dealt_range(space, 0, items());
  }
};

// Twin tags: the register functions and the launchers are templates over one of these.
struct ParallelTwin {
  using space_type = ParallelSpace;
  static constexpr const char* suffix = "";
  static space_type space() { return parallel_space(); }
};
struct SerialTwin {
  using space_type = SerialSpace;
  static constexpr const char* suffix = "_serial";
  static space_type space() { return serial_space(); }
};

}  // namespace dzz
