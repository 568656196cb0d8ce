// The turn driven alone by std::thread: one holder at a time, entries from inside a turn one
// level deeper, waiters served in the order they came, a signal cutting a wait short taking
// nothing (also as the turn is handed over, and while it is kept for the wait), a turn handed to a
// wait whose thread runs a handler kept for it for the grace and no longer, the wait passed over
// once the grace ends (also when the hand-off and the signal come together, and when the handler
// waits for the thread behind it, or calls the same turn, which ends the grace at once) and served
// at its place after, and a child of fork() finding free every turn its parent's other threads
// held or waited for, and a turn kept for the forking thread's wait still its own.  The holder writes
// plain (non-atomic) state, so two holders at once are a data race that ThreadSanitizer reports
// (the build of tools/test --sanitize), and a check that the plain build sees too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "module/turn.hpp"

namespace {

using dzz::Turn;
using dzz::TurnGuard;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// A wait's answer when it wakes: keep waiting, running no handler.
bool keep(Turn::Wake&) { return true; }

// Whether `done` came true within 5 s: a protocol fault fails a check instead of hanging the test.
bool within_5s(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(microseconds(50));
  }
  return true;
}

struct Regime {
  const char* name;
  int threads;
  int rounds;
  int inner;          // entries from inside each call, one level deeper each
  microseconds hold;  // how long each call holds the turn
};

std::ostream& operator<<(std::ostream& os, const Regime& r) { return os << r.name; }

class Turns : public ::testing::TestWithParam<Regime> {};

TEST_P(Turns, OneHolderAtATimeAndEveryCallRuns) {
  const Regime& r = GetParam();
  Turn turn;
  int inside = 0, calls = 0, overlaps = 0, wrong_depths = 0;  // the holder's alone
  std::vector<std::thread> threads;
  for (int t = 0; t < r.threads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < r.rounds; ++i) {
        const int depth = turn.enter(keep);
        const TurnGuard guard(turn);
        wrong_depths += depth != 0;
        overlaps += inside != 0;
        inside = 1;
        for (int k = 1; k <= r.inner; ++k) wrong_depths += turn.enter(keep) != k;
        if (r.hold.count() > 0) std::this_thread::sleep_for(r.hold);
        for (int k = 0; k < r.inner; ++k) turn.leave();
        ++calls;
        inside = 0;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, r.threads * r.rounds);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(wrong_depths, 0);
  EXPECT_EQ(turn.try_enter(), 0) << "the turn is free once every call has left";
  turn.leave();
}

// Short calls (the turn mostly free, taken without sleeping), calls that hold it while others
// sleep, many sleepers at once, and calls that enter from inside themselves.
INSTANTIATE_TEST_SUITE_P(Regimes, Turns,
                         ::testing::Values(Regime{"short_calls", 4, 20000, 0, microseconds(0)},
                                           Regime{"sleepers", 2, 400, 0, microseconds(100)},
                                           Regime{"many_sleepers", 8, 150, 0, microseconds(50)},
                                           Regime{"entries_from_inside", 4, 3000, 3, microseconds(0)},
                                           Regime{"deep_and_held", 3, 200, 5, microseconds(30)}),
                         [](const auto& info) { return std::string(info.param.name); });

