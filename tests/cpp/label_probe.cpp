// A Kokkos Tools library for the tests: appends the label of every parallel_for, reduce and scan to
// the file named by DIZEVEZAZE_LABEL_LOG, one per line.  Loaded by Kokkos through KOKKOS_TOOLS_LIBS.
//
// Preloaded as well (LD_PRELOAD), it also stands in for the OpenMP runtime's GOMP_parallel, which
// every parallel region of the engine enters, and logs each region's thread count on a line
// "\tregion N" after its launch's label: 1 for a launch on the calling thread, the team's size for
// a launch on the team.  A launch that opens no region logs none.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
void log_line(const char* format, const char* text, unsigned number) {
  const char* path = std::getenv("DIZEVEZAZE_LABEL_LOG");
  if (path == nullptr) return;
  if (std::FILE* f = std::fopen(path, "a")) {
    if (text != nullptr)
      std::fprintf(f, format, text);
    else
      std::fprintf(f, format, number);
    std::fclose(f);
  }
}

void log_launch(const char* name, std::uint64_t* kernel_id) {
  *kernel_id = 0;
  log_line("%s\n", name, 0);
}
}  // namespace

extern "C" void kokkosp_begin_parallel_for(const char* name, std::uint32_t, std::uint64_t* kernel_id) {
  log_launch(name, kernel_id);
}
extern "C" void kokkosp_end_parallel_for(std::uint64_t) {}
extern "C" void kokkosp_begin_parallel_reduce(const char* name, std::uint32_t, std::uint64_t* kernel_id) {
  log_launch(name, kernel_id);
}
extern "C" void kokkosp_end_parallel_reduce(std::uint64_t) {}
extern "C" void kokkosp_begin_parallel_scan(const char* name, std::uint32_t, std::uint64_t* kernel_id) {
  log_launch(name, kernel_id);
}
extern "C" void kokkosp_end_parallel_scan(std::uint64_t) {}

extern "C" void GOMP_parallel(void (*fn)(void*), void* data, unsigned num_threads, unsigned flags) {
  using Real = void (*)(void (*)(void*), void*, unsigned, unsigned);
  // The runtime came with the engine, which Python loads into a scope of its own: ask it by name.
  static const auto real = reinterpret_cast<Real>(dlsym(dlopen("libgomp.so.1", RTLD_LAZY), "GOMP_parallel"));
  // The thread count the region gets: num_threads when the launch names one (Kokkos always does).
  log_line("\tregion %u\n", nullptr, num_threads);
  real(fn, data, num_threads, flags);
}
