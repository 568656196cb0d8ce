#include "module/exec_space.hpp"

#include <unistd.h>

#include <optional>
#include <stdexcept>

namespace dzz {

namespace {
// The OpenMP runtime does not survive fork(): a child's first parallel launch would hang.
const pid_t loading_process = getpid();

std::optional<Kokkos::OpenMP> one_thread_space;
}  // namespace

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
