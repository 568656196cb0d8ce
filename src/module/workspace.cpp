/*
 * Keeps named, grow-only host buffers in pools and tracks their total bytes process-wide.
 * get_bytes finds or creates a slot by name. It returns the slot's buffer when it is large enough,
 * and otherwise replaces it with one of exactly the needed size, updating the shared retained and
 * high-water counters. Pools join the registry through register_self and leave it in their
 * destructor. release_all_workspaces empties every listed pool under the registry mutex.
 */
#include "module/workspace.hpp"

#include <limits>
#include <stdexcept>

#include "module/exec_space.hpp"

namespace dzz {

std::atomic<std::uint64_t> workspace_retained_bytes{0};
std::atomic<std::uint64_t> workspace_high_water_bytes{0};

namespace {

// On failure compare_exchange_weak reloads `seen`, so the loop ends once the stored peak is at
// least `total` or the store succeeds.
void raise_high_water(std::uint64_t total) {
  std::uint64_t seen = workspace_high_water_bytes.load();
  while (seen < total && !workspace_high_water_bytes.compare_exchange_weak(seen, total)) {
  }
}

// fetch_add returns the prior count, so adding `bytes` gives the new total (e.g. 100 retained plus
// 40 gives 140).
void retain(std::uint64_t bytes) { raise_high_water(workspace_retained_bytes.fetch_add(bytes) + bytes); }

void unretain(std::uint64_t bytes) { raise_high_water(workspace_retained_bytes.fetch_sub(bytes) - bytes); }

thread_local WorkspacePool* thread_pool = nullptr;
thread_local bool thread_pool_made = false;

}  // namespace

WorkspaceRegistry& workspace_registry() {
  static WorkspaceRegistry registry;
  return registry;
}

WorkspacePool::WorkspacePool() { slots_.max_load_factor(1.0f); }

WorkspacePool::~WorkspacePool() {
  {
    WorkspaceRegistry& reg = workspace_registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    for (std::size_t i = 0; i < reg.pools.size(); ++i) {
      if (reg.pools[i] == this) {
        // The same index is erased from both vectors, so pools[i] keeps matching releasers[i].
        reg.pools.erase(reg.pools.begin() + static_cast<std::ptrdiff_t>(i));
        reg.releasers.erase(reg.releasers.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  release_all();
}

void WorkspacePool::register_self() {
  WorkspaceRegistry& reg = workspace_registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reg.pools.push_back(this);
  try {
    // If this push throws, the pool is popped so the two vectors stay the same length.
    reg.releasers.push_back(&WorkspacePool::release);
  } catch (...) {
    reg.pools.pop_back();
    throw;
  }
}

void WorkspacePool::release(void* pool) { static_cast<WorkspacePool*>(pool)->release_all(); }

void WorkspacePool::release_all() {
  std::uint64_t total = 0;
  for (const auto& kv : slots_) total += kv.second.bytes;
  slots_.clear();
  ++releases_;
  if (total != 0) unretain(total);
}

std::uint64_t WorkspacePool::bytes() const {
  std::uint64_t total = 0;
  for (const auto& kv : slots_) total += kv.second.bytes;
  return total;
}

void* WorkspacePool::get_bytes(const char* name, std::uint64_t n, std::size_t elem_size) {
  WorkspaceSlot& slot = slots_[std::string(name)];
  // Rejects sizes whose byte count would wrap; the slot entry already exists by now, with zero
  // bytes.
  if (n > std::numeric_limits<std::uint64_t>::max() / elem_size) {
    throw std::runtime_error(std::string("workspace slot \"ws:") + name + "\" cannot hold the requested element count");
  }
  const std::uint64_t need = n * elem_size;
  // A big enough slot is reused as is and never shrinks: a 100-byte slot serves a 40-byte request.
  if (slot.bytes >= need) return slot.view.data();

  require_kokkos();
  const std::uint64_t old = slot.bytes;
  // The old buffer is freed before the new one is allocated. If allocation then throws, the slot
  // is left empty at zero bytes.
  slot.view = Kokkos::View<char*, Kokkos::HostSpace>();
  slot.bytes = 0;
  if (old != 0) unretain(old);
  try {
    slot.view = Kokkos::View<char*, Kokkos::HostSpace>(
        Kokkos::view_alloc(Kokkos::WithoutInitializing, std::string("ws:") + name), need);
  } catch (const std::exception& e) {
    // Kokkos reports host allocation failures with its own exception types; callers see
    // one error that names the slot.
    throw std::runtime_error(std::string("failed to allocate workspace slot \"ws:") + name + "\" (" +
                             std::to_string(need) + " bytes): " + e.what());
  }
  slot.bytes = need;
  retain(need);
  ++grows_;
  return slot.view.data();
}

WorkspacePool& thread_workspace_pool() {
  if (thread_pool_made) return *thread_pool;
  auto* pool = new WorkspacePool();
  try {
    pool->register_self();
  } catch (...) {
    delete pool;
    throw;
  }
  thread_pool = pool;
  thread_pool_made = true;
  return *pool;
}

void release_all_workspaces() {
  WorkspaceRegistry& reg = workspace_registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  // Each releaser runs while the registry mutex is held.
  for (std::size_t i = 0; i < reg.pools.size(); ++i) reg.releasers[i](reg.pools[i]);
}

}  // namespace dzz
