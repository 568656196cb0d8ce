// A Kokkos Tools library for the tests: appends the label of every parallel_for, reduce and scan to
// the file named by DIZEVEZAZE_LABEL_LOG, one per line as "label<TAB>device id"; the device id
// tells the execution-space instance that ran the launch (the team or the calling thread's).
// Loaded by Kokkos through KOKKOS_TOOLS_LIBS.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
void log_launch(const char* name, std::uint32_t device, std::uint64_t* kernel_id) {
  *kernel_id = 0;
  const char* path = std::getenv("DIZEVEZAZE_LABEL_LOG");
  if (path == nullptr) return;
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\t%u\n", name, static_cast<unsigned>(device));
    std::fclose(f);
  }
}
}  // namespace

extern "C" void kokkosp_begin_parallel_for(const char* name, std::uint32_t device, std::uint64_t* kernel_id) {
  log_launch(name, device, kernel_id);
}
extern "C" void kokkosp_end_parallel_for(std::uint64_t) {}
extern "C" void kokkosp_begin_parallel_reduce(const char* name, std::uint32_t device, std::uint64_t* kernel_id) {
  log_launch(name, device, kernel_id);
}
extern "C" void kokkosp_end_parallel_reduce(std::uint64_t) {}
extern "C" void kokkosp_begin_parallel_scan(const char* name, std::uint32_t device, std::uint64_t* kernel_id) {
  log_launch(name, device, kernel_id);
}
extern "C" void kokkosp_end_parallel_scan(std::uint64_t) {}
