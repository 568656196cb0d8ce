#pragma once
// LoopBoard: one thread's loops, shared item by item with whichever other threads claim runs of
// them; Crew: a team of such posters taking tasks from a shared counter, and helping one another
// until every poster is through.  Threads and atomics only: no Kokkos, no OpenMP.
//
// The verbs.  A board's poster posts a loop (post), then waits for it (wait), taking runs of it
// itself meanwhile; any thread claims and runs one run of the current loop (claim).  A crew's
// threads each call serve once.  Nothing else touches the counters below.
//
// The rules, for bodies and posters:
// - A body is called as body(i) for each item i in [0, n), exactly once, on some thread of the
//   crew; it must not throw (it is required noexcept at compile time) and each item owns its
//   outputs, so no item's result depends on which thread ran it or when.
// - A body starts no loop.  A post (and a wait) made from inside a body, on any board, runs the
//   loop there and then on the body's thread, in index order, and leaves the board alone: nesting
//   would overwrite the loop in progress, or leave a thread waiting on its own run.
// - A loop holds fewer than 2^32 items (max_items), since its next item shares the ticket's 64
//   bits with the generation.  A longer loop runs on its poster alone, in index order.
// - One thread posts on a board (its poster), and the body lives until wait returns (a temporary
//   is refused).  A post first waits for the loop before it, so a description is never rewritten
//   while it is read.
// - The generation counts posts modulo 2^32: a claimer would mistake a stale ticket for the
//   current one only if it stalled between reading the ticket and its compare-and-swap for 2^32
//   posts of the same board.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

namespace dzz::pn::detail {

// Waits a little: pauses for about the length of a row's longest step between two loops (some
// tens of microseconds), so that a helper is at hand when the next loop comes; then the core is
// given up to other work at each try.
inline constexpr int spin_pauses = 4096;

inline void back_off(int& idle) noexcept {
  if (idle < spin_pauses) {
    ++idle;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    return;
  }
  std::this_thread::yield();
}

// A poster's current loop, as its claimers see it.  The ticket holds the loop's generation (high
// 32 bits) and its next unclaimed item (low 32 bits); a run of items is claimed by advancing it
// (compare and swap), so each item runs once.  The loop of generation g is described in
// loops_[g % 2]: the poster writes the next loop's description into the other half before it
// publishes the next ticket (release), and only once every item of the current loop has run
// (done_), so a claim that succeeds read the description of its own generation, which stays put
// until the claimed run is counted done.  A claimer that read a stale description fails its claim
// and reads again.  Only integers and pointers are atomic; each item owns its outputs.  Each
// board has cache lines of its own, so that one poster's claims do not evict another's board.
class alignas(64) LoopBoard {
 public:
  // Items per loop at most.
  static constexpr std::int64_t max_items = (std::int64_t{1} << 32) - 1;
  // A loop is cut into this many runs per thread that may share it.
  static constexpr std::int64_t runs_per_sharer = 4;

