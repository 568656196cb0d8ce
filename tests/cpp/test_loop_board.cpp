// The work-sharing board and its crew, driven alone by std::thread: every item runs exactly once,
// and wait returns only after every item has run, its writes visible to the poster.  The items
// write plain (non-atomic) results that the poster reads right after wait, so a missing
// happens-before edge is a data race that ThreadSanitizer reports (the build of tools/test
// --sanitize), and a wait that returned early reads a result not yet written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pn/detail/loop_board.hpp"

namespace {

using dzz::pn::detail::Crew;
using dzz::pn::detail::LoopBoard;
using std::chrono::microseconds;

// The value item i of generation g writes.
std::int64_t result_of(std::int64_t g, std::int64_t i) { return g * 1000003 + i; }

// Whether this thread is one of a test's helpers.
thread_local bool is_helper = false;

// Threads that claim runs of a board until stopped, each pausing `nap` after every try when set.
class Helpers {
 public:
  Helpers(LoopBoard& board, int count, microseconds nap) {
    for (int h = 0; h < count; ++h)
      threads_.emplace_back([this, &board, nap] {
        is_helper = true;
        while (!stop_.load(std::memory_order_acquire)) {
          const bool ran = board.claim();
          if (nap.count() > 0)
            std::this_thread::sleep_for(nap);
          else if (!ran)
            std::this_thread::yield();
        }
      });
  }
  ~Helpers() {
    stop_.store(true, std::memory_order_release);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

struct Regime {
  const char* name;
  int helpers;
  std::int64_t items;  // of generation g: items + g % 3
  int generations;
  std::int64_t sharers;      // as the poster declares them
  std::int64_t heavy;        // items with a run of their own
  microseconds heavy_work;   // how long each heavy item takes
  microseconds helper_nap;   // a helper's pause after each claim
  microseconds helper_work;  // how long each item a helper runs takes
};

std::ostream& operator<<(std::ostream& os, const Regime& r) { return os << r.name; }

class Board : public ::testing::TestWithParam<Regime> {};

TEST_P(Board, EveryItemRunsOnceAndWaitReturnsAfterAll) {
  const Regime& r = GetParam();
  LoopBoard board;
  Helpers helpers(board, r.helpers, r.helper_nap);
  std::int64_t wrong_counts = 0, wrong_results = 0, first_bad = -1;
  for (int g = 0; g < r.generations; ++g) {
    const std::int64_t n = r.items + g % 3;
    const auto ran = std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(n) + 1);
    std::vector<std::int64_t> out(static_cast<std::size_t>(n) + 1, -1);
    const auto body = [&](std::int64_t i) noexcept {
      ran[static_cast<std::size_t>(i)].fetch_add(1, std::memory_order_relaxed);
      if (i < r.heavy) std::this_thread::sleep_for(r.heavy_work);
      if (is_helper && r.helper_work.count() > 0) std::this_thread::sleep_for(r.helper_work);
      out[static_cast<std::size_t>(i)] = result_of(g, i);
    };
    board.post(n, body, r.sharers, r.heavy);
    board.wait();
    for (std::int64_t i = 0; i <= n; ++i) {
      const bool item = i < n;
      const int count = ran[static_cast<std::size_t>(i)].load(std::memory_order_relaxed);
      const std::int64_t value = out[static_cast<std::size_t>(i)];
      const bool bad_count = count != (item ? 1 : 0), bad_value = value != (item ? result_of(g, i) : -1);
      wrong_counts += bad_count;
      wrong_results += bad_value;
      if ((bad_count || bad_value) && first_bad < 0) first_bad = g;
    }
  }
  EXPECT_EQ(wrong_counts, 0) << "first in generation " << first_bad;
  EXPECT_EQ(wrong_results, 0) << "first in generation " << first_bad;
}

constexpr microseconds none{0};

// Each regime over many generations, so that the posts meet claimers at every stage of the loop
// before: more helpers than items, one heavy item (its own run, the poster often taking it), a
// helper that naps between its claims (it returns with tickets long stale), helpers slow in every
// item they take (the poster waits for their runs), no helpers, and a poster that shares with
// nobody (its loops run inline).
INSTANTIATE_TEST_SUITE_P(
    Regimes, Board,
    ::testing::Values(Regime{"more_helpers_than_items", 7, 2, 3000, 8, 0, none, none, none},
                      Regime{"one_heavy_item", 3, 200, 200, 4, 1, microseconds(300), none, none},
                      Regime{"many_generations", 3, 37, 20000, 4, 0, none, none, none},
                      Regime{"helper_naps_between_claims", 2, 64, 400, 3, 8, microseconds(20), microseconds(50), none},
                      Regime{"helpers_slow_in_their_items", 3, 16, 200, 4, 0, none, none, microseconds(100)},
                      Regime{"no_helpers", 0, 100, 2000, 4, 2, none, none, none},
                      Regime{"poster_alone", 3, 100, 500, 1, 0, none, none, none}),
    [](const auto& info) { return std::string(info.param.name); });

// A loop posted from inside a body, on the body's own board or another, runs there and then on
// the body's thread, in index order, and leaves the outer loop as it was.
TEST(BoardRules, ALoopPostedFromABodyRunsInlineOnItsThread) {
  LoopBoard board, other;
  Helpers helpers(board, 3, none);
  Helpers others(other, 2, none);
  constexpr std::int64_t n = 64, inner = 16;
  for (int g = 0; g < 50; ++g) {
    auto ran = std::make_unique<std::atomic<int>[]>(n * inner * 2);
    std::vector<int> misplaced(n, 0), out(n, -1);
    const auto outer = [&](std::int64_t i) noexcept {
      const std::thread::id here = std::this_thread::get_id();
      std::int64_t last = -1;
      for (LoopBoard* b : {&board, &other}) {
        const std::int64_t base = (b == &board ? 0 : n * inner) + i * inner;
        const auto nested = [&](std::int64_t j) noexcept {
          ran[static_cast<std::size_t>(base + j)].fetch_add(1, std::memory_order_relaxed);
          misplaced[static_cast<std::size_t>(i)] += std::this_thread::get_id() != here || j != last + 1;
          last = j;
        };
        last = -1;
        b->post(inner, nested, 4);
        b->wait();
        misplaced[static_cast<std::size_t>(i)] += last != inner - 1;
      }
      out[static_cast<std::size_t>(i)] = static_cast<int>(i);
    };
    board.post(n, outer, 4);
    board.wait();
    int wrong = 0;
    for (std::int64_t k = 0; k < n * inner * 2; ++k) wrong += ran[static_cast<std::size_t>(k)].load() != 1;
    for (std::int64_t i = 0; i < n; ++i)
      wrong += misplaced[static_cast<std::size_t>(i)] != 0 || out[static_cast<std::size_t>(i)] != i;
    ASSERT_EQ(wrong, 0) << "generation " << g;
  }
}

// A loop of 2^32 items or more cannot be counted on the ticket: it runs on the poster alone, every
// item once, and the board goes on with the next loop.  (Seconds under ThreadSanitizer, which
// would only see one thread at work: left to the plain build.)
TEST(BoardRules, ALoopBeyondTheTicketRunsOnThePoster) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "single-threaded by design; run by the plain build";
#endif
  LoopBoard board;
  Helpers helpers(board, 2, none);
  const std::int64_t n = LoopBoard::max_items + 3;
  std::uint64_t count = 0, sum = 0, on_helpers = 0;
  const auto each = [&](std::int64_t i) noexcept {
    ++count;
    sum += static_cast<std::uint64_t>(i);
    on_helpers += is_helper;
  };
  board.post(n, each, 4);
  board.wait();
  const auto un = static_cast<std::uint64_t>(n);
  EXPECT_EQ(count, un);
  EXPECT_EQ(sum, un % 2 == 0 ? un / 2 * (un - 1) : (un - 1) / 2 * un);
  EXPECT_EQ(on_helpers, 0u);

