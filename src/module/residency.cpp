#include "module/residency.hpp"

#include <Kokkos_Core.hpp>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace dzz {
namespace {

namespace tools = Kokkos::Tools::Experimental;
using SpaceHandle = Kokkos::Tools::SpaceHandle;

struct Tracker {
  constexpr Tracker() = default;
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;
  // Kokkos keeps its callbacks past finalize, and exit-time destructors still fence and copy:
  // none of them may reach this object once it is gone.
  ~Tracker();

  std::mutex mutex;
  bool active = false;
  std::uint64_t max_events = 4096;
  ResidencyCounts counts;
};

constinit Tracker tracker;

std::string text(const char* s) { return s == nullptr ? std::string() : std::string(s); }

std::string_view space_name(const SpaceHandle& h) { return std::string_view(h.name, strnlen(h.name, sizeof(h.name))); }

// A memory space counts as host when its name contains "Host".
bool is_host(const SpaceHandle& h) { return space_name(h).find("Host") != std::string_view::npos; }

// Appends the event made by `make` while the log has room; a full log or a failed append
// counts it as dropped.  Called with the mutex held.
template <class Make>
void log_event(Make&& make) {
  auto& c = tracker.counts;
  if (c.events.size() >= tracker.max_events) {
    ++c.dropped_events;
    return;
  }
  try {
    c.events.push_back(std::forward<Make>(make)());
  } catch (...) {
    ++c.dropped_events;
  }
}

void on_begin_deep_copy(SpaceHandle dst_space, const char* dst_label, const void*, SpaceHandle src_space,
                        const char* src_label, const void*, std::uint64_t size) noexcept {
  try {
    std::lock_guard<std::mutex> lock(tracker.mutex);
    if (!tracker.active) return;
    auto& c = tracker.counts;
    const bool src_host = is_host(src_space);
    const bool dst_host = is_host(dst_space);
    if (src_host && dst_host) {
      ++c.h2h;
      c.bytes_h2h += size;
    } else if (src_host) {
      ++c.h2d;
      c.bytes_h2d += size;
    } else if (dst_host) {
      ++c.d2h;
      c.bytes_d2h += size;
    } else {
      ++c.d2d;
      c.bytes_d2d += size;
    }
    log_event([&] {
      return ResidencyEvent{"copy", text(dst_label) + "<-" + text(src_label), std::string(space_name(src_space)),
                            std::string(space_name(dst_space)), size};
    });
  } catch (...) {
    // Locking failed: the event is lost, Kokkos goes on.
  }
}

void on_begin_fence(const char* name, std::uint32_t, std::uint64_t* handle) noexcept {
  if (handle != nullptr) *handle = 0;
  try {
    std::lock_guard<std::mutex> lock(tracker.mutex);
    if (!tracker.active) return;
    ++tracker.counts.fences;
    log_event([&] { return ResidencyEvent{"fence", text(name), "", "", 0}; });
  } catch (...) {
  }
}

void on_end_fence(std::uint64_t) noexcept {}

void on_begin_launch(const char* name, std::uint32_t, std::uint64_t* kernel_id) noexcept {
  if (kernel_id != nullptr) *kernel_id = 0;
  try {
    std::lock_guard<std::mutex> lock(tracker.mutex);
    if (!tracker.active) return;
    ++tracker.counts.launches;
    log_event([&] { return ResidencyEvent{"launch", text(name), "", "", 0}; });
  } catch (...) {
  }
}

void on_end_launch(std::uint64_t) noexcept {}

// Installs the nine callbacks, or (install = false) sets them to none, in one fixed order.
void set_callbacks(bool install) noexcept {
  tools::set_begin_deep_copy_callback(install ? &on_begin_deep_copy : nullptr);
  tools::set_begin_fence_callback(install ? &on_begin_fence : nullptr);
  tools::set_end_fence_callback(install ? &on_end_fence : nullptr);
  tools::set_begin_parallel_for_callback(install ? &on_begin_launch : nullptr);
  tools::set_end_parallel_for_callback(install ? &on_end_launch : nullptr);
  tools::set_begin_parallel_reduce_callback(install ? &on_begin_launch : nullptr);
  tools::set_end_parallel_reduce_callback(install ? &on_end_launch : nullptr);
  tools::set_begin_parallel_scan_callback(install ? &on_begin_launch : nullptr);
  tools::set_end_parallel_scan_callback(install ? &on_end_launch : nullptr);
}

Tracker::~Tracker() {
  try {
    std::lock_guard<std::mutex> lock(mutex);
    if (active) set_callbacks(false);
    active = false;
  } catch (...) {
  }
}

}  // namespace

void residency_begin(std::uint64_t max_events) {
  std::lock_guard<std::mutex> lock(tracker.mutex);
  if (tracker.active) throw std::runtime_error(residency_nested_message);
  // The previous period's log is discarded here, storage included.
  tracker.counts = ResidencyCounts();
  tracker.active = true;
  tracker.max_events = max_events;
  set_callbacks(true);
}

ResidencyCounts residency_end() {
  std::lock_guard<std::mutex> lock(tracker.mutex);
  if (!tracker.active) throw std::runtime_error(residency_idle_message);
  set_callbacks(false);
  tracker.active = false;
  return tracker.counts;
}

bool residency_active() {
  std::lock_guard<std::mutex> lock(tracker.mutex);
  return tracker.active;
}

}  // namespace dzz