// Threads calling in loops: each records when it asked (before enter) and when it got the turn,
// on one counter.  A call is overtaken by each call that asked after it and got the turn before
// it.  In line, nothing overtakes; what remains is the moment between asking and joining the line,
// in which another thread may come first.
TEST(TurnOrder, ThreadsCallingInLoopsAreServedInTheOrderTheyAsked) {
  constexpr int threads = 6, rounds = 3000;
  Turn turn;
  std::atomic<std::int64_t> clock{0};
  struct Call {
    std::int64_t asked, got;
  };
  std::vector<std::vector<Call>> calls(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        const std::int64_t asked = clock.fetch_add(1);
        ASSERT_EQ(turn.enter(keep), 0);
        const TurnGuard guard(turn);
        calls[t].push_back({asked, clock.fetch_add(1)});
        for (volatile int spin = 0; spin < 200; spin = spin + 1) {
        }
      }
    });
  for (auto& w : workers) w.join();
  // Overtakes of each call: calls that asked later and got the turn earlier.  Sorted by the time
  // each got the turn, a call is overtaken by the earlier entries whose ask is later than its own.
  std::vector<Call> all;
  for (const auto& c : calls) all.insert(all.end(), c.begin(), c.end());
  std::sort(all.begin(), all.end(), [](const Call& a, const Call& b) { return a.got < b.got; });
  int worst = 0;
  std::int64_t overtaken_twice = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    int over = 0;
    // Only calls that got the turn at most a few thousand ticks before can have asked later.
    for (std::size_t j = i; j-- > 0 && all[j].got > all[i].asked;) over += all[j].asked > all[i].asked;
    worst = std::max(worst, over);
    overtaken_twice += over > 2;
  }
  // A thread held up by the system between asking and joining the line may be overtaken many
  // times, but that is rare; passing over waiters in line, as a turn taken by whoever comes first
  // does, overtakes hundreds of calls more than twice in a run.
  EXPECT_LE(overtaken_twice, static_cast<std::int64_t>(all.size()) / 500)
      << "calls overtaken more than twice, of " << all.size() << "; the worst " << worst << " times";
}

// Waits that begin one after the other while the turn is held get it in that order, and a holder
// that asks again comes after them.
TEST(TurnOrder, AWaitThatBeganFirstGetsTheTurnFirstAndTheHolderQueuesBehind) {
  Turn turn;
  ASSERT_EQ(turn.try_enter(), 0);
  constexpr int waiters = 5;
  std::mutex order_lock;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int w = 0; w < waiters; ++w) {
    threads.emplace_back([&, w] {
      EXPECT_EQ(turn.enter(keep), 0);
      {
        const std::lock_guard lock(order_lock);
        order.push_back(w);
      }
      turn.leave();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // asleep in line before the next
  }
  EXPECT_EQ(turn.try_enter(), 1) << "the holder enters one level deeper at once";
  turn.leave();
  turn.leave();
  EXPECT_EQ(turn.enter(keep), 0);  // back of the line
  {
    const std::lock_guard lock(order_lock);
    order.push_back(waiters);
  }
  turn.leave();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, waiters}));
}

// The signal's own handler does nothing: what the sleeper does next is keep_waiting's answer.
void on_signal(int) {}

TEST(TurnRules, ASignalCutsASleepShortAndTheSleeperTakesNothing) {
  struct sigaction action{};
  action.sa_handler = &on_signal;  // no SA_RESTART: a sleep the handler interrupts ends with EINTR
  sigemptyset(&action.sa_mask);
  struct sigaction before{};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);

  Turn turn;
  ASSERT_EQ(turn.try_enter(), 0);  // held by this thread while the others try
  constexpr int sleepers = 4;
  std::atomic<int> asked[sleepers] = {}, got[sleepers] = {};
  std::atomic<bool> give_up{false};
  std::vector<std::thread> threads;
  std::vector<pthread_t> handles;
  for (int s = 0; s < sleepers; ++s) {
    threads.emplace_back([&, s] {
      // Sleepers 0 and 1 give up once told to; 2 and 3 keep waiting and take their turns later.
      const int depth = turn.enter([&, s](Turn::Wake&) {
        asked[s].fetch_add(1);
        return s >= 2 || !give_up.load();
      });
      got[s].store(depth + 10);
      if (depth >= 0) turn.leave();
    });
    handles.push_back(threads.back().native_handle());
  }
  const auto signal_until = [&](auto done) {
    for (int i = 0; i < 20000 && !done(); ++i) {
      for (auto h : handles) pthread_kill(h, SIGUSR1);
      std::this_thread::sleep_for(microseconds(200));
    }
  };
  signal_until([&] {
    for (auto& a : asked)
      if (a.load() < 3) return false;
    return true;
  });
  for (auto& a : asked) EXPECT_GE(a.load(), 3) << "a signal cut a sleep short and keep_waiting was asked";
  for (auto& g : got) EXPECT_EQ(g.load(), 0) << "no sleeper took the held turn";
  give_up.store(true);
  signal_until([&] { return got[0].load() != 0 && got[1].load() != 0; });
  EXPECT_EQ(got[0].load(), 9) << "gave up, taking nothing";
  EXPECT_EQ(got[1].load(), 9);
  EXPECT_EQ(got[2].load(), 0) << "still waiting";
  turn.leave();
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(got[2].load(), 10);
  EXPECT_EQ(got[3].load(), 10);
  threads[0].join();
  threads[1].join();
  EXPECT_EQ(turn.try_enter(), 0);
  turn.leave();
  sigaction(SIGUSR1, &before, nullptr);
}

