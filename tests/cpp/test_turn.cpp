// The turn driven alone by std::thread: one holder at a time, entries from inside a turn one
// level deeper, sleepers woken by every leave, a signal cutting a sleep short taking nothing, and
// a child of fork() finding free every turn its parent's other threads held.  The holder writes
// plain (non-atomic) state, so two holders at once are a data race that ThreadSanitizer reports
// (the build of tools/test --sanitize), and a check that the plain build sees too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "module/turn.hpp"

namespace {

using dzz::Turn;
using dzz::TurnGuard;
using std::chrono::microseconds;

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
        const int depth = turn.enter([] { return true; });
        const TurnGuard guard(turn);
        wrong_depths += depth != 0;
        overlaps += inside != 0;
        inside = 1;
        for (int k = 1; k <= r.inner; ++k) wrong_depths += turn.enter([] { return true; }) != k;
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
      const int depth = turn.enter([&, s] {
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

}  // namespace
