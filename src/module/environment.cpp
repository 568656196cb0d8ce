#include "module/environment.hpp"

#include <dlfcn.h>
#include <omp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <Kokkos_Core.hpp>
#include <OpenMP/Kokkos_OpenMP_Instance.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace dzz {

namespace {

// The Kokkos Tools functions Kokkos looks a library up for (the names its library holds); a library
// that defines none of them makes Kokkos abort.
constexpr const char* tools_functions[] = {"kokkosp_init_library",
                                           "kokkosp_finalize_library",
                                           "kokkosp_parse_args",
                                           "kokkosp_print_help",
                                           "kokkosp_begin_parallel_for",
                                           "kokkosp_end_parallel_for",
                                           "kokkosp_begin_parallel_reduce",
                                           "kokkosp_end_parallel_reduce",
                                           "kokkosp_begin_parallel_scan",
                                           "kokkosp_end_parallel_scan",
                                           "kokkosp_begin_fence",
                                           "kokkosp_end_fence",
                                           "kokkosp_push_profile_region",
                                           "kokkosp_pop_profile_region",
                                           "kokkosp_allocate_data",
                                           "kokkosp_deallocate_data",
                                           "kokkosp_begin_deep_copy",
                                           "kokkosp_end_deep_copy",
                                           "kokkosp_create_profile_section",
                                           "kokkosp_start_profile_section",
                                           "kokkosp_stop_profile_section",
                                           "kokkosp_destroy_profile_section",
                                           "kokkosp_profile_event",
                                           "kokkosp_declare_metadata",
                                           "kokkosp_dual_view_sync",
                                           "kokkosp_dual_view_modify",
                                           "kokkosp_request_tool_settings",
                                           "kokkosp_provide_tool_programming_interface"};

std::string quoted(std::string_view name, const std::string& value) { return std::string(name) + "='" + value + "'"; }

[[noreturn]] void refuse(std::string_view name, const std::string& value, const std::string& why) {
  throw std::runtime_error(quoted(name, value) + " " + why);
}

bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal digits alone, around which white space may stand; saturated at INT_MAX.
std::optional<long long> whole_number(std::string_view s) {
  s = trimmed(s);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  long long n = 0;
  for (const char c : s) n = std::min<long long>(INT_MAX, n * 10 + (c - '0'));
  return n;
}

// An integer as Kokkos reads one (strtol, then narrowed to int): nullopt where Kokkos aborts.
std::optional<int> kokkos_integer(const std::string& value) {
  errno = 0;
  char* end = nullptr;
  const long n = std::strtol(value.c_str(), &end, 10);
  if (end == value.c_str() || errno == ERANGE) return std::nullopt;
  return static_cast<int>(n);
}

// A boolean as Kokkos reads one: the whole value, in any case.
bool kokkos_boolean(const std::string& value) {
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* word : {"yes", "true", "1", "no", "false", "0"})
    if (lower == word) return true;
  return false;
}

// A stack size as the GNU runtime reads one: nullopt where it ignores the value.
std::optional<std::size_t> runtime_size(const std::string& value) {
  const char* p = value.c_str();
  while (space(*p)) ++p;
  if (*p == '\0') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long n = std::strtoul(p, &end, 10);
  if (errno != 0 || end == p) return std::nullopt;
  while (space(*end)) ++end;
  unsigned shift = 10;
  if (*end != '\0') {
    switch (std::tolower(static_cast<unsigned char>(*end))) {
      case 'b':
        shift = 0;
        break;
      case 'k':
        break;
      case 'm':
        shift = 20;
        break;
      case 'g':
        shift = 30;
        break;
      default:
        return std::nullopt;
    }
    ++end;
    while (space(*end)) ++end;
    if (*end != '\0') return std::nullopt;
  }
  if (((n << shift) >> shift) != n) return std::nullopt;
  return std::size_t{n << shift};
}

// Whether the system gives a thread a stack of `bytes` (the runtime ignores a size it refuses).
bool system_takes(std::size_t bytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool taken = pthread_attr_setstacksize(&attr, bytes) == 0;
  pthread_attr_destroy(&attr);
  return taken;
}