// Waits in a line, cut short or sent away: each waiter's keep_waiting plays what the binding does
// when SIGUSR1 lands on its wait.
struct Line {
  explicit Line(std::chrono::nanoseconds grace = Turn::default_grace) : turn(grace) {}
  Turn turn;
  std::mutex lock;
  std::vector<std::string> order;  // who got the turn, in order
  void got(const std::string& who) {
    const std::lock_guard guard(lock);
    order.push_back(who);
  }
  std::vector<std::string> served() {
    const std::lock_guard guard(lock);
    return order;
  }
};

using KeepWaiting = std::function<bool(Turn::Wake&)>;

// A thread that enters the line's turn (asking keep_waiting) and, if it gets it, records `who`,
// runs `during` and leaves; `depth` gets what enter returned, 10 + depth, once the call has left.
// Returns once the thread sleeps in line.
std::thread waiter(
    Line& line, const std::string& who, KeepWaiting keep_waiting, std::atomic<int>& depth,
    std::function<void()> during = [] {}) {
  std::thread t([&line, who, keep_waiting = std::move(keep_waiting), &depth, during = std::move(during)] {
    const int d = line.turn.enter(keep_waiting);
    if (d >= 0) {
      line.got(who);
      during();
      line.turn.leave();
    }
    depth.store(10 + d);
  });
  std::this_thread::sleep_for(milliseconds(20));
  return t;
}

// Holds a turn on a thread of its own until told to leave.
struct Holder {
  std::atomic<bool> please_leave{false}, left{false};
  std::thread thread;
  explicit Holder(Turn& turn)
      : thread([this, &turn] {
          EXPECT_EQ(turn.try_enter(), 0);
          while (!please_leave.load()) std::this_thread::sleep_for(microseconds(100));
          turn.leave();
          left.store(true);
        }) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  void let_go_and_wait() {
    please_leave.store(true);
    while (!left.load()) std::this_thread::yield();
  }
};

class WaitRules : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction action{};
    action.sa_handler = &on_signal;  // no SA_RESTART
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &before_), 0);
  }
  void TearDown() override { sigaction(SIGUSR1, &before_, nullptr); }
  // Signals `thread` until `done`, for 4 s at most.
  static bool signal_until(std::thread& thread, const std::function<bool()>& done) {
    for (int i = 0; i < 20000 && !done(); ++i) {
      pthread_kill(thread.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(microseconds(200));
    }
    return done();
  }
  struct sigaction before_{};
};

// `handed`: the holder leaves as the wait wakes, so the turn is handed to the wait before its
// handler runs, and must go on to the next in line first.  Otherwise the handler lets the holder go.
// Either way the handler runs with the turn held or handed to no wait of its thread.
class HandedOrHeld : public WaitRules, public ::testing::WithParamInterface<bool> {
 protected:
  // The waiter's keep_waiting: at its first wake, handler() away from the line (after the
  // hand-off when handed); later wakes keep waiting.
  KeepWaiting first_wake(Holder& holder, std::function<bool()> handler) {
    return [this, &holder, handler = std::move(handler)](Turn::Wake& wake) {
      if (woke_.exchange(true)) return true;
      if (GetParam()) {
        holder.let_go_and_wait();
        handed_at_wake_ = wake.handed();
      }
      return wake.away([&] {
        if (!GetParam()) holder.let_go_and_wait();
        return handler();
      });
    };
  }
  std::atomic<bool> woke_{false}, handed_at_wake_{false};
};

