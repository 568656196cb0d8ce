#pragma once
// A turn: an object with state between the stages of a call is held by one thread at a time, for
// the whole call, and threads that wait for it get it in the order they asked.  No Python here:
// the binding wraps it, and a std::thread test drives it alone.
//
// The verbs and their rules:
// - enter(keep_waiting, slice) on the thread that holds the turn enters again, one level deeper
//   (code run in the middle of a call, such as a signal handler or a hook, calling the same
//   object), and returns the new depth.  On any other thread it takes a free turn at depth 0, or
//   joins the back of the line and sleeps until the turn is handed to it; each wait has a place
//   of its own there.  A sleeping thread uses no CPU.  When a signal handler has run on it (the
//   sleep ends with EINTR), or `slice` has passed (when it is not zero), it calls
//   keep_waiting(wake): false gives up, taking nothing (returns -1).  keep_waiting must not throw.
// - keep_waiting runs whatever may call this turn or wait for another thread (a signal handler)
//   inside wake.away(handler): for that time the wait is away.  A turn already handed to it goes
//   on to the next waiting place before the handler runs, and no leave hands the turn to it: it
//   keeps its place in line and is passed over, so a handler that waits for a thread behind it
//   (joins it) never waits on itself.  When the handler returns the wait is back at its place,
//   and takes the turn at once if it is free; otherwise it is served as the line comes to it,
//   after no more than the calls that took the turn while it was away.  Outside away() only a
//   look that runs no handler belongs, such as wake.handed(): true when the turn was handed to
//   the wait, which takes it when keep_waiting returns true.
// - The line is first come, first served among the waits that are not away: a leave hands the
//   turn to the first of them, which then holds it before it has even woken, so no thread, the
//   one that left included, can take it in between.  A thread that gives up while the turn is
//   being handed to it passes it on to the next waiting place, or frees it.  The turn is free only
//   when every place in line is away (or none is there), and then any thread may take it.
// - A call made inside away() (a handler calling the same object while its thread waits) is a
//   wait like any other: at the back of the line, passing over the interrupted wait while that is
//   away, and when it leaves the turn goes to the next waiting place.
// - leave(), by the holder, once for each enter that returned a depth, in reverse order (a
//   guard): it steps back one level, or at depth 0 hands the turn on or frees it.
// - try_enter() is enter without waiting (-1 when the turn is held or handed).
// - fork(): in the child only the forking thread exists.  Every turn is locked around fork() (the
//   prepare handler takes each turn's lock, so none is copied in the middle of a change), and in
//   the child the places of every other thread of the parent leave the line; a turn one of them
//   held, or was being handed, goes to the next waiting place that exists or is free.  A turn the
//   forking thread held stays its own, so a call it was in the middle of ends as it would have;
//   a wait of the forking thread that is away (it forks from a handler) comes back as above.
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

// How a sleep on a place's word ended.
enum class Slept {
  woken,        // woken, or the word had changed: the turn may have been handed here
  interrupted,  // a signal handler ran on this thread (EINTR)
  slice_over,   // the slice passed
};

// Sleeps while *word is `ticket`, at most `slice` when it is not zero.
inline Slept futex_sleep(std::atomic<std::uint32_t>* word, std::uint32_t ticket, std::chrono::nanoseconds slice) {
  timespec limit{};
  const bool timed = slice.count() > 0;
  if (timed) {
    limit.tv_sec = static_cast<time_t>(slice.count() / 1'000'000'000);
    limit.tv_nsec = static_cast<long>(slice.count() % 1'000'000'000);
  }
  const long slept = syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, ticket, timed ? &limit : nullptr, nullptr, 0);
  if (slept != 0 && errno == EINTR) return Slept::interrupted;
  if (slept != 0 && errno == ETIMEDOUT) return Slept::slice_over;
  return Slept::woken;
}

}  // namespace turn_detail

class Turn {
  struct Place;

 public:
  // What keep_waiting is given: why the wait woke, and the way to run a handler away from the line.
  class Wake {
   public:
    // A signal handler ran on this thread (rather than the slice passing).
    bool interrupted() const { return interrupted_; }

    // The turn has been handed to this wait, which takes it when keep_waiting returns true.
    bool handed() const {
      const std::lock_guard lock(turn_.lock_);
      return turn_.handed_ == &place_;
    }

    // handler() with the wait away from the line; returns what it returns.
    template <class Handler>
    decltype(auto) away(Handler&& handler) {
      turn_.go_away(place_);
      const struct Back {
        Turn& turn;
        Place& place;
        ~Back() { turn.come_back(place); }
      } back{turn_, place_};
      return handler();
    }

