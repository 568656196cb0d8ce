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
//   of its own there.  A sleeping thread uses no CPU.  It calls keep_waiting(wake) whenever it
//   wakes for a reason of its own: the turn was handed to it (wake.handed()), a signal handler ran
//   on it (the sleep ended with EINTR: wake.interrupted()), or `slice` passed (when not zero).
//   keep_waiting returns false to give up, taking nothing (enter returns -1), or true to go on:
//   a turn handed to the wait is then taken, and otherwise the wait sleeps again.  keep_waiting
//   may take the turn itself with wake.take() (true when it was handed to the wait), so that it
//   chooses the moment; it must not throw.
// - keep_waiting runs whatever may call this turn or wait for another thread (a signal handler)
//   inside wake.away(handler): for that time the wait is away.  A turn handed to a wait that is
//   away stays the wait's for a grace (`grace`, from when the handler began): a handler that returns
//   within it costs the wait nothing, as it then takes the turn.  Once the grace has passed, the
//   first waiting place behind that is not away (the watcher, which sleeps no longer than the
//   grace's end) hands the turn on, and no later leave hands it to the wait while it is away: it
//   keeps its place in line and is passed over, so a handler that waits for a thread behind it
//   (joins it) never waits on itself, and that thread waits at most the grace longer than it would
//   have.  When the handler returns the wait is back at its place, and takes the turn at once if it
//   is free; otherwise it is served as the line comes to it, after the waits ahead of it and those
//   that took the turn while it was away.  wake.handed(), wake.take() and whatever else does not
//   run a handler belong outside away().
// - The line is first come, first served among the waits that may take the turn: a leave hands
//   the turn to the first place that is not away or is within its grace, which then holds it
//   before it has even woken, so no thread, the one that left included, can take it in between.
//   A thread that gives up while the turn is being handed to it (or kept for it) passes it on to
//   the next such place, or frees it.  The turn is free only when every place in line is away
//   past its grace (or none is there), and then any thread may take it.
// - A call made inside away() (a handler calling the same object while its thread waits) is a
//   wait like any other: at the back of the line.  Its thread's waits that are away lose their
//   grace as it joins (their handlers wait for this call, so keeping the turn for them would only
//   hold up the line), and when it leaves the turn goes to the next waiting place.
// - leave(), by the holder, once for each enter that returned a depth, in reverse order (a
//   guard): it steps back one level, or at depth 0 hands the turn on or frees it.
// - try_enter() is enter without waiting (-1 when the turn is held or handed).
// - fork(): in the child only the forking thread exists.  Every turn is locked around fork() (the
//   prepare handler takes each turn's lock, so none is copied in the middle of a change), and in
//   the child the places of every other thread of the parent leave the line; a turn one of them
//   held, or was being handed, goes to the next place that may take it, or is free.  A turn the
//   forking thread held, or that was kept for its wait, stays its own, so a call it was in the
//   middle of ends as it would have; a wait of the forking thread that is away (it forks from a
//   handler) comes back as above.  Nothing in the child watches a grace: a turn kept for the
//   forking thread's wait stays kept until its handler returns, or until it calls the same turn.
// - All state is guarded by the turn's lock, held only for a few steps that never wait for
//   anything else; the futex word of each place in line is the only thing touched outside it.
// Limits: 2**32 - 1 threads in a process's history (the thread numbers wrap after that).
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace dzz {

namespace turn_detail {

using Clock = std::chrono::steady_clock;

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
  timed_out,    // `until` came
};

// Sleeps while *word is `ticket`, until `until` at the latest (Clock::time_point::max(): no limit).
inline Slept futex_sleep(std::atomic<std::uint32_t>* word, std::uint32_t ticket, Clock::time_point until) {
  timespec limit{};
  const bool timed = until != Clock::time_point::max();
  if (timed) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count();
    if (left <= 0) return Slept::timed_out;
    limit.tv_sec = static_cast<time_t>(left / 1'000'000'000);
    limit.tv_nsec = static_cast<long>(left % 1'000'000'000);
  }
  const long slept = syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, ticket, timed ? &limit : nullptr, nullptr, 0);
  if (slept != 0 && errno == EINTR) return Slept::interrupted;
  if (slept != 0 && errno == ETIMEDOUT) return Slept::timed_out;
  return Slept::woken;
}

}  // namespace turn_detail

