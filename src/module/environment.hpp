#pragma once
// The environment Kokkos and the OpenMP runtime read as Kokkos starts, checked before it does.
//
// Kokkos aborts the process on a value it cannot parse, and its OpenMP backend keeps each team
// member's data in a fixed table that it does not check: a larger team writes past it.  A team
// larger than the parallel regions the runtime hands out (a thread limit, no active level, or
// dynamic adjustment) leaves every team launch waiting for members that never come.  The runtime
// ends the process when it cannot start a thread, and a team thread whose stack is smaller than a
// kernel's frames overflows it.  Each of these becomes one exception naming the variable, its value
// and what is accepted, before anything has started; the module body raises it as ImportError, so
// the interpreter goes on and a second import fails alike.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dzz {

// The most threads Kokkos's OpenMP backend can hold (its per-thread table).
int team_limit();

// A variable's value, or nullopt where it is unset.
using Lookup = std::function<std::optional<std::string>(std::string_view)>;

// The process's environment.
Lookup process_environment();

// Throws std::runtime_error for any variable Kokkos reads as it starts that it would abort on.
// `defines_tools` opens a library as Kokkos would and tells whether it defines a Kokkos Tools
// function (true also where it does not open: Kokkos then says so and goes on).
void check_kokkos_variables(const Lookup& env, const std::function<bool(const std::string&)>& defines_tools);

// Opens `library` as Kokkos will: whether it defines a Kokkos Tools function, or does not open.
bool defines_tools_functions(const std::string& library);

// What the OpenMP runtime hands a parallel region the program starts, before Kokkos starts.
struct Runtime {
  int max_threads = 1;        // omp_get_max_threads(): OMP_NUM_THREADS, else the usable cores
  int thread_limit = 1;       // omp_get_thread_limit()
  int max_active_levels = 1;  // omp_get_max_active_levels(): 0 runs every region on one thread
  bool dynamic = false;       // omp_get_dynamic(): the runtime may hand out fewer threads
};

// How Kokkos's team is set up: `threads` is the runtime's thread count to set before Kokkos starts
// (0 leaves it), `team` the team Kokkos will then run, `warning` a RuntimeWarning to give first.
struct TeamPlan {
  int threads = 0;
  int team = 1;
  std::string warning;
};

// The team for KOKKOS_NUM_THREADS (whole and at most `limit`, else refused) or, unset, for the
// runtime's own count, cut to `limit` with a warning naming where that count came from.  Refuses
// a team of more than one thread that the runtime would not hand out whole.  Throws
// std::runtime_error naming the variable.
TeamPlan plan_team(const Lookup& env, const Runtime& runtime, int limit);

// The stack the runtime gives its threads: bytes, the variable it comes from, and that variable as
// name='value'.
struct StackSetting {
  std::size_t bytes = 0;
  std::string name;
  std::string variable;
};

// OMP_STACKSIZE, else GOMP_STACKSIZE, else OMP_STACKSIZE_ALL, the first the GNU runtime reads (a
// whole number with an optional unit B, K, M or G, K by default); nullopt for the system's
// default stack, also where the runtime reads a size the system refuses (below its least stack)
// and so ignores it.
std::optional<StackSetting> runtime_stack_size(const Lookup& env);

// The least stack a thread of a team of more than one may have: twice the deepest stack any kernel
// writes on a team thread, rounded up.  That is dc_grid_batch's, 54,200 bytes below the top of the
// stack (its per-tile tables, 43 KB in one frame; the thread's own block and TLS included), measured
// by painting the team's stacks around every kernel.  The ASan+UBSan build writes less (52,536
// bytes), so one minimum holds for both.
inline constexpr std::size_t team_stack_minimum = std::size_t{128} << 10;

// The runtime's stack for the threads of a team of `team` (runtime_stack_size).  Throws
// std::runtime_error naming the variable, the minimum and the cures where the team has more than
// one thread and the stack is below team_stack_minimum: a kernel on such a thread would write
// past its stack.
std::optional<StackSetting> team_stack(const Lookup& env, int team);

// A setting's bytes, nullopt for the system's default.
std::optional<std::size_t> stack_bytes(const std::optional<StackSetting>& stack);

// The stack the runtime gives its threads in this process (runtime_stack_size of the environment as
// it is at the first call, which the module body makes as it loads, when the runtime has read it).
const std::optional<StackSetting>& process_stack();

// Why threads could not start: the system's reason, the stack each was given, and whether the
// address space ran out (else a limit on threads or processes stopped them).
struct ThreadsRefused {
  std::string reason;
  std::size_t stack_bytes = 0;
  bool address_space = false;
};

// Starts `threads` - 1 threads of `stack` bytes (the system's default for nullopt), all alive at
// once, and ends them: the team the runtime is about to start.  nullopt when every one started.
// The system gives EAGAIN for both causes (the C library turns a stack it cannot map into
// EAGAIN): where one does not start, a stack of the same size is mapped while the others are still
// alive (ENOMEM there is the address space), a thread whose stack then finds room is tried again,
// and one still refused is put down to the limit in force that can explain it (environment.cpp
// says how), so that memory freed meanwhile by another thread cannot change the answer.
std::optional<ThreadsRefused> start_threads(int threads, std::optional<std::size_t> stack);

// start_threads' reason, or an empty string where every thread started.
std::string try_threads(int threads, std::optional<std::size_t> stack);

// Every check above against this process; the plan for initialize_kokkos_once.
TeamPlan check_kokkos_start();

}  // namespace dzz