// The first of `names` that is set, with its value.
std::optional<std::pair<std::string_view, std::string>> first_set(const Lookup& env,
                                                                  std::initializer_list<std::string_view> names) {
  for (const auto name : names)
    if (auto value = env(name)) return std::pair{name, *value};
  return std::nullopt;
}

// Where the runtime's count `count` came from: a variable whose first number it is, or the machine.
std::string count_source(const Lookup& env, int count) {
  for (const auto name : {"OMP_NUM_THREADS", "OMP_NUM_THREADS_ALL"}) {
    const auto value = env(name);
    if (value && whole_number(value->substr(0, value->find(','))) == count) return "from " + quoted(name, *value);
  }
  return "from the machine (one thread per core the process may use)";
}

// Whether the address space holds `span` bytes now: mapped without a page or reservation, and
// unmapped again.  Only ENOMEM counts as no room.
bool stack_fits(std::size_t span) {
  void* probe = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return errno != ENOMEM;
  munmap(probe, span);
  return true;
}

// How often a thread that did not start is tried again where its stack's room was found after.
constexpr int thread_retries = 3;

bool address_space_limited() {
  rlimit limit{};
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// RLIMIT_NPROC binds every user but root (and holders of CAP_SYS_RESOURCE or CAP_SYS_ADMIN, which
// count here as bound: the mappings then decide).
bool thread_count_limited() {
  rlimit limit{};
  return getuid() != 0 && (getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY);
}

}  // namespace

int team_limit() { return Kokkos::Impl::OpenMPTraits::MAX_THREAD_COUNT; }

Lookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
}

void check_kokkos_variables(const Lookup& env, const std::function<bool(const std::string&)>& defines_tools) {
  for (const auto name : {"KOKKOS_DISABLE_WARNINGS", "KOKKOS_PRINT_CONFIGURATION", "KOKKOS_TUNE_INTERNALS"})
    if (const auto value = env(name); value && !kokkos_boolean(*value))
      refuse(name, *value, "is not a boolean: Kokkos takes yes, true or 1, or no, false or 0, in any case");
  if (const auto value = env("KOKKOS_DEVICE_ID")) {
    const auto id = kokkos_integer(*value);
    if (!id || *id < 0)
      refuse("KOKKOS_DEVICE_ID", *value,
             "is not a device id: Kokkos takes a whole number from 0 (this build has no device and ignores it)");
  }
  if (const auto value = env("KOKKOS_MAP_DEVICE_ID_BY"); value && *value != "mpi_rank" && *value != "random")
    refuse("KOKKOS_MAP_DEVICE_ID_BY", *value, "is not a way to map devices: Kokkos takes mpi_rank or random");

  const auto tools = env("KOKKOS_TOOLS_LIBS");
  const auto profile = env("KOKKOS_PROFILE_LIBRARY");
  if (tools && profile && *tools != *profile)
    throw std::runtime_error(quoted("KOKKOS_PROFILE_LIBRARY", *profile) + " and " +
                             quoted("KOKKOS_TOOLS_LIBS", *tools) +
                             " differ: Kokkos takes both only when they are equal; set KOKKOS_TOOLS_LIBS alone "
                             "(KOKKOS_PROFILE_LIBRARY is its former name)");
  const auto libraries = tools ? tools : profile;
  if (!libraries) return;
  // Kokkos loads the library named before the first ';'.
  const std::string library = libraries->substr(0, libraries->find(';'));
  if (!library.empty() && !defines_tools(library))
    refuse(tools ? "KOKKOS_TOOLS_LIBS" : "KOKKOS_PROFILE_LIBRARY", *libraries,
           "is not a Kokkos Tools library: " + library + " defines none of the kokkosp_ functions Kokkos looks for");
}

bool defines_tools_functions(const std::string& library) {
  // Opened as Kokkos opens it, and left open when it is a tools library: Kokkos's own open then
  // finds it loaded instead of running its initialisers a second time.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) return true;  // Kokkos says it cannot load it, and goes on without
  for (const char* name : tools_functions)
    if (dlsym(handle, name) != nullptr) return true;
  dlclose(handle);
  return false;
}