   private:
    friend class Turn;
    Wake(Turn& turn, Place& place, bool interrupted) : turn_(turn), place_(place), interrupted_(interrupted) {}
    Turn& turn_;
    Place& place_;
    bool interrupted_;
  };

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
    Place place{me};
    {
      const std::lock_guard lock(lock_);
      if (const int depth = enter_now(me); depth >= 0) return depth;
      join_line(&place);
    }
    for (;;) {
      // The ticket is read before the turn is looked at: a hand-off after that look steps it, and
      // the futex then refuses to sleep on the old value.
      const std::uint32_t ticket = place.word.load();
      {
        const std::lock_guard lock(lock_);
        if (handed_ == &place) return take(place);
      }
      const turn_detail::Slept slept = turn_detail::futex_sleep(&place.word, ticket, slice);
      if (slept == turn_detail::Slept::woken) continue;
      Wake wake(*this, place, slept == turn_detail::Slept::interrupted);
      if (keep_waiting(wake)) continue;
      Place* next = nullptr;
      {
        const std::lock_guard lock(lock_);
        next = give_up(place);
      }
      if (next != nullptr) turn_detail::futex_wake_one(&next->word);
      return -1;
    }
  }

  void leave() {
    Place* next = nullptr;
    {
      const std::lock_guard lock(lock_);
      if (depth_ > 0) {
        --depth_;
        return;
      }
      next = hand_on();
    }
    if (next != nullptr) turn_detail::futex_wake_one(&next->word);
  }

 private:
  // A wait's place in line, on the stack of its enter.
  struct Place {
    std::uint32_t thread;
    bool away = false;                   // its thread runs a handler: passed over by hand-offs
    std::atomic<std::uint32_t> word{0};  // the futex word: stepped when the turn is handed here
    Place* next = nullptr;
  };

  // With the lock held.  The depth entered, or -1 when the caller must wait.
  int enter_now(std::uint32_t me) {
    if (holder_ == me && depth_ >= 0) return ++depth_;
    if (holder_ != 0) return -1;
    holder_ = me;  // free: any place in line is away
    depth_ = 0;
    return 0;
  }

  void join_line(Place* place) {
    (last_ != nullptr ? last_->next : first_) = place;
    last_ = place;
  }

  void leave_line(Place& place) {
    Place* before = nullptr;
    for (Place* p = first_; p != nullptr; before = p, p = p->next)
      if (p == &place) {
        (before != nullptr ? before->next : first_) = p->next;
        if (last_ == p) last_ = before;
        return;
      }
  }

  // The turn was handed to this wait, which takes it and leaves the line.
  int take(Place& place) {
    leave_line(place);
    handed_ = nullptr;
    depth_ = 0;
    return 0;
  }

  void hand_to(Place& place) {
    holder_ = place.thread;
    depth_ = -1;  // handed, not yet taken
    handed_ = &place;
    place.word.fetch_add(1);
  }

  // Hands the turn to the first waiting place that is not away (the place to wake, after the lock
  // is let go), or frees it.
  Place* hand_on() {
    Place* first = first_;
    while (first != nullptr && first->away) first = first->next;
    if (first == nullptr) {
      holder_ = 0;
      depth_ = 0;
      handed_ = nullptr;
      return nullptr;
    }
    hand_to(*first);
    return first;
  }

  // A wait that gives up leaves the line; a turn already handed to it goes on.
  Place* give_up(Place& place) {
    leave_line(place);
    return handed_ == &place ? hand_on() : nullptr;
  }

  void go_away(Place& place) {
    Place* next = nullptr;
    {
      const std::lock_guard lock(lock_);
      place.away = true;
      if (handed_ == &place) next = hand_on();
    }
    if (next != nullptr) turn_detail::futex_wake_one(&next->word);
  }

  // Back at its place: a free turn is this wait's (its thread is awake, so no wake-up).
  void come_back(Place& place) {
    const std::lock_guard lock(lock_);
    place.away = false;
    if (holder_ == 0) hand_to(place);
  }

  // The child of fork(): only `survivor` exists.  With the lock held (taken before fork()).
  void keep_only(std::uint32_t survivor) {
    Place* kept = nullptr;
    for (Place** at = &first_; *at != nullptr;) {
      if ((*at)->thread == survivor) {
        kept = *at;
        at = &kept->next;
      } else {
        *at = (*at)->next;
      }
    }
    last_ = kept;
    // A survivor's place that is still waiting is woken by the step a hand-off makes; it runs the
    // fork's caller itself (a handler during its wait), so nothing sleeps on it meanwhile.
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
  std::uint32_t holder_ = 0;  // the thread that holds the turn, or whose wait it is handed to; 0 free
  int depth_ = 0;             // the holder's depth; -1 while handed and not yet taken
  Place* handed_ = nullptr;   // the wait the turn is handed to, until it takes it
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