std::string handed_or_held(const ::testing::TestParamInfo<bool>& info) { return info.param ? "handed" : "held"; }

// The first in line gives up (a handler that raised): it takes nothing, and the turn goes to the
// one behind it.
using GiveUp = HandedOrHeld;

TEST_P(GiveUp, AWaitGivenUpTakesNothingAndTheNextGetsTheTurn) {
  Line line(std::chrono::seconds(30));  // a turn kept for the wait goes on when it gives up, not later
  Holder holder(line.turn);
  std::atomic<int> first_depth{0}, second_depth{0};
  std::thread first = waiter(line, "first", first_wake(holder, [] { return false; }), first_depth);
  std::thread second = waiter(line, "second", keep, second_depth);
  EXPECT_TRUE(signal_until(first, [&] { return first_depth.load() != 0; }));
  first.join();
  EXPECT_TRUE(within_5s([&] { return second_depth.load() != 0; })) << "the turn waited for the grace to end";
  second.join();
  holder.thread.join();
  EXPECT_EQ(handed_at_wake_.load(), GetParam());
  EXPECT_EQ(first_depth.load(), 9) << "gave up, taking nothing";
  EXPECT_EQ(second_depth.load(), 10);
  EXPECT_EQ(line.served(), std::vector<std::string>{"second"});
  EXPECT_EQ(line.turn.try_enter(), 0) << "free once every call has left";
  line.turn.leave();
}

INSTANTIATE_TEST_SUITE_P(WhileHeldOrHanded, GiveUp, ::testing::Bool(), handed_or_held);

// A wait whose handler runs is passed over: the thread behind it gets the turn meanwhile.  The
// handler waits until that thread holds the turn and returns: the wait is back at its place, and
// is served next, before the thread that came after it.
using Away = HandedOrHeld;

TEST_P(Away, AWaitInItsHandlerIsPassedOverAndServedAtItsPlaceAfter) {
  Line line;
  Holder holder(line.turn);
  std::atomic<int> first_depth{0}, second_depth{0}, third_depth{0};
  std::atomic<bool> second_holds{false}, release_second{false}, saw_second{false};
  std::thread first = waiter(line, "first",
                             first_wake(holder,
                                        [&] {
                                          saw_second = within_5s([&] { return second_holds.load(); });
                                          return true;
                                        }),
                             first_depth);
  std::thread second = waiter(line, "second", keep, second_depth, [&] {
    second_holds = true;
    within_5s([&] { return release_second.load(); });
  });
  std::thread third = waiter(line, "third", keep, third_depth);
  EXPECT_TRUE(signal_until(first, [&] { return woke_.load(); }));
  EXPECT_TRUE(within_5s([&] { return second_holds.load(); }));
  std::this_thread::sleep_for(milliseconds(20));  // the handler has returned; the turn still held
  EXPECT_EQ(first_depth.load(), 0) << "back in line, behind the call that took the turn meanwhile";
  release_second = true;
  for (auto* t : {&first, &second, &third}) t->join();
  holder.thread.join();
  EXPECT_TRUE(saw_second.load()) << "the thread behind got the turn while the handler ran";
  EXPECT_EQ(handed_at_wake_.load(), GetParam());
  EXPECT_EQ(line.served(), (std::vector<std::string>{"second", "first", "third"}));
  EXPECT_EQ(first_depth.load(), 10);
}