TeamPlan plan_team(const Lookup& env, const Runtime& runtime, int limit) {
  TeamPlan plan;
  // The threads of one parallel region, beside the runtime's count: its limit, and one thread where
  // no level is active.
  const auto levels = first_set(env, {"OMP_MAX_ACTIVE_LEVELS", "OMP_MAX_ACTIVE_LEVELS_ALL"});
  const auto thread_limit = first_set(env, {"OMP_THREAD_LIMIT", "OMP_THREAD_LIMIT_ALL"});
  const int region_limit = runtime.max_active_levels < 1 ? 1 : runtime.thread_limit;
  const auto region_cause = [&] {
    const auto& named = runtime.max_active_levels < 1 ? levels : thread_limit;
    return named ? quoted(named->first, named->second) : std::string("the OpenMP runtime's own limit");
  };
  if (const auto value = env("KOKKOS_NUM_THREADS")) {
    const std::string accepted = "give a whole number from 1 to " + std::to_string(limit) +
                                 ", or leave it unset for one thread per core the process may use";
    const auto n = whole_number(*value);
    if (!n || *n < 1) refuse("KOKKOS_NUM_THREADS", *value, "is not a thread count: " + accepted);
    if (*n > limit)
      refuse("KOKKOS_NUM_THREADS", *value,
             "is above " + std::to_string(limit) + ", the most threads Kokkos's OpenMP backend holds: " + accepted);
    plan.threads = plan.team = static_cast<int>(*n);
    if (plan.team > region_limit)
      refuse("KOKKOS_NUM_THREADS", *value,
             "asks for more threads than the OpenMP runtime gives a parallel region (" + std::to_string(region_limit) +
                 ", under " + region_cause() + "), and every launch would wait for the missing ones: give at most " +
                 std::to_string(region_limit));
  } else {
    plan.team = std::max(1, std::min(runtime.max_threads, region_limit));
    if (plan.team > limit) {
      plan.warning = "the OpenMP runtime's thread count, " + std::to_string(plan.team) + " " +
                     count_source(env, plan.team) + ", is above " + std::to_string(limit) +
                     ", the most threads Kokkos's OpenMP backend holds: the engine's team runs " +
                     std::to_string(limit) + " threads";
      plan.threads = plan.team = limit;
    }
  }
  if (runtime.dynamic && plan.team > 1) {
    const auto dynamic = first_set(env, {"OMP_DYNAMIC", "OMP_DYNAMIC_ALL"});
    throw std::runtime_error(
        (dynamic ? quoted(dynamic->first, dynamic->second) : std::string("omp_set_dynamic(true)")) +
        " lets the OpenMP runtime give a parallel region fewer threads than the engine's team of " +
        std::to_string(plan.team) +
        " (on a busy machine), and every launch would then wait for the missing ones: unset OMP_DYNAMIC or set "
        "it to false, or run one thread (KOKKOS_NUM_THREADS=1)");
  }
  return plan;
}

std::optional<StackSetting> runtime_stack_size(const Lookup& env) {
  for (const auto name : {"OMP_STACKSIZE", "GOMP_STACKSIZE", "OMP_STACKSIZE_ALL"})
    if (const auto value = env(name))
      if (const auto bytes = runtime_size(*value)) {
        // The runtime takes the first size it reads, and keeps the default where the system refuses it.
        if (!system_takes(*bytes)) return std::nullopt;
        return StackSetting{*bytes, name, quoted(name, *value)};
      }
  return std::nullopt;
}

std::optional<StackSetting> team_stack(const Lookup& env, int team) {
  static_assert(team_stack_minimum % 1024 == 0);
  auto stack = runtime_stack_size(env);
  if (team > 1 && stack && stack->bytes < team_stack_minimum) {
    const std::string minimum = std::to_string(team_stack_minimum >> 10) + "K";
    throw std::runtime_error(stack->variable + " gives the engine's team of " + std::to_string(team) +
                             " threads stacks below " + minimum +
                             ", the least its kernels run in: set OMP_STACKSIZE to " + minimum + " or more, or unset " +
                             stack->name + ", or run one thread (KOKKOS_NUM_THREADS=1)");
  }
  return stack;
}

std::optional<std::size_t> stack_bytes(const std::optional<StackSetting>& stack) {
  return stack ? std::optional<std::size_t>(stack->bytes) : std::nullopt;
}

const std::optional<StackSetting>& process_stack() {
  static const std::optional<StackSetting> stack = runtime_stack_size(process_environment());
  return stack;
}