class Turn {
  struct Place;
  using Clock = turn_detail::Clock;

 public:
  // How long a turn handed to a wait whose thread runs a handler stays that wait's.
  static constexpr std::chrono::microseconds default_grace{2000};

  // Why a wait woke, as keep_waiting is told.
  enum class Woke { handed, interrupted, slice };

  // What keep_waiting is given: why the wait woke, the way to run a handler away from the line, and
  // the way to take a turn handed to the wait.
  class Wake {
   public:
    // A signal handler ran on this thread (rather than the slice passing or a hand-off).
    bool interrupted() const { return why_ == Woke::interrupted; }

    // The turn has been handed to this wait (or is kept for it while it is away).
    bool handed() const {
      const std::lock_guard lock(turn_.lock_);
      return turn_.handed_ == &place_;
    }

    // Takes the turn if it has been handed to this wait: true when it did (enter then returns 0).
    bool take() {
      const std::lock_guard lock(turn_.lock_);
      if (turn_.handed_ != &place_) return false;
      turn_.take(place_);
      taken_ = true;
      return true;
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
    Wake(Turn& turn, Place& place, Woke why) : turn_(turn), place_(place), why_(why) {}
    Turn& turn_;
    Place& place_;
    Woke why_;
    bool taken_ = false;
  };

  explicit Turn(std::chrono::nanoseconds grace = default_grace) : grace_(grace) {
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
      join_line(place);
    }
    const auto next_look = [slice] { return slice.count() > 0 ? Clock::now() + slice : Clock::time_point::max(); };
    Clock::time_point look = next_look();
    for (;;) {
      // The ticket is read before the turn is looked at: a hand-off after that look steps it, and
      // the futex then refuses to sleep on the old value.
      const std::uint32_t ticket = place.word.load();
      Place* to_wake = nullptr;
      bool handed = false;
      Clock::time_point until = look;
      {
        const std::lock_guard lock(lock_);
        to_wake = end_grace_if_over();
        handed = handed_ == &place;
        if (!handed && kept()) until = std::min(until, handed_->grace_ends);
      }
      wake_up(to_wake, &place);
      Woke why = Woke::handed;
      if (!handed) {
        const turn_detail::Slept slept = turn_detail::futex_sleep(&place.word, ticket, until);
        if (slept == turn_detail::Slept::woken) continue;
        // A sleep cut to the end of another wait's grace: the look above ends it.
        if (slept == turn_detail::Slept::timed_out && Clock::now() < look) continue;
        why = slept == turn_detail::Slept::interrupted ? Woke::interrupted : Woke::slice;
      }
      Wake wake(*this, place, why);
      const bool keep = keep_waiting(wake);
      if (wake.taken_ || (keep && why == Woke::handed && wake.take())) return 0;
      if (keep) {
        look = next_look();
        continue;
      }
      {
        const std::lock_guard lock(lock_);
        to_wake = give_up(place);
      }
      wake_up(to_wake, &place);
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
    wake_up(next, nullptr);
  }

 private:
  // A wait's place in line, on the stack of its enter.
  struct Place {
    std::uint32_t thread;
    bool away = false;                   // its thread runs a handler: passed over once its grace ends
    Clock::time_point grace_ends{};      // while away: a turn handed to it is kept until then
    std::atomic<std::uint32_t> word{0};  // the futex word: stepped when the turn is handed here
    Place* next = nullptr;
  };

