// A Kokkos Tools library for the tests: appends the label of every parallel_for to the file
// named by DIZEVEZAZE_LABEL_LOG, one per line.  Loaded by Kokkos through KOKKOS_TOOLS_LIBS.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" void kokkosp_begin_parallel_for(const char* name, std::uint32_t, std::uint64_t* kernel_id) {
  *kernel_id = 0;
  const char* path = std::getenv("DIZEVEZAZE_LABEL_LOG");
  if (path == nullptr) return;
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", name);
    std::fclose(f);
  }
}

extern "C" void kokkosp_end_parallel_for(std::uint64_t) {}