std::optional<ThreadsRefused> start_threads(int threads, std::optional<std::size_t> stack) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return ThreadsRefused{.reason = "cannot make thread attributes"};
  // A size the system refuses is ignored, as the runtime ignores it.
  if (stack) pthread_attr_setstacksize(&attr, *stack);
  std::size_t stack_bytes = 0;
  pthread_attr_getstacksize(&attr, &stack_bytes);
  // The stack and its guard page, where the C library would map them.
  const std::size_t span = stack_bytes + static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Every thread waits for the word to end, so that all of them are alive at once.
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  struct Gate {
    pthread_mutex_t* mutex;
    pthread_cond_t* cond;
    bool open = false;
  } gate{&mutex, &cond};
  const auto wait = [](void* arg) -> void* {
    auto* g = static_cast<Gate*>(arg);
    pthread_mutex_lock(g->mutex);
    while (!g->open) pthread_cond_wait(g->cond, g->mutex);
    pthread_mutex_unlock(g->mutex);
    return nullptr;
  };
  std::vector<pthread_t> started;
  std::optional<ThreadsRefused> refused;
  for (int i = 1; i < threads; ++i) {
    pthread_t thread;
    const auto start = [&] { return pthread_create(&thread, &attr, +wait, &gate); };
    int err = start();
    // Why a thread did not start.  The C library gives EAGAIN both where the system starts no more
    // threads and where the address space cannot hold the thread's stack, so the failure is told
    // apart by mapping a stack of the same size (never touched), the other threads still alive:
    //  - the mapping fails (ENOMEM): no room for the stack, the address space;
    //  - it succeeds: either a limit on threads, or room that another thread freed after the failure.
    //    Room that came free means the thread may start now, so it is tried again, up to
    //    thread_retries times, each after a mapping that found room; if it starts, the team goes on.
    //  - still refused with room each time: the limits in force decide which can explain it, so that
    //    memory another thread frees meanwhile cannot make an address-space failure pass for a
    //    thread limit: the address space where an address-space limit is set and no thread limit
    //    applies (RLIMIT_NPROC unlimited, or a root user, which it does not bind); otherwise a limit
    //    on threads (RLIMIT_NPROC, or the system's own: threads-max, pid_max, a cgroup's pids.max).
    // Where both limits are set and memory comes and goes, the last step rests on the mappings.
    for (int tries = 0; err != 0; ++tries) {
      if (err == ENOMEM || !stack_fits(span)) {
        refused = ThreadsRefused{.reason = std::strerror(err), .stack_bytes = stack_bytes, .address_space = true};
        break;
      }
      if (tries == thread_retries) {
        refused = ThreadsRefused{.reason = std::strerror(err),
                                 .stack_bytes = stack_bytes,
                                 .address_space = address_space_limited() && !thread_count_limited()};
        break;
      }
      err = start();
    }
    if (refused) break;
    started.push_back(thread);
  }
  pthread_mutex_lock(&mutex);
  gate.open = true;
  pthread_cond_broadcast(&cond);
  pthread_mutex_unlock(&mutex);
  for (const pthread_t thread : started) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return refused;
}

std::string try_threads(int threads, std::optional<std::size_t> stack) {
  const auto refused = start_threads(threads, stack);
  return refused ? refused->reason : std::string();
}

TeamPlan check_kokkos_start() {
  const Lookup env = process_environment();
  check_kokkos_variables(env, defines_tools_functions);
  const Runtime runtime{omp_get_max_threads(), omp_get_thread_limit(), omp_get_max_active_levels(),
                        omp_get_dynamic() != 0};
  TeamPlan plan = plan_team(env, runtime, team_limit());
  const auto stack = team_stack(env, plan.team);
  if (const std::string failure = try_threads(plan.team, stack_bytes(stack)); !failure.empty()) {
    const std::string each =
        stack ? "each with a stack of " + stack->variable : std::string("each with the system's default stack");
    throw std::runtime_error("the OpenMP runtime cannot start the engine's team of " + std::to_string(plan.team) +
                             " threads (" + each + "): " + failure +
                             "; give a smaller OMP_STACKSIZE, or fewer threads (KOKKOS_NUM_THREADS)");
  }
  return plan;
}

}  // namespace dzz
