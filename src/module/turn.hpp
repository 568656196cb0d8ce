#pragma once
// A turn: an object with state between the stages of a call is held by one thread at a time, for
// the whole call.  No Python here: the binding wraps it, and a std::thread test drives it alone.
//
// The verbs and their rules:
// - enter(keep_waiting) on the thread that holds the turn enters again, one level deeper (code run
//   in the middle of a call, such as a signal handler or a hook, calling the same object), and
//   returns the new depth.  On any other thread it takes a free turn at depth 0, or sleeps until
//   it is free.  A sleeping thread uses no CPU.  When a signal handler has run on it (the sleep
//   ends with EINTR), it asks keep_waiting(): false gives up, taking nothing (returns -1).
//   keep_waiting may enter and leave this turn itself.
// - leave(), by the holder, once for each enter that returned a depth, in reverse order (a
//   guard): it steps back one level, or at depth 0 frees the turn and wakes the sleepers.
// - try_enter() is enter without sleeping (-1 when another thread holds the turn).
// - fork(): in the child only the forking thread exists.  A turn held by any other thread of the
//   parent is free there, and one the forking thread holds stays its own, so a call it was in the
//   middle of ends as it would have.  A holder is named by the process's fork generation and a
//   thread number that no thread of the process, or of a process forked from it, is given again;
//   the child's fork handler steps the generation and records the forking thread as its survivor.
// - depth_ is the holder's alone: only the thread that holds the turn reads or writes it.
// Limits: 2**32 - 1 threads and forks in a process's history (the counters wrap after that).
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>

namespace dzz {

namespace turn_detail {

inline std::atomic<std::uint32_t> next_thread{1};
inline std::atomic<std::uint32_t> generation{1};  // stepped in each child made by fork()
inline std::atomic<std::uint32_t> survivor{0};    // the thread that forked this process

// This thread's number, from 1: given on first use, never given to another thread.
inline std::uint32_t this_thread() {
  thread_local std::uint32_t number = 0;
  if (number == 0) number = next_thread.fetch_add(1, std::memory_order_relaxed);
  return number;
}

inline void after_fork_in_child() {
  survivor.store(this_thread(), std::memory_order_relaxed);
  generation.fetch_add(1, std::memory_order_relaxed);
}

inline void watch_forks() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, &after_fork_in_child); });
}

// The holder word: generation in the high half, thread number in the low half; 0 is free.
inline std::uint64_t holder_word(std::uint32_t thread) {
  return std::uint64_t{generation.load(std::memory_order_relaxed)} << 32 | thread;
}
inline std::uint32_t thread_of(std::uint64_t word) { return static_cast<std::uint32_t>(word); }

// Whether the thread named by a held word exists in this process.
inline bool exists(std::uint64_t word) {
  return (word >> 32) == generation.load(std::memory_order_relaxed) ||
         thread_of(word) == survivor.load(std::memory_order_relaxed);
}

}  // namespace turn_detail

class Turn {
 public:
  Turn() { turn_detail::watch_forks(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  int try_enter() {
    const std::uint32_t me = turn_detail::this_thread();
    std::uint64_t word = holder_.load();
    if (word != 0 && turn_detail::thread_of(word) == me) return ++depth_;
    // Free, or held by a thread that did not survive a fork: take it at depth 0.
    while (word == 0 || !turn_detail::exists(word)) {
      if (holder_.compare_exchange_weak(word, turn_detail::holder_word(me))) {
        depth_ = 0;
        return 0;
      }
    }
    return -1;
  }

  template <class KeepWaiting>
  int enter(KeepWaiting&& keep_waiting) {
    int depth = try_enter();
    if (depth >= 0) return depth;
    sleepers_.fetch_add(1);
    for (;;) {
      // The ticket is read before the holder is looked at again: a leave after that look steps it,
      // and the futex then refuses to sleep on the old value.
      const std::uint32_t ticket = wakes_.load();
      depth = try_enter();
      if (depth >= 0) break;
      const long slept = syscall(SYS_futex, &wakes_, FUTEX_WAIT_PRIVATE, ticket, nullptr, nullptr, 0);
      if (slept != 0 && errno == EINTR && !keep_waiting()) break;
    }
    sleepers_.fetch_sub(1);
    return depth;
  }

  void leave() {
    if (depth_ > 0) {
      --depth_;
      return;
    }
    holder_.store(0);
    if (sleepers_.load() > 0) {
      wakes_.fetch_add(1);
      syscall(SYS_futex, &wakes_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
  }

 private:
  // Every operation on these three is sequentially consistent: a sleeper's count, ticket and look
  // at the holder, and a leave's free, count and step, are ordered so no wake is lost.
  std::atomic<std::uint64_t> holder_{0};
  std::atomic<std::uint32_t> wakes_{0};  // the futex word: stepped by a leave that finds sleepers
  std::atomic<std::uint32_t> sleepers_{0};
  int depth_ = 0;
};

// Leaves a turn, entered before it is made, when it goes out of scope.
class TurnGuard {
 public:
  explicit TurnGuard(Turn& turn) : turn_(turn) {}
  TurnGuard(const TurnGuard&) = delete;
  TurnGuard& operator=(const TurnGuard&) = delete;
  ~TurnGuard() { turn_.leave(); }

 private:
  Turn& turn_;
};

}  // namespace dzz