// A handler that waits for the thread behind its wait to end its call (as a handler that joins
// it): that thread is served meanwhile, and so is the one after it; the interrupted wait takes the
// turn once its handler returns, here after both.
TEST_P(Away, AHandlerThatWaitsForTheThreadBehindItsWaitDoesNotWaitOnItself) {
  Line line;
  Holder holder(line.turn);
  std::atomic<int> first_depth{0}, second_depth{0}, third_depth{0};
  std::atomic<bool> second_ended{false};
  std::thread first = waiter(line, "first",
                             first_wake(holder,
                                        [&] {
                                          second_ended = within_5s([&] { return second_depth.load() != 0; });
                                          return within_5s([&] { return third_depth.load() != 0; });
                                        }),
                             first_depth);
  std::thread second = waiter(line, "second", keep, second_depth);
  std::thread third = waiter(line, "third", keep, third_depth);
  EXPECT_TRUE(signal_until(first, [&] { return woke_.load(); }));
  for (auto* t : {&first, &second, &third}) t->join();
  holder.thread.join();
  EXPECT_TRUE(second_ended.load()) << "the handler waited on its own thread's place";
  EXPECT_EQ(line.served(), (std::vector<std::string>{"second", "third", "first"}));
  EXPECT_EQ(first_depth.load(), 10);
  EXPECT_EQ(line.turn.try_enter(), 0);
  line.turn.leave();
}

// A handler calls the same turn during its thread's wait: its call waits like any other, at the
// back of the line (a turn kept for the interrupted wait goes on at once, not when the grace would
// have ended), and when it leaves the turn goes to the next waiting call, not to the interrupted
// wait, which is still away; that wait takes it when its handler returns.
TEST_P(Away, AHandlersCallWaitsAtTheBackAndLeavesTheTurnToTheNextWaiting) {
  const bool handed = GetParam();
  Line line(std::chrono::seconds(30));  // the handler's call ends its wait's grace, which would outlast the test
  Holder holder(line.turn);
  std::atomic<int> first_depth{0}, second_depth{0}, third_depth{0}, handler_depth{-5};
  std::atomic<bool> release_second{false}, handler_waited{false};
  std::thread third;
  std::thread first = waiter(
      line, "first",
      [&](Turn::Wake& wake) {
        if (woke_.exchange(true)) return true;
        if (handed) holder.let_go_and_wait();  // handed to this wait, and on to the second when away
        return wake.away([&] {
          // Once the handler's call sleeps in line, a third call comes behind it, then the turn moves.
          std::thread mover([&] {
            std::this_thread::sleep_for(milliseconds(20));
            third = waiter(line, "third", keep, third_depth);
            if (!handed) holder.let_go_and_wait();
            release_second = true;
          });
          const auto asked = std::chrono::steady_clock::now();
          const int d = line.turn.enter(keep);
          handler_depth.store(d);
          handler_waited = std::chrono::steady_clock::now() - asked < std::chrono::seconds(5);
          if (d >= 0) {
            line.got("first's handler");
            line.turn.leave();
          }
          mover.join();
          return within_5s([&] { return third_depth.load() != 0; });
        });
      },
      first_depth);
  std::thread second =
      waiter(line, "second", keep, second_depth, [&] { within_5s([&] { return release_second.load(); }); });
  EXPECT_TRUE(signal_until(first, [&] { return woke_.load(); }));
  first.join();
  second.join();
  third.join();
  holder.thread.join();
  EXPECT_EQ(handler_depth.load(), 0);
  EXPECT_TRUE(handler_waited.load()) << "the handler's call waited for its own wait's grace";
  EXPECT_EQ(line.served(), (std::vector<std::string>{"second", "first's handler", "third", "first"}));
  EXPECT_EQ(first_depth.load(), 10);
  EXPECT_EQ(line.turn.try_enter(), 0);
  line.turn.leave();
}

INSTANTIATE_TEST_SUITE_P(WhileHeldOrHanded, Away, ::testing::Bool(), handed_or_held);

// A turn handed to a wait whose handler runs (handed before the handler began, or while it runs)
// is kept for it for the grace: a handler that returns within it costs the wait nothing, and the
// wait is served before the thread behind; one that runs past it loses the turn to the thread
// behind when the grace ends, not before, and is served at its place after.
struct GraceCase {
  const char* name;
  bool handed;        // the holder leaves before the handler begins
  bool runs_past_it;  // the handler waits for the thread behind to hold the turn
};

