#pragma once
// Grow-only workspace pools and the process-wide registry of every pool.
//
// A pool maps a slot name to a buffer that only grows, to exactly the size last asked for
// when it grows.  Each calling thread has a pool, and each batch evaluator owns one.  Every
// live pool is listed in the registry so that all of them can be emptied at once.
#include <Kokkos_Core.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace dzz {

struct WorkspaceSlot {
  Kokkos::View<char*, Kokkos::HostSpace> view;
  std::uint64_t bytes = 0;
};

class WorkspacePool {
 public:
  WorkspacePool();
  ~WorkspacePool();
  WorkspacePool(const WorkspacePool&) = delete;
  WorkspacePool& operator=(const WorkspacePool&) = delete;

  // At least n elements of T under `name`, reallocated (uninitialised) when too small.
  template <class T>
  T* get(const char* name, std::uint64_t n) {
    return static_cast<T*>(get_bytes(name, n, sizeof(T)));
  }

  // Empties the pool given as an untyped pointer; the shape the registry stores.
  static void release(void* pool);

  std::uint64_t grows() const { return grows_; }
  // Counts the releases of this pool, so an owner can tell whether its slots survived.
  std::uint64_t releases() const { return releases_; }
  std::uint64_t bytes() const;

  // Adds this pool to the registry; evaluators call it first thing in their constructor.
  void register_self();

 private:
  void* get_bytes(const char* name, std::uint64_t n, std::size_t elem_size);
  void release_all();

  std::unordered_map<std::string, WorkspaceSlot> slots_;
  std::uint64_t grows_ = 0;
  std::uint64_t releases_ = 0;
};

struct WorkspaceRegistry {
  std::mutex mutex;
  std::vector<void*> pools;
  std::vector<void (*)(void*)> releasers;
};

WorkspaceRegistry& workspace_registry();

extern std::atomic<std::uint64_t> workspace_retained_bytes;
extern std::atomic<std::uint64_t> workspace_high_water_bytes;

// The calling thread's pool, made and registered on its first call, never freed.
WorkspacePool& thread_workspace_pool();

// Empties every registered pool, under the registry mutex.
void release_all_workspaces();

}  // namespace dzz
