#include "module/exec_space.hpp"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "module/environment.hpp"

namespace dzz {

namespace {
// The OpenMP runtime does not survive fork(): a child's first parallel launch would hang.
const pid_t loading_process = getpid();

std::optional<Kokkos::OpenMP> one_thread_space;

thread_local bool team_started = false;
// Serialises "try, then start" across threads: no other first launch takes the room a tried team
// needs before it has started.
std::mutex team_start;

std::string team_refusal(int team, const ThreadsRefused& refused) {
  const auto& stack = process_stack();
  const std::string each = "each with a stack of " + std::to_string(refused.stack_bytes >> 10) + " KiB (" +
                           (stack ? stack->variable : std::string("the system's default")) + ")";
  const std::string cause = refused.address_space ? "the process's address space cannot hold them"
                                                  : "the system starts no more threads for this process";
  return "this thread's team of " + std::to_string(team) + " threads could not start (each thread that calls the " +
         "engine keeps a team of its own while it lives): its " + std::to_string(team - 1) + " threads, " + each +
         ": " + refused.reason + ", " + cause +
         ". Nothing of the call ran on the team (its launches on this thread may have: an array it writes in place may "
         "hold part of its result), and a later call on this thread tries again. Call the engine from fewer "
         "threads, or from processes instead of threads, or give a smaller OMP_STACKSIZE, or fewer team threads "
         "(KOKKOS_NUM_THREADS)";
}
}  // namespace

void require_team() {
  if (team_started) return;
  const int team = ParallelSpace().impl_internal_space_instance()->thread_pool_size();
  if (team > 1) {
    std::lock_guard<std::mutex> lock(team_start);
    // The C++ runtime keeps a thread's exception state in thread-local storage that the C library
    // allocates at its first use, and ends the process where it cannot: use it now, before the
    // tried threads take their room, so that a refusal can be thrown.
    (void)std::uncaught_exceptions();
    if (const auto refused = start_threads(team, stack_bytes(process_stack()))) {
      if (refused->address_space) throw TeamMemoryError(team_refusal(team, *refused));
      throw std::runtime_error(team_refusal(team, *refused));
    }
    // The region every launch opens (num_threads of the instance's pool size, the runtime's own
    // binding and nesting settings), opened at once after the tried threads end, while their stacks
    // are still in the C library's cache.
    // An empty region is dropped by the compiler: each member counts itself.
    std::atomic<int> members{0};
#pragma omp parallel num_threads(team)
    {
      members.fetch_add(1, std::memory_order_relaxed);
    }
  }
  team_started = true;
}

void note_team_started() { team_started = true; }

void require_kokkos() {
  if (Kokkos::is_finalized())
    throw std::runtime_error("Kokkos has been finalized (finalize_kokkos was called): no kernel can run");
  if (!Kokkos::is_initialized()) throw std::runtime_error("Kokkos is not initialized");
  if (getpid() != loading_process)
    throw std::runtime_error(
        "this process was forked after dizevezaze was imported, and the OpenMP runtime cannot run in it: use "
        "multiprocessing's 'spawn' or 'forkserver' start method");
}

void report_launch_estimate(std::int64_t estimate_ns) noexcept {
  try {
    Kokkos::Tools::markEvent(launch_estimate_event + std::to_string(estimate_ns));
  } catch (...) {
    // Out of memory for the text: the tool misses one event, the launch goes on.
  }
}

void check_exec_space(const std::string& value) {
  if (value != "host" && value != "device" && value != "default")
    throw std::invalid_argument("exec_space must be 'host', 'device' or 'default'");
}

ParallelSpace parallel_space() {
  require_kokkos();
  return ParallelSpace();
}

SerialSpace serial_space() {
  require_kokkos();
#if defined(KOKKOS_ENABLE_SERIAL)
  return Kokkos::Serial();
#else
  return caller_space();
#endif
}

Kokkos::OpenMP caller_space() {
  require_kokkos();
  if (!one_thread_space) make_caller_space();
  return *one_thread_space;
}

void make_caller_space() {
  if (!one_thread_space) one_thread_space.emplace(1);
}

void drop_caller_space() { one_thread_space.reset(); }

}  // namespace dzz