std::ostream& operator<<(std::ostream& os, const GraceCase& c) { return os << c.name; }

class Grace : public WaitRules, public ::testing::WithParamInterface<GraceCase> {};

TEST_P(Grace, ATurnHandedToAWaitInItsHandlerIsKeptForTheGraceAndNoLonger) {
  const GraceCase& c = GetParam();
  // Long enough that a handler that returns at once is always within it, short enough to wait out.
  const auto grace = milliseconds(c.runs_past_it ? 150 : 30'000);
  Line line(grace);
  Holder holder(line.turn);
  std::atomic<int> first_depth{0}, second_depth{0}, third_depth{0};
  std::atomic<bool> woke{false}, second_holds{false};
  std::atomic<std::int64_t> held_after_us{-1};  // from the handler's start to the second holding
  std::atomic<int> behind_during_handler{-1};
  std::thread first = waiter(
      line, "first",
      [&](Turn::Wake& wake) {
        if (woke.exchange(true)) return true;
        if (c.handed) holder.let_go_and_wait();
        return wake.away([&] {
          const auto began = std::chrono::steady_clock::now();
          if (!c.handed) holder.let_go_and_wait();  // the hand-off lands while the handler runs
          if (c.runs_past_it) {
            if (within_5s([&] { return second_holds.load(); }))
              held_after_us =
                  std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - began).count();
          } else {
            std::this_thread::sleep_for(milliseconds(20));
          }
          behind_during_handler = second_depth.load();
          return true;
        });
      },
      first_depth);
  std::thread second = waiter(line, "second", keep, second_depth, [&] {
    second_holds = true;
    within_5s([&] { return behind_during_handler.load() != -1; });  // until the handler has returned
  });
  std::thread third = waiter(line, "third", keep, third_depth);
  EXPECT_TRUE(signal_until(first, [&] { return woke.load(); }));
  for (auto* t : {&first, &second, &third}) t->join();
  holder.thread.join();
  EXPECT_EQ(first_depth.load(), 10);
  if (c.runs_past_it) {
    EXPECT_GE(held_after_us.load(), std::chrono::duration_cast<microseconds>(grace).count() - 2000)
        << "the thread behind got the turn before the grace ended";
    EXPECT_EQ(line.served(), (std::vector<std::string>{"second", "first", "third"}));
  } else {
    EXPECT_EQ(behind_during_handler.load(), 0) << "the thread behind was served while the handler ran";
    EXPECT_EQ(line.served(), (std::vector<std::string>{"first", "second", "third"}));
  }
  EXPECT_EQ(line.turn.try_enter(), 0);
  line.turn.leave();
}

