// The environment checked before Kokkos starts: the team decided from the variables and the
// runtime, the stack the runtime gives its threads, and the variables Kokkos would abort on.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "module/environment.hpp"

namespace {

using dzz::Lookup;
using dzz::Runtime;

Lookup from(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

// The runtime of a machine with `cores` usable cores and nothing set.
Runtime machine(int cores) { return Runtime{cores, 2147483647, 2147483647, false}; }

std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

struct TeamCase {
  const char* name;
  std::map<std::string, std::string> vars;
  Runtime runtime;
  int threads;  // the runtime's count to set (0: left)
  int team;
  const char* warning;  // a part of the warning, or "" for none
};

class Team : public ::testing::TestWithParam<TeamCase> {};

TEST_P(Team, IsDecidedFromTheVariablesAndTheRuntime) {
  const TeamCase& c = GetParam();
  const auto plan = dzz::plan_team(from(c.vars), c.runtime, 512);
  EXPECT_EQ(plan.threads, c.threads);
  EXPECT_EQ(plan.team, c.team);
  if (*c.warning == '\0')
    EXPECT_EQ(plan.warning, "");
  else
    EXPECT_NE(plan.warning.find(c.warning), std::string::npos) << plan.warning;
}

INSTANTIATE_TEST_SUITE_P(
    Plans, Team,
    ::testing::Values(
        TeamCase{"machine_of_8", {}, machine(8), 0, 8, ""},
        TeamCase{"machine_at_the_limit", {}, machine(512), 0, 512, ""},
        // Two 192-core sockets with two threads a core: cut to the limit, with a word why.
        TeamCase{"machine_of_768",
                 {},
                 machine(768),
                 512,
                 512,
                 "the OpenMP runtime's thread count, 768 from the machine (one thread per core the process may "
                 "use), is above 512, the most threads Kokkos's OpenMP backend holds: the engine's team runs 512 "
                 "threads"},
        TeamCase{"omp_num_threads_600",
                 {{"OMP_NUM_THREADS", "600"}},
                 machine(600),
                 512,
                 512,
                 "600 from OMP_NUM_THREADS='600',"},
        TeamCase{"omp_num_threads_list",
                 {{"OMP_NUM_THREADS", "1024,2"}},
                 machine(1024),
                 512,
                 512,
                 "1024 from OMP_NUM_THREADS='1024,2',"},
        // A variable the runtime ignored: the count is the machine's.
        TeamCase{
            "omp_num_threads_ignored", {{"OMP_NUM_THREADS", "abc"}}, machine(600), 512, 512, "600 from the machine"},
        TeamCase{"thread_limit_below", {}, Runtime{768, 300, 2147483647, false}, 0, 300, ""},
        TeamCase{"thread_limit_above", {}, Runtime{768, 600, 2147483647, false}, 512, 512, "600 from the machine"},
        TeamCase{"no_active_level", {}, Runtime{8, 2147483647, 0, false}, 0, 1, ""},
        TeamCase{"kokkos_count", {{"KOKKOS_NUM_THREADS", "3"}}, machine(768), 3, 3, ""},
        TeamCase{"kokkos_count_spaced", {{"KOKKOS_NUM_THREADS", " 4\n"}}, machine(8), 4, 4, ""},
        TeamCase{"kokkos_count_at_the_limit", {{"KOKKOS_NUM_THREADS", "512"}}, machine(8), 512, 512, ""},
        TeamCase{"one_thread_dynamic", {{"KOKKOS_NUM_THREADS", "1"}}, Runtime{8, 2, 0, true}, 1, 1, ""},
        TeamCase{"dynamic_one_core", {}, Runtime{1, 2147483647, 2147483647, true}, 0, 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedTeam {
  const char* name;
  std::map<std::string, std::string> vars;
  Runtime runtime;
  const char* message;
};

class TeamRefused : public ::testing::TestWithParam<RefusedTeam> {};

TEST_P(TeamRefused, NamesTheVariableAndWhatIsAccepted) {
  const RefusedTeam& c = GetParam();
  EXPECT_EQ(refusal([&] { dzz::plan_team(from(c.vars), c.runtime, 512); }), c.message);
}

constexpr const char* whole =
    ": give a whole number from 1 to 512, or leave it unset for one thread per core the process may use";

INSTANTIATE_TEST_SUITE_P(
    Refusals, TeamRefused,
    ::testing::Values(
        RefusedTeam{"empty",
                    {{"KOKKOS_NUM_THREADS", ""}},
                    machine(8),
                    "KOKKOS_NUM_THREADS='' is not a thread count: give a whole number from 1 to 512, or leave it "
                    "unset for one thread per core the process may use"},
        RefusedTeam{"above_the_limit",
                    {{"KOKKOS_NUM_THREADS", "513"}},
                    machine(8),
                    "KOKKOS_NUM_THREADS='513' is above 512, the most threads Kokkos's OpenMP backend holds: give a "
                    "whole number from 1 to 512, or leave it unset for one thread per core the process may use"},
        RefusedTeam{"above_the_thread_limit",
                    {{"KOKKOS_NUM_THREADS", "8"}, {"OMP_THREAD_LIMIT", "2"}},
                    Runtime{8, 2, 2147483647, false},
                    "KOKKOS_NUM_THREADS='8' asks for more threads than the OpenMP runtime gives a parallel region "
                    "(2, under OMP_THREAD_LIMIT='2'), and every launch would wait for the missing ones: give at most "
                    "2"},
        RefusedTeam{"no_active_level",
                    {{"KOKKOS_NUM_THREADS", "2"}, {"OMP_MAX_ACTIVE_LEVELS", "0"}},
                    Runtime{2, 2147483647, 0, false},
                    "KOKKOS_NUM_THREADS='2' asks for more threads than the OpenMP runtime gives a parallel region "
                    "(1, under OMP_MAX_ACTIVE_LEVELS='0'), and every launch would wait for the missing ones: give at "
                    "most 1"},
        RefusedTeam{"dynamic",
                    {{"OMP_DYNAMIC", "TRUE"}},
                    Runtime{8, 2147483647, 2147483647, true},
                    "OMP_DYNAMIC='TRUE' lets the OpenMP runtime give a parallel region fewer threads than the "
                    "engine's team of 8 (on a busy machine), and every launch would then wait for the missing ones: "
                    "unset OMP_DYNAMIC or set it to false, or run one thread (KOKKOS_NUM_THREADS=1)"},
        RefusedTeam{"dynamic_by_the_program",
                    {},
                    Runtime{4, 2147483647, 2147483647, true},
                    "omp_set_dynamic(true) lets the OpenMP runtime give a parallel region fewer threads than the "
                    "engine's team of 4 (on a busy machine), and every launch would then wait for the missing ones: "
                    "unset OMP_DYNAMIC or set it to false, or run one thread (KOKKOS_NUM_THREADS=1)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every malformed or too large count is refused with its value, including those Kokkos reads
// leniently (a leading number, or one that wraps in an int).
TEST(TeamRefused, EveryMalformedCountNamesItsValue) {
  for (const char* value : {"0", "-1", "abc", "2x", "3.5", "4294967297", "+3", "0x10", "99999999999999999999999"}) {
    const std::string got = refusal([&] { dzz::plan_team(from({{"KOKKOS_NUM_THREADS", value}}), machine(8), 512); });
    const std::string want = std::string("KOKKOS_NUM_THREADS='") + value + "' is ";
    EXPECT_EQ(got.rfind(want, 0), 0u) << got;
    EXPECT_NE(got.find(whole), std::string::npos) << got;
  }
}

TEST(StackSize, ReadAsTheRuntimeReadsIt) {
  const struct {
    std::map<std::string, std::string> vars;
    std::optional<std::size_t> bytes;
    const char* variable;
  } cases[] = {
      {{}, std::nullopt, ""},
      {{{"OMP_STACKSIZE", "100"}}, 100u << 10, "OMP_STACKSIZE='100'"},
      {{{"OMP_STACKSIZE", " 100 g "}}, std::size_t{100} << 30, "OMP_STACKSIZE=' 100 g '"},
      {{{"OMP_STACKSIZE", "16384B"}}, 16384u, "OMP_STACKSIZE='16384B'"},
      // Below the system's least stack: the runtime keeps the default, and reads no other variable.
      {{{"OMP_STACKSIZE", "16383B"}}, std::nullopt, ""},
      {{{"OMP_STACKSIZE", "1K"}, {"GOMP_STACKSIZE", "100G"}}, std::nullopt, ""},
      {{{"OMP_STACKSIZE", "0"}}, std::nullopt, ""},
      {{{"OMP_STACKSIZE", "2M"}}, 2u << 20, "OMP_STACKSIZE='2M'"},
      {{{"OMP_STACKSIZE", "1T"}}, std::nullopt, ""},
      {{{"OMP_STACKSIZE", "abc"}}, std::nullopt, ""},
      {{{"OMP_STACKSIZE", "99999999999999999999G"}}, std::nullopt, ""},
      // The first variable the runtime reads wins; one it ignores passes to the next.
      {{{"OMP_STACKSIZE", "1M"}, {"GOMP_STACKSIZE", "100G"}}, 1u << 20, "OMP_STACKSIZE='1M'"},
      {{{"OMP_STACKSIZE", "abc"}, {"GOMP_STACKSIZE", "100G"}}, std::size_t{100} << 30, "GOMP_STACKSIZE='100G'"},
      {{{"OMP_STACKSIZE_ALL", "1M"}, {"GOMP_STACKSIZE", "8M"}}, 8u << 20, "GOMP_STACKSIZE='8M'"},
      {{{"OMP_STACKSIZE_ALL", "3M"}}, 3u << 20, "OMP_STACKSIZE_ALL='3M'"},
  };
  for (const auto& c : cases) {
    const auto got = dzz::runtime_stack_size(from(c.vars));
    ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.variable;
    if (got) {
      EXPECT_EQ(got->bytes, *c.bytes);
      EXPECT_EQ(got->variable, c.variable);
    }
  }
}

struct StackCase {
  const char* name;
  std::map<std::string, std::string> vars;
  int team;
  const char* message;  // "" where the team's stack is accepted
};

class TeamStack : public ::testing::TestWithParam<StackCase> {};

TEST_P(TeamStack, IsRefusedBelowTheMinimumOnATeamOfMoreThanOne) {
  const StackCase& c = GetParam();
  EXPECT_EQ(refusal([&] { dzz::team_stack(from(c.vars), c.team); }), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, TeamStack,
    ::testing::Values(
        StackCase{"default", {}, 512, ""}, StackCase{"at_the_minimum", {{"OMP_STACKSIZE", "128K"}}, 8, ""},
        StackCase{"at_the_minimum_in_bytes", {{"OMP_STACKSIZE", "131072B"}}, 2, ""},
        StackCase{"above", {{"OMP_STACKSIZE", "1M"}}, 8, ""},
        StackCase{"one_thread", {{"OMP_STACKSIZE", "16K"}}, 1, ""},
        // Sizes the runtime ignores leave the system's default.
        StackCase{"below_the_system_least", {{"OMP_STACKSIZE", "15K"}}, 8, ""},
        StackCase{"malformed", {{"OMP_STACKSIZE", "0.5M"}}, 8, ""},
        StackCase{"ignored_first", {{"OMP_STACKSIZE", "1K"}, {"GOMP_STACKSIZE", "16"}}, 8, ""},
        StackCase{"one_byte_below",
                  {{"OMP_STACKSIZE", "131071B"}},
                  2,
                  "OMP_STACKSIZE='131071B' gives the engine's team of 2 threads stacks below 128K, the least its "
                  "kernels run in: set OMP_STACKSIZE to 128K or more, or unset OMP_STACKSIZE, or run one thread "
                  "(KOKKOS_NUM_THREADS=1)"},
        StackCase{"smallest_taken",
                  {{"OMP_STACKSIZE", "16K"}},
                  8,
                  "OMP_STACKSIZE='16K' gives the engine's team of 8 threads stacks below 128K, the least its "
                  "kernels run in: set OMP_STACKSIZE to 128K or more, or unset OMP_STACKSIZE, or run one thread "
                  "(KOKKOS_NUM_THREADS=1)"},
        StackCase{"gomp",
                  {{"GOMP_STACKSIZE", "16"}},
                  512,
                  "GOMP_STACKSIZE='16' gives the engine's team of 512 threads stacks below 128K, the least its "
                  "kernels run in: set OMP_STACKSIZE to 128K or more, or unset GOMP_STACKSIZE, or run one thread "
                  "(KOKKOS_NUM_THREADS=1)"},
        StackCase{"all_after_a_malformed_one",
                  {{"OMP_STACKSIZE", "abc"}, {"OMP_STACKSIZE_ALL", "24K"}},
                  2,
                  "OMP_STACKSIZE_ALL='24K' gives the engine's team of 2 threads stacks below 128K, the least its "
                  "kernels run in: set OMP_STACKSIZE to 128K or more, or unset OMP_STACKSIZE_ALL, or run one "
                  "thread (KOKKOS_NUM_THREADS=1)"},
        StackCase{"gomp_before_all",
                  {{"OMP_STACKSIZE_ALL", "1M"}, {"GOMP_STACKSIZE", "48K"}},
                  2,
                  "GOMP_STACKSIZE='48K' gives the engine's team of 2 threads stacks below 128K, the least its "
                  "kernels run in: set OMP_STACKSIZE to 128K or more, or unset GOMP_STACKSIZE, or run one thread "
                  "(KOKKOS_NUM_THREADS=1)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TryThreads, StartsATeamAndReportsOneThatCannotStart) {
  EXPECT_EQ(dzz::try_threads(1, std::nullopt), "");
  EXPECT_EQ(dzz::try_threads(16, std::nullopt), "");
  EXPECT_EQ(dzz::try_threads(4, std::size_t{1} << 20), "");
  // A stack larger than any address space: the first thread cannot start.
  EXPECT_NE(dzz::try_threads(2, std::size_t{1} << 60), "");
  // Told from a limit on threads by mapping such a stack itself.
  const auto refused = dzz::start_threads(2, std::size_t{1} << 60);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->address_space);
  EXPECT_EQ(refused->stack_bytes, std::size_t{1} << 60);
  EXPECT_FALSE(dzz::start_threads(8, std::nullopt).has_value());
}

// The child of the next test: `tries` teams of 8 threads of `stack` bytes tried under an
// address-space limit with room for two and a half stacks, beside a thread that maps and unmaps a
// block of one stack over and over, so that a thread refused while the block was mapped often finds
// room an instant later.  Its exit status: 0 where every team was refused for the address space, 1
// where one was refused for a limit on threads, 2 where the limit never refused one, 3 where the
// test could not be set up, 4 where a thread limit binds this user.
int address_space_refusals(std::size_t stack, int tries) {
  rlimit nproc{};
  if (getuid() != 0) {
    if (getrlimit(RLIMIT_NPROC, &nproc) != 0 || nproc.rlim_max != RLIM_INFINITY) return 4;
    nproc.rlim_cur = RLIM_INFINITY;
    if (setrlimit(RLIMIT_NPROC, &nproc) != 0) return 4;
  }
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      void* block = mmap(nullptr, stack, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (block != MAP_FAILED) munmap(block, stack);
    }
  });
  long size_kib = -1;
  if (FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status))
      if (std::sscanf(line, "VmSize: %ld", &size_kib) == 1) break;
    std::fclose(status);
  }
  const rlimit limit{.rlim_cur = static_cast<rlim_t>(size_kib) * 1024 + stack * 5 / 2, .rlim_max = RLIM_INFINITY};
  int outcome = size_kib < 0 || setrlimit(RLIMIT_AS, &limit) != 0 ? 3 : 2;
  for (int i = 0; i < tries && outcome != 3; ++i) {
    const auto refused = dzz::start_threads(8, stack);
    if (refused && !refused->address_space) {
      std::fprintf(stderr, "try %d: refused for a thread limit: %s\n", i, refused->reason.c_str());
      outcome = 1;
      break;
    }
    if (refused) outcome = 0;
  }
  stop = true;
  churn.join();
  return outcome;
}

// Under an address-space limit alone, a team refused for its stacks is refused for the address space,
// whatever another thread frees meanwhile.  In a child process, whose limit binds nothing else.
TEST(StartThreads, AnAddressSpaceRefusalStaysOneWhileMemoryComesAndGoes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no address-space limit can hold it";
#endif
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) _exit(address_space_refusals(std::size_t{64} << 20, 2000));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "a limit on this user's threads binds the child";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct VariableCase {
  std::map<std::string, std::string> vars;
  const char* message;  // "" where Kokkos takes the values
};

TEST(KokkosVariables, RefusedWhereKokkosWouldAbort) {
  // A library name is a tools library unless it says "libm".
  const auto tools = [](const std::string& library) { return library.find("libm") == std::string::npos; };
  const VariableCase cases[] = {
      {{}, ""},
      {{{"KOKKOS_DISABLE_WARNINGS", "FaLsE"}, {"KOKKOS_PRINT_CONFIGURATION", "1"}, {"KOKKOS_TUNE_INTERNALS", "Yes"}},
       ""},
      {{{"KOKKOS_DISABLE_WARNINGS", "maybe"}},
       "KOKKOS_DISABLE_WARNINGS='maybe' is not a boolean: Kokkos takes yes, true or 1, or no, false or 0, in any case"},
      {{{"KOKKOS_PRINT_CONFIGURATION", "on"}},
       "KOKKOS_PRINT_CONFIGURATION='on' is not a boolean: Kokkos takes yes, true or 1, or no, false or 0, in any "
       "case"},
      {{{"KOKKOS_TUNE_INTERNALS", " yes"}},
       "KOKKOS_TUNE_INTERNALS=' yes' is not a boolean: Kokkos takes yes, true or 1, or no, false or 0, in any case"},
      {{{"KOKKOS_DEVICE_ID", "0"}, {"KOKKOS_MAP_DEVICE_ID_BY", "mpi_rank"}}, ""},
      {{{"KOKKOS_DEVICE_ID", "5x"}}, ""},  // Kokkos reads the leading number
      {{{"KOKKOS_DEVICE_ID", "abc"}},
       "KOKKOS_DEVICE_ID='abc' is not a device id: Kokkos takes a whole number from 0 (this build has no device "
       "and ignores it)"},
      {{{"KOKKOS_DEVICE_ID", "-1"}},
       "KOKKOS_DEVICE_ID='-1' is not a device id: Kokkos takes a whole number from 0 "
       "(this build has no device and ignores it)"},
      {{{"KOKKOS_DEVICE_ID", "2147483648"}},
       "KOKKOS_DEVICE_ID='2147483648' is not a device id: Kokkos takes a "
       "whole number from 0 (this build has no device and ignores it)"},
      {{{"KOKKOS_MAP_DEVICE_ID_BY", "MPI_RANK"}},
       "KOKKOS_MAP_DEVICE_ID_BY='MPI_RANK' is not a way to map devices: Kokkos takes mpi_rank or random"},
      {{{"KOKKOS_TOOLS_LIBS", "tool.so"}, {"KOKKOS_PROFILE_LIBRARY", "tool.so"}}, ""},
      {{{"KOKKOS_TOOLS_LIBS", "b.so"}, {"KOKKOS_PROFILE_LIBRARY", "a.so"}},
       "KOKKOS_PROFILE_LIBRARY='a.so' and KOKKOS_TOOLS_LIBS='b.so' differ: Kokkos takes both only when they are "
       "equal; set KOKKOS_TOOLS_LIBS alone (KOKKOS_PROFILE_LIBRARY is its former name)"},
      {{{"KOKKOS_TOOLS_LIBS", "libm.so.6"}},
       "KOKKOS_TOOLS_LIBS='libm.so.6' is not a Kokkos Tools library: "
       "libm.so.6 defines none of the kokkosp_ functions Kokkos looks for"},
      {{{"KOKKOS_PROFILE_LIBRARY", "libm.so.6;tool.so"}},
       "KOKKOS_PROFILE_LIBRARY='libm.so.6;tool.so' is not a Kokkos Tools library: libm.so.6 defines none of the "
       "kokkosp_ functions Kokkos looks for"},
      // Kokkos loads the library before the first ';' only.
      {{{"KOKKOS_TOOLS_LIBS", "tool.so;libm.so.6"}}, ""},
      {{{"KOKKOS_TOOLS_LIBS", ";libm.so.6"}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { dzz::check_kokkos_variables(from(c.vars), tools); }), c.message);
  }
}

TEST(KokkosVariables, ToolsLibraryLookup) {
  EXPECT_FALSE(dzz::defines_tools_functions("libm.so.6"));
  EXPECT_TRUE(dzz::defines_tools_functions("/nonexistent/library.so"));  // Kokkos reports it and goes on
}

}  // namespace