  static void wake_up(Place* place, const Place* self) {
    if (place != nullptr && place != self) turn_detail::futex_wake_one(&place->word);
  }

  // With the lock held, from here on.

  // The depth entered, or -1 when the caller must wait.
  int enter_now(std::uint32_t me) {
    if (holder_ == me && depth_ >= 0) return ++depth_;
    if (holder_ != 0) return -1;
    holder_ = me;  // free: any place in line is away past its grace
    depth_ = 0;
    return 0;
  }

  // Joins the back of the line.  The thread's waits that are away run the handler that makes this
  // call, which holds them up: their grace ends (a turn kept for one goes on at the new wait's first
  // look).
  void join_line(Place& place) {
    for (Place* p = first_; p != nullptr; p = p->next)
      if (p->thread == place.thread && p->away) p->grace_ends = Clock::time_point{};
    (last_ != nullptr ? last_->next : first_) = &place;
    last_ = &place;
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
  void take(Place& place) {
    leave_line(place);
    handed_ = nullptr;
    depth_ = 0;
  }

  void hand_to(Place& place) {
    holder_ = place.thread;
    depth_ = -1;  // handed, not yet taken
    handed_ = &place;
    place.word.fetch_add(1);
  }

  // The turn is handed to a wait that is away, within its grace.
  bool kept() const { return handed_ != nullptr && handed_->away; }

  // The first waiting place that could hand the turn on when a grace ends: not away, and not the
  // wait it is kept for.
  Place* watcher() const {
    Place* p = first_;
    while (p != nullptr && (p->away || p == handed_)) p = p->next;
    return p;
  }

  // Hands the turn to the first waiting place that is not away or is within its grace, or frees it.
  // The place to wake after the lock is let go: the one it was handed to, or, when that one is away,
  // the watcher of its grace.
  Place* hand_on() {
    Place* first = first_;
    Clock::time_point now{};
    for (; first != nullptr && first->away; first = first->next) {
      if (now == Clock::time_point{}) now = Clock::now();
      if (now < first->grace_ends) break;
    }
    if (first == nullptr) {
      holder_ = 0;
      depth_ = 0;
      handed_ = nullptr;
      return nullptr;
    }
    hand_to(*first);
    return first->away ? watcher() : first;
  }

  // A turn kept for a wait away past its grace goes on; the place to wake.
  Place* end_grace_if_over() {
    if (!kept() || Clock::now() < handed_->grace_ends) return nullptr;
    return hand_on();
  }

  // A wait that gives up leaves the line; a turn handed to it goes on.  The place to wake: the one
  // the turn went to, or the watcher of a grace that this place may have been watching.
  Place* give_up(Place& place) {
    leave_line(place);
    if (handed_ == &place) return hand_on();
    return kept() ? watcher() : nullptr;
  }

  void go_away(Place& place) {
    Place* to_wake = nullptr;
    {
      const std::lock_guard lock(lock_);
      place.away = true;
      place.grace_ends = Clock::now() + grace_;
      // A turn kept for this wait, or for another whose grace this place may have been watching: the
      // watcher times the grace (and ends one already over at its first look).
      if (kept()) to_wake = watcher();
    }
    wake_up(to_wake, &place);
  }

  // Back at its place: a free turn is this wait's (its thread is awake, so no wake-up), and one
  // kept for it is simply handed to it.
  void come_back(Place& place) {
    const std::lock_guard lock(lock_);
    place.away = false;
    if (holder_ == 0) hand_to(place);
  }

  // The child of fork(): only `survivor` exists.  With the lock held (taken before fork()).
  void keep_only(std::uint32_t survivor) {
    Place* last = nullptr;
    for (Place** at = &first_; *at != nullptr;) {
      if ((*at)->thread == survivor) {
        last = *at;
        at = &last->next;
      } else {
        *at = (*at)->next;
      }
    }
    last_ = last;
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

  const std::chrono::nanoseconds grace_;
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