INSTANTIATE_TEST_SUITE_P(Cases, Grace,
                         ::testing::Values(GraceCase{"kept_handed", true, false}, GraceCase{"kept_held", false, false},
                                           GraceCase{"ended_handed", true, true}, GraceCase{"ended_held", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The holder leaves and the first waiter is signalled at about the same moment, in many rounds at
// random offsets: a hand-off before, during or after the wake.  Its handler returns at once, or
// waits for the thread behind to end its call.  Every round ends (no handler waits on its own
// thread's turn) and each call gets the turn once; a wait whose handler returned at once keeps its
// place (the grace outlasts the handler), and one whose handler waited is served after the thread
// behind.
class HandOffRacingASignal : public WaitRules, public ::testing::WithParamInterface<bool> {};

TEST_P(HandOffRacingASignal, NeverHoldsUpTheThreadBehindNorCostsAQuickHandlerItsPlace) {
  const bool waits_for_behind = GetParam();
  std::mt19937 random(11);
  int rounds_with_handler = 0, handed_at_wake = 0;
  constexpr int rounds = 120;
  for (int round = 0; round < rounds; ++round) {
    Line line(waits_for_behind ? Turn::default_grace : std::chrono::seconds(30));
    Holder holder(line.turn);
    std::atomic<int> first_depth{0}, second_depth{0};
    std::atomic<bool> handler_ran{false}, behind_ended{false}, was_handed{false};
    std::thread first = waiter(
        line, "first",
        [&](Turn::Wake& wake) {
          if (!wake.interrupted()) return true;
          if (wake.handed()) was_handed = true;
          return wake.away([&] {
            handler_ran = true;
            if (waits_for_behind) behind_ended = within_5s([&] { return second_depth.load() != 0; });
            return true;
          });
        },
        first_depth);
    std::thread second = waiter(line, "second", keep, second_depth);
    const auto offset = microseconds(std::uniform_int_distribution<int>(0, 60)(random));
    const bool signal_first = round % 2 == 0;
    if (!signal_first) holder.please_leave = true;
    std::this_thread::sleep_for(offset);
    pthread_kill(first.native_handle(), SIGUSR1);
    if (signal_first) holder.please_leave = true;
    first.join();
    second.join();
    holder.thread.join();
    rounds_with_handler += handler_ran.load();
    handed_at_wake += was_handed.load();
    EXPECT_EQ(first_depth.load(), 10);
    EXPECT_EQ(second_depth.load(), 10);
    if (!waits_for_behind) {
      EXPECT_EQ(line.served(), (std::vector<std::string>{"first", "second"})) << "round " << round;
    } else if (handler_ran.load()) {
      EXPECT_TRUE(behind_ended.load()) << "round " << round << ": the thread behind waited for the handler";
      EXPECT_EQ(line.served(), (std::vector<std::string>{"second", "first"})) << "round " << round;
    }
    if (HasFailure()) break;
  }
  // Each kind of round happened: a handler ran, and some wakes found the turn handed already.
  std::printf("rounds with a handler: %d of %d; the turn handed at the wake: %d\n", rounds_with_handler, rounds,
              handed_at_wake);
  EXPECT_GT(rounds_with_handler, 0);
}

INSTANTIATE_TEST_SUITE_P(Handler, HandOffRacingASignal, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "waits_for_behind" : "returns"); });

// What a child of fork() finds: a turn another thread of the parent held is free there; one the
// forking thread held stays its own, and it leaves it as the parent would; a turn the survivor of
// an earlier fork holds is still held in a grandchild forked by another thread.
int in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Runs f on a new thread and gives what it returns.
int on_new_thread(const std::function<int()>& f) {
  int r = -2;
  std::thread([&] { r = f(); }).join();
  return r;
}

TEST(TurnRules, AChildOfForkFindsFreeTheTurnsOfThreadsItLacks) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "fork() with threads under ThreadSanitizer; run by the plain build";
#endif
  Turn others, mine;
  std::atomic<bool> taken{false}, done{false};
  std::thread holder([&] {
    EXPECT_EQ(others.try_enter(), 0);
    taken.store(true);
    while (!done.load()) std::this_thread::sleep_for(microseconds(100));
    others.leave();
  });
  while (!taken.load()) std::this_thread::yield();
  ASSERT_EQ(mine.try_enter(), 0);
  ASSERT_EQ(mine.try_enter(), 1);  // this thread in the middle of a call made inside a call

  EXPECT_EQ(on_new_thread([&] { return others.try_enter(); }), -1) << "held in the parent";
  const int child = in_child([&] {
    if (others.try_enter() != 0) return 1;  // its holder is not in the child
    others.leave();
    if (on_new_thread([&] { return mine.try_enter(); }) != -1) return 2;  // the forking thread's own
    if (mine.try_enter() != 2) return 3;                                  // and one level deeper
    mine.leave();
    // A grandchild forked by a thread of the child: the child's forking thread is not in it.
    const int grandchild = on_new_thread([&] {
      return in_child([&] {
        if (mine.try_enter() != 0) return 1;
        mine.leave();
        return 0;
      });
    });
    if (grandchild != 0) return 10 + grandchild;
    mine.leave();
    mine.leave();
    if (on_new_thread([&] {
          const int d = mine.try_enter();
          if (d == 0) mine.leave();
          return d;
        }) != 0)
      return 4;  // left as the parent would
    return 0;
  });
  EXPECT_EQ(child, 0);
  mine.leave();
  mine.leave();
  done.store(true);
  holder.join();
  EXPECT_EQ(others.try_enter(), 0);
  others.leave();
}

