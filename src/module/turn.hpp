#pragma once
// A turn: an object with state between the stages of a call is held by one thread at a time, for
// the whole call, and threads that wait for it get it in the order they asked.  No Python here:
// the binding wraps it, and a std::thread test drives it alone.
//
// The verbs and their rules:
// - enter(keep_waiting, slice) on the thread that holds the turn enters again, one level deeper
//   (code run in the middle of a call, such as a signal handler or a hook, calling the same
//   object), and returns the new depth.  On any other thread it takes a free turn at depth 0, or
//   joins the line and sleeps until the turn is handed to it.  A sleeping thread uses no CPU.
//   When a signal handler has run on it (the sleep ends with EINTR), or `slice` has passed (when
//   it is not zero), it asks keep_waiting(): false gives up, taking nothing (returns -1).
// - The line is first come, first served: a leave hands the turn to the first thread in line,
//   which then holds it before it has even woken, so no thread, the one that left included, can
//   take it in between.  A thread that gives up while first in line, or while the turn is being
//   handed to it, passes it on to the next in line, or frees it.
// - keep_waiting may enter and leave this turn itself (a signal handler calling the same object
//   while its thread waits): such a call waits at its thread's place in line.  When the turn
//   comes to that place the call takes it, and when the call leaves, the turn stays with the
//   thread for the wait it interrupted, which takes it as soon as keep_waiting returns.
// - leave(), by the holder, once for each enter that returned a depth, in reverse order (a
//   guard): it steps back one level, or at depth 0 hands the turn on (or keeps it for a wait of
//   the same thread, as above) or frees it.
// - try_enter() is enter without waiting (-1 when the turn is held, handed to another thread, or
//   others are in line).
// - fork(): in the child only the forking thread exists.  Every turn is locked around fork() (the
//   prepare handler takes each turn's lock, so none is copied in the middle of a change), and in
//   the child every other thread of the parent leaves the line; a turn one of them held, or was
//   being handed, goes to the next in line that exists or is free.  A turn the forking thread
//   held stays its own, so a call it was in the middle of ends as it would have.
// - All state is guarded by the turn's lock, held only for a few steps that never wait for
//   anything else; the futex word of each place in line is the only thing touched outside it.
// Limits: 2**32 - 1 threads in a process's history (the thread numbers wrap after that).
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace dzz {

namespace turn_detail {

inline std::atomic<std::uint32_t> next_thread{1};

// This thread's number, from 1: given on first use, never given to another thread of the process
// (nor of a child forked from it, whose counter goes on from the parent's).
inline std::uint32_t this_thread() {
  thread_local std::uint32_t number = 0;
  if (number == 0) number = next_thread.fetch_add(1, std::memory_order_relaxed);
  return number;
}

inline void futex_wake_one(std::atomic<std::uint32_t>* word) {
  // A private futex's wake reads no memory at the address: the sleeper's place in line may already
  // be gone (it woke for another reason and left), and the wake is then a no-op.
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Sleeps while *word is `ticket`, at most `slice` when it is not zero.  True when the sleep ended
// because a signal handler ran or the slice passed; false when woken, or the word had changed.
inline bool futex_sleep(std::atomic<std::uint32_t>* word, std::uint32_t ticket, std::chrono::nanoseconds slice) {
  timespec limit{};
  const bool timed = slice.count() > 0;
  if (timed) {
    limit.tv_sec = static_cast<time_t>(slice.count() / 1'000'000'000);
    limit.tv_nsec = static_cast<long>(slice.count() % 1'000'000'000);
  }
  const long slept = syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, ticket, timed ? &limit : nullptr, nullptr, 0);
  return slept != 0 && (errno == EINTR || errno == ETIMEDOUT);
}

}  // namespace turn_detail

class Turn {
 public:
  Turn() {
    watch_forks();
    const std::lock_guard lock(registry_lock());
    next_ = registry_head();
    if (next_ != nullptr) next_->prev_ = this;
    registry_head() = this;
  }
  ~Turn() {
    const std::lock_guard lock(registry_lock());
    (prev_ != nullptr ? prev_->next_ : registry_head()) = next_;
    if (next_ != nullptr) next_->prev_ = prev_;
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  int try_enter() {
    const std::lock_guard lock(lock_);
    return enter_now(turn_detail::this_thread());
  }

  template <class KeepWaiting>
  int enter(KeepWaiting&& keep_waiting, std::chrono::nanoseconds slice = std::chrono::nanoseconds(0)) {
    const std::uint32_t me = turn_detail::this_thread();
    Place own{me};
    Place* place = nullptr;
    {
      const std::lock_guard lock(lock_);
      if (const int depth = enter_now(me); depth >= 0) return depth;
      // A call made while this thread already waits (a signal handler's) waits at its place.
      place = place_of(me);
      if (place == nullptr) {
        place = &own;
        join_line(place);
      }
      ++place->waits;
    }
    for (;;) {
      // The ticket is read before the turn is looked at: a hand-off after that look steps it, and
      // the futex then refuses to sleep on the old value.
      const std::uint32_t ticket = place->word.load();
      {
        const std::lock_guard lock(lock_);
        if (holder_ == me) return take_handed(place);
      }
      if (!turn_detail::futex_sleep(&place->word, ticket, slice) || keep_waiting()) continue;
      Place* wake = nullptr;
      {
        const std::lock_guard lock(lock_);
        wake = give_up(me, place);
      }
      if (wake != nullptr) turn_detail::futex_wake_one(&wake->word);
      return -1;
    }
  }

  void leave() {
    Place* wake = nullptr;
    {
      const std::lock_guard lock(lock_);
      if (depth_ > 0) {
        --depth_;
        return;
      }
      if (handed_ != nullptr) {
        depth_ = -1;  // back to the wait of this thread that a call made during it interrupted
        return;
      }
      wake = hand_on();
    }
    if (wake != nullptr) turn_detail::futex_wake_one(&wake->word);
  }

 private:
  // A thread's place in line, on the stack of its outermost wait.
  struct Place {
    std::uint32_t thread;
    int waits = 0;                       // waits of the thread at this place (more than one when nested)
    std::atomic<std::uint32_t> word{0};  // the futex word: stepped when the turn is handed here
    Place* next = nullptr;
  };

  // With the lock held.  The depth entered, or -1 when the caller must wait.
  int enter_now(std::uint32_t me) {
    if (holder_ == me) {
      if (depth_ >= 0) return ++depth_;
      // Handed to this thread's place, and its wait has not taken it yet: a call made during that
      // wait takes it; handed_ stays, so the turn returns to the wait when the call leaves.
      depth_ = 0;
      return 0;
    }
    if (holder_ != 0) return -1;
    holder_ = me;  // free, so the line is empty: a hand-off never leaves a waiter behind a free turn
    depth_ = 0;
    return 0;
  }

  Place* place_of(std::uint32_t thread) const {
    for (Place* p = first_; p != nullptr; p = p->next)
      if (p->thread == thread) return p;
    return nullptr;
  }

  void join_line(Place* place) {
    (last_ != nullptr ? last_->next : first_) = place;
    last_ = place;
  }

  void leave_line(Place* place) {
    Place* before = nullptr;
    for (Place* p = first_; p != nullptr; before = p, p = p->next)
      if (p == place) {
        (before != nullptr ? before->next : first_) = p->next;
        if (last_ == p) last_ = before;
        return;
      }
  }

  // The turn was handed to this thread's place: one of its waits takes it.
  int take_handed(Place* place) {
    depth_ = 0;
    if (--place->waits == 0) handed_ = nullptr;
    return 0;
  }

  // Hands the turn to the first in line (the place to wake, after the lock is let go), or frees it.
  Place* hand_on() {
    Place* first = first_;
    if (first == nullptr) {
      holder_ = 0;
      depth_ = 0;
      handed_ = nullptr;
      return nullptr;
    }
    first_ = first->next;
    if (first_ == nullptr) last_ = nullptr;
    holder_ = first->thread;
    depth_ = -1;  // handed, not yet taken
    handed_ = first;
    first->word.fetch_add(1);
    return first;
  }

  // A wait that gives up: the place leaves the line when no wait of its thread is left there; a
  // turn already handed to it goes on to the next in line.
  Place* give_up(std::uint32_t me, Place* place) {
    if (--place->waits > 0) return nullptr;
    if (holder_ == me) return hand_on();
    leave_line(place);
    return nullptr;
  }

  // The child of fork(): only `survivor` exists.  With the lock held (taken before fork()).
  void keep_only(std::uint32_t survivor) {
    Place* kept = nullptr;
    for (Place* p = first_; p != nullptr; p = p->next)
      if (p->thread == survivor) kept = p;
    first_ = last_ = kept;
    if (kept != nullptr) kept->next = nullptr;
    // A survivor's place that is still waiting is woken by the step a hand-off makes; it runs the
    // fork's caller itself (a signal handler during its wait), so nothing sleeps on it meanwhile.
    if (holder_ != 0 && holder_ != survivor) hand_on();
  }

  // Every turn of the process, for the fork handlers.
  static std::mutex& registry_lock() {
    static std::mutex lock;
    return lock;
  }
  static Turn*& registry_head() {
    static Turn* head = nullptr;
    return head;
  }
  static void before_fork() {
    registry_lock().lock();
    for (Turn* t = registry_head(); t != nullptr; t = t->next_) t->lock_.lock();
  }
  static void after_fork_in_parent() {
    for (Turn* t = registry_head(); t != nullptr; t = t->next_) t->lock_.unlock();
    registry_lock().unlock();
  }
  static void after_fork_in_child() {
    const std::uint32_t survivor = turn_detail::this_thread();
    for (Turn* t = registry_head(); t != nullptr; t = t->next_) {
      t->keep_only(survivor);
      t->lock_.unlock();
    }
    registry_lock().unlock();
  }
  static void watch_forks() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child); });
  }

  std::mutex lock_;
  std::uint32_t holder_ = 0;  // the thread that holds the turn, or to whose place it is handed; 0 free
  int depth_ = 0;             // the holder's depth; -1 while handed and not yet taken
  Place* handed_ = nullptr;   // the place the turn was handed to, while a wait of it has yet to take it
  Place* first_ = nullptr;    // the line, first come first
  Place* last_ = nullptr;
  Turn* prev_ = nullptr;  // the registry
  Turn* next_ = nullptr;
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