  // Publishes body(i) for i in [0, n), cut into runs_per_sharer runs per sharer (the threads
  // that may take its runs, the poster included), a run of its own for each of the first `heavy`
  // items.  Without another sharer, for a single item, beyond max_items or from inside a body,
  // the items run here, in index order, before post returns.
  template <class Body>
  void post(std::int64_t n, const Body& body, std::int64_t sharers, std::int64_t heavy = 0) noexcept {
    static_assert(std::is_nothrow_invocable_v<const Body&, std::int64_t>, "a board's loop body must be noexcept");
    if (in_body) return run_items<Body>(&body, 0, n);
    wait();
    if (sharers <= 1 || n <= 1 || n > max_items) return run_items<Body>(&body, 0, n);
    const std::uint64_t generation = (ticket_.load(std::memory_order_relaxed) >> 32) + 1;
    Loop& loop = loops_[generation & 1];
    const std::int64_t runs = runs_per_sharer * sharers;
    loop.n.store(n, std::memory_order_relaxed);
    loop.length.store(std::max<std::int64_t>(1, n / runs + (n % runs != 0)), std::memory_order_relaxed);
    loop.heavy.store(heavy, std::memory_order_relaxed);
    loop.body.store(&body, std::memory_order_relaxed);
    loop.run.store(&run_items<Body>, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    ticket_.store(generation << 32, std::memory_order_release);
    posted_ = n;
  }

  // The body is read until wait returns: a temporary, gone at the end of the post, is refused.
  template <class Body>
  void post(std::int64_t n, const Body&& body, std::int64_t sharers, std::int64_t heavy = 0) = delete;

  // Claims and runs one run of the current loop; false when every item is claimed.
  bool claim() noexcept {
    std::uint64_t t = ticket_.load(std::memory_order_acquire);
    for (;;) {
      const Loop& loop = loops_[(t >> 32) & 1];
      const std::int64_t n = loop.n.load(std::memory_order_relaxed);
      const auto first = static_cast<std::int64_t>(t & 0xffffffffu);
      if (first >= n) return false;
      const std::int64_t length =
          first < loop.heavy.load(std::memory_order_relaxed) ? 1 : loop.length.load(std::memory_order_relaxed);
      const std::int64_t end = std::min(n, first + length);
      const void* body = loop.body.load(std::memory_order_relaxed);
      const Run run = loop.run.load(std::memory_order_relaxed);
      if (ticket_.compare_exchange_weak(t, t + static_cast<std::uint64_t>(end - first), std::memory_order_acquire,
                                        std::memory_order_acquire)) {
        run(body, first, end);
        done_.fetch_add(end - first, std::memory_order_release);
        return true;
      }
    }
  }

  // The poster: runs runs of the posted loop until none is left, then waits until every item has
  // run, its writes visible here (acquire).  At once without a posted loop, or inside a body.
  void wait() noexcept {
    if (in_body || posted_ == 0) return;
    while (claim()) {
    }
    for (int idle = 0; done_.load(std::memory_order_acquire) < posted_;) back_off(idle);
    posted_ = 0;
  }

 private:
  using Run = void (*)(const void*, std::int64_t, std::int64_t) noexcept;
  struct Loop {
    std::atomic<const void*> body{nullptr};
    std::atomic<Run> run{nullptr};
    std::atomic<std::int64_t> n{0}, length{1}, heavy{0};
  };

  // Whether this thread is inside a body (of any board).
  static inline thread_local bool in_body = false;

  template <class Body>
  static void run_items(const void* body, std::int64_t begin, std::int64_t end) noexcept {
    const Body& f = *static_cast<const Body*>(body);
    const bool outer = in_body;
    in_body = true;
    for (std::int64_t i = begin; i < end; ++i) f(i);
    in_body = outer;
  }

  std::atomic<std::uint64_t> ticket_{0};
  std::atomic<std::int64_t> done_{0};
  Loop loops_[2];
  std::int64_t posted_ = 0;  // the items of the loop to wait for; the poster's own
};

// A crew serves `tasks` tasks with `posters` boards, in one team of threads that each call serve
// once.  Its first `posters` threads take the tasks one after another from a shared counter, each
// running its tasks whole on its own thread and posting their loops on its own board; the other
// threads, and the posters that find no task left, take runs of the posters' loops until every
// poster is through.  No thread waits for another to arrive anywhere: a poster waits only for the
// runs that others claimed to finish.  A crew serves one team once.
class Crew {
 public:
  Crew(int posters, std::int64_t tasks)
      : boards_(static_cast<std::size_t>(std::max(1, posters))), tasks_(tasks), open_(std::max(1, posters)) {}

  // Thread `rank` of a team of `team` threads: task(board, sharers, t) for each task t this thread
  // takes, with its board and the threads that may share the board's loops (the poster included).
  // A team smaller than the crew leaves the posters it lacks out.
  template <class Task>
  void serve(int rank, int team, const Task& task) noexcept {
    static_assert(std::is_nothrow_invocable_v<const Task&, LoopBoard&, std::int64_t, std::int64_t>,
                  "a crew's task must be noexcept");
    const int planned = static_cast<int>(boards_.size()), posters = std::min(planned, team);
    if (rank == 0 && posters < planned) open_.fetch_sub(planned - posters, std::memory_order_release);
    if (rank < posters) {
      const std::int64_t sharers = team > 1 ? std::max(2, team / posters) : 1;
      LoopBoard& board = boards_[static_cast<std::size_t>(rank)];
      for (std::int64_t t; (t = next_.fetch_add(1, std::memory_order_relaxed)) < tasks_;) task(board, sharers, t);
      open_.fetch_sub(1, std::memory_order_release);
    }
    // Help the posters still at work, the own board's neighbours first.
    for (int idle = 0; open_.load(std::memory_order_acquire) > 0;) {
      bool ran = false;
      for (int k = 0; k < posters; ++k) ran = boards_[static_cast<std::size_t>((rank + k) % posters)].claim() || ran;
      if (ran)
        idle = 0;
      else
        back_off(idle);
    }
  }

 private:
  std::vector<LoopBoard> boards_;
  std::int64_t tasks_;
  std::atomic<std::int64_t> next_{0};
  std::atomic<int> open_;
};

}  // namespace dzz::pn::detail