// Threads in line are not in a child either: a turn another thread held, with others waiting for
// it, is free there; and a thread that forks from a handler run during its own wait (away, its
// place in line behind the others) finds the turn free in the child, and its wait takes it when
// the handler returns.
TEST_F(WaitRules, AChildOfForkWaitsForNoThreadItLacksInLine) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "fork() with threads under ThreadSanitizer; run by the plain build";
#endif
  Line line;
  Holder holder(line.turn);
  std::atomic<int> depth{0}, forker_depth{0};
  std::thread in_line = waiter(line, "in line", keep, depth);
  EXPECT_EQ(in_child([&] {
              if (line.turn.try_enter() != 0) return 1;
              line.turn.leave();
              return 0;
            }),
            0);

  std::atomic<pid_t> child{-1};
  std::atomic<bool> forked_in_child{false};
  std::thread forker([&] {
    const int d = line.turn.enter([&](Turn::Wake& wake) {
      return wake.away([&] {
        if (child.load() == -1) {
          const pid_t pid = fork();
          if (pid == 0) forked_in_child.store(true);
          child.store(pid);
        }
        return true;
      });
    });
    if (forked_in_child.load()) _exit(d == 0 ? 0 : 1);
    forker_depth.store(10 + d);
    if (d >= 0) line.turn.leave();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // in line behind the other two
  ASSERT_TRUE(signal_until(forker, [&] { return child.load() != -1; }));
  ASSERT_GT(child.load(), 0);
  int status = -1;
  for (int i = 0; i < 500 && waitpid(child.load(), &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!WIFEXITED(status)) kill(child.load(), SIGKILL);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's wait took the turn at once";
  holder.let_go_and_wait();
  in_line.join();
  forker.join();
  holder.thread.join();
  EXPECT_EQ(depth.load(), 10);
  EXPECT_EQ(forker_depth.load(), 10);
}

// A thread forks from a handler while a turn handed to its wait is kept for it (the grace outlasts
// the test): in the child no thread watches the grace, and the wait takes the kept turn when the
// handler returns; in the parent the wait takes it too, and the thread behind is served after.
TEST_F(WaitRules, AForkDuringAGraceLeavesTheKeptTurnToTheForkingWait) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "fork() with threads under ThreadSanitizer; run by the plain build";
#endif
  Line line(std::chrono::seconds(30));
  Holder holder(line.turn);
  std::atomic<int> forker_depth{0}, behind_depth{0};
  std::atomic<pid_t> child{-1};
  std::atomic<bool> in_child{false};
  std::thread forker = waiter(
      line, "forker",
      [&](Turn::Wake& wake) {
        if (child.load() != -1) return true;
        holder.let_go_and_wait();  // handed to this wait, kept for it once it is away
        return wake.away([&] {
          const pid_t pid = fork();
          if (pid == 0) in_child.store(true);
          child.store(pid);
          return true;
        });
      },
      forker_depth,
      [&] {
        if (in_child.load()) _exit(0);  // the child's wait took the turn
      });
  std::thread behind = waiter(line, "behind", keep, behind_depth);
  ASSERT_TRUE(signal_until(forker, [&] { return child.load() != -1; }));
  ASSERT_GT(child.load(), 0);
  int status = -1;
  for (int i = 0; i < 500 && waitpid(child.load(), &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  if (!WIFEXITED(status)) kill(child.load(), SIGKILL);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's wait took the kept turn";
  forker.join();
  behind.join();
  holder.thread.join();
  EXPECT_EQ(forker_depth.load(), 10);
  EXPECT_EQ(line.served(), (std::vector<std::string>{"forker", "behind"}));
}

}  // namespace
