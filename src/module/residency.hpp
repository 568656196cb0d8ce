#pragma once
// The residency tracker: counts and logs the deep copies, fences and kernel launches Kokkos
// reports between residency_begin and residency_end, through Kokkos Tools callbacks.
//
// One tracking period at a time for the whole process.  The state lives under one mutex; the
// callbacks never throw (they run inside Kokkos, partly on noexcept deallocation paths), and
// residency_end hands back a copy so the caller builds Python objects with the mutex free.
#include <cstdint>
#include <string>
#include <vector>

namespace dzz {

struct ResidencyEvent {
  std::string kind;  // "copy", "fence" or "launch"
  std::string name;  // kernel or fence name; for a copy "<dst label><-<src label>"
  std::string src_space;
  std::string dst_space;
  std::uint64_t bytes = 0;
};

// What one tracking period saw.
struct ResidencyCounts {
  std::uint64_t h2d = 0, d2h = 0, h2h = 0, d2d = 0;
  std::uint64_t bytes_h2d = 0, bytes_d2h = 0, bytes_h2h = 0, bytes_d2d = 0;
  std::uint64_t fences = 0;
  std::uint64_t launches = 0;
  std::uint64_t dropped_events = 0;
  std::vector<ResidencyEvent> events;
};

inline constexpr const char* residency_nested_message =
    "residency tracking is already active (nesting is not supported: one global Kokkos::Tools callback set)";
inline constexpr const char* residency_idle_message = "residency tracking is not active";

// Resets the counts and the log and installs the callbacks; throws std::runtime_error while
// tracking is on.
void residency_begin(std::uint64_t max_events);

// Removes the callbacks and returns a copy of what the period saw (the state itself keeps it
// until the next residency_begin); throws std::runtime_error while tracking is off.
ResidencyCounts residency_end();

bool residency_active();

}  // namespace dzz