  std::vector<std::atomic<int>> ran(100);
  const auto next = [&](std::int64_t i) noexcept { ran[static_cast<std::size_t>(i)].fetch_add(1); };
  board.post(100, next, 4);
  board.wait();
  for (const auto& r : ran) EXPECT_EQ(r.load(), 1);
}

// A crew over a team of threads: every task runs once, on a poster, and every item of its loops
// once; serve returns on every thread, with a team smaller than the crew too (its missing
// posters left out), more posters than tasks, and no task at all.
struct CrewCase {
  const char* name;
  int posters, team;
  std::int64_t tasks;
};

class CrewTeams : public ::testing::TestWithParam<CrewCase> {};

TEST_P(CrewTeams, EveryTaskAndItemOnceAndEveryThreadReturns) {
  const CrewCase& c = GetParam();
  constexpr std::int64_t loops = 6, items = 40;
  Crew crew(c.posters, c.tasks);
  const std::size_t cells = static_cast<std::size_t>(c.tasks * loops * items);
  const auto ran = std::make_unique<std::atomic<int>[]>(cells + 1);
  const auto tasks_run = std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(c.tasks) + 1);
  std::vector<std::int64_t> out(cells, -1);
  std::vector<int> task_ok(static_cast<std::size_t>(c.tasks), 0);
  std::atomic<int> off_poster{0};
  {
    std::vector<std::thread> team;
    for (int rank = 0; rank < c.team; ++rank)
      team.emplace_back([&, rank] {
        crew.serve(rank, c.team, [&](LoopBoard& board, std::int64_t sharers, std::int64_t t) noexcept {
          tasks_run[static_cast<std::size_t>(t)].fetch_add(1, std::memory_order_relaxed);
          if (rank >= std::min(c.posters, c.team)) off_poster.fetch_add(1);
          bool ok = true;
          for (std::int64_t l = 0; l < loops; ++l) {
            const std::int64_t base = (t * loops + l) * items, n = items - 7 * l;
            const auto item = [&](std::int64_t i) noexcept {
              ran[static_cast<std::size_t>(base + i)].fetch_add(1, std::memory_order_relaxed);
              out[static_cast<std::size_t>(base + i)] = result_of(t, base + i);
            };
            board.post(n, item, sharers, l % 2);
            board.wait();
            for (std::int64_t i = 0; i < n; ++i)
              ok = ok && out[static_cast<std::size_t>(base + i)] == result_of(t, base + i);
          }
          task_ok[static_cast<std::size_t>(t)] = ok;
        });
      });
    for (auto& t : team) t.join();
  }
  int wrong = 0;
  for (std::int64_t t = 0; t < c.tasks; ++t) {
    wrong += tasks_run[static_cast<std::size_t>(t)].load() != 1 || !task_ok[static_cast<std::size_t>(t)];
    for (std::int64_t l = 0; l < loops; ++l)
      for (std::int64_t i = 0; i < items; ++i)
        wrong += ran[static_cast<std::size_t>((t * loops + l) * items + i)].load() != (i < items - 7 * l ? 1 : 0);
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(off_poster.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Teams, CrewTeams,
                         ::testing::Values(CrewCase{"one_thread", 1, 1, 5}, CrewCase{"two_posters_of_eight", 2, 8, 24},
                                           CrewCase{"every_thread_a_poster", 6, 6, 40},
                                           CrewCase{"more_posters_than_tasks", 8, 8, 3},
                                           CrewCase{"team_smaller_than_the_crew", 5, 2, 12},
                                           CrewCase{"no_task", 3, 4, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
