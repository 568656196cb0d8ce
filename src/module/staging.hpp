#pragma once
// Staging adapters: NumPy buffers as kernel views.
//
// A buffer whose address is a multiple of its element size is viewed where it lies; any
// other buffer goes through the pool slot named by `slot_key` (a copy for inputs, an
// uninitialised slot for outputs, which the launcher copies back after its last kernel).  Each
// argument of a launcher needs a key of its own: two arguments staged under one key would share
// the slot, and the second would overwrite the first.
// stage_copy always copies, for data that must outlive its NumPy argument.
//
// The slots come from a store: a WorkspacePool (the thread's or an evaluator's), or a
// CallScratch for calls that keep no workspace beyond their own return.
#include <Kokkos_Core.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "module/workspace.hpp"

namespace dzz {

// Non-owning row-major view: element (i0, ..., iR-1) at r * stride + iR-1, r being the
// row-major index of the outer indices.  Kernels capture it by value.
template <class T, int R>
struct StagedView {
  static_assert(R >= 1, "StagedView needs a rank");
  T* data = nullptr;
  std::size_t stride = 0;
  std::size_t extents[R] = {};

  std::size_t size() const {
    std::size_t n = 1;
    for (int i = 0; i < R; ++i) n *= extents[i];
    return n;
  }
  template <class... I>
  KOKKOS_INLINE_FUNCTION T& operator()(I... idx) const {
    static_assert(sizeof...(I) == R, "index count must equal the rank");
    const std::size_t ix[R] = {static_cast<std::size_t>(idx)...};
    std::size_t r = 0;
    for (int d = 0; d < R - 1; ++d) r = r * extents[d] + ix[d];
    return data[r * stride + ix[R - 1]];
  }
};

template <class T, int R>
struct StagedOut {
  StagedView<T, R> view;       // where the kernel writes
  StagedView<T, R> copy_back;  // the NumPy buffer when `view` is a slot, else all zero
};

// A store of staging slots that lives for one call: every slot is a fresh allocation, freed
// with the store, and no pool (nor its byte counters) is touched.
class CallScratch {
 public:
  template <class T>
  T* get(const char*, std::uint64_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t), "slots are aligned to max_align_t");
    if (n == 0) return nullptr;
    const std::size_t blocks = (n * sizeof(T) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    buffers_.push_back(std::make_unique_for_overwrite<std::max_align_t[]>(blocks));
    return reinterpret_cast<T*>(buffers_.back().get());
  }

 private:
  std::vector<std::unique_ptr<std::max_align_t[]>> buffers_;
};

// A view over memory the caller already has (a slot it took itself, a result it owns).
template <class T, class... Ext>
StagedView<T, sizeof...(Ext)> staged_view(T* data, Ext... ext) {
  constexpr int R = sizeof...(Ext);
  StagedView<T, R> v;
  v.data = data;
  const std::size_t e[R] = {static_cast<std::size_t>(ext)...};
  for (int i = 0; i < R; ++i) v.extents[i] = e[i];
  v.stride = e[R - 1];
  return v;
}

namespace staging_detail {

template <class T>
bool aligned(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) % sizeof(T) == 0;
}

template <class... Ext>
std::size_t count(Ext... ext) {
  return (std::size_t{1} * ... * static_cast<std::size_t>(ext));
}

template <class Store, class T, class... Ext>
const T* copy_into_slot(Store& pool, const char* slot_key, const T* data, Ext... ext) {
  const std::size_t n = count(ext...);
  T* p = pool.template get<T>(slot_key, n);
  if (n != 0) std::memcpy(static_cast<void*>(p), static_cast<const void*>(data), n * sizeof(T));
  return p;
}

}  // namespace staging_detail

template <class Store, class T, class... Ext>
StagedView<const T, sizeof...(Ext)> stage_in(Store& pool, const char* slot_key, const T* data, Ext... ext) {
  if (staging_detail::aligned<T>(data)) return staged_view(data, ext...);
  return staged_view(staging_detail::copy_into_slot(pool, slot_key, data, ext...), ext...);
}

template <class Store, class T, class... Ext>
StagedView<const T, sizeof...(Ext)> stage_copy(Store& pool, const char* slot_key, const T* data, Ext... ext) {
  return staged_view(staging_detail::copy_into_slot(pool, slot_key, data, ext...), ext...);
}

template <class Store, class T, class... Ext>
StagedOut<T, sizeof...(Ext)> stage_out(Store& pool, const char* slot_key, T* data, Ext... ext) {
  StagedOut<T, sizeof...(Ext)> out;
  if (staging_detail::aligned<T>(data)) {
    out.view = staged_view(data, ext...);
  } else {
    out.view = staged_view(pool.template get<T>(slot_key, staging_detail::count(ext...)), ext...);
    out.copy_back = staged_view(data, ext...);
  }
  return out;
}

// An array read and written in place: as stage_out, and a slot starts as a copy of the array.
template <class Store, class T, class... Ext>
StagedOut<T, sizeof...(Ext)> stage_inout(Store& pool, const char* slot_key, T* data, Ext... ext) {
  StagedOut<T, sizeof...(Ext)> out = stage_out(pool, slot_key, data, ext...);
  if (out.copy_back.data != nullptr && out.view.data != nullptr)
    std::memcpy(static_cast<void*>(out.view.data), static_cast<const void*>(data), out.view.size() * sizeof(T));
  return out;
}

// The launcher's obligation after the last kernel that writes `out.view`.
template <class T, int R>
void copy_back(const StagedOut<T, R>& out) {
  if (out.copy_back.data == nullptr || out.copy_back.data == out.view.data) return;
  if (out.view.data == nullptr) return;
  std::memcpy(static_cast<void*>(out.copy_back.data), static_cast<const void*>(out.view.data),
              out.view.size() * sizeof(T));
}

}  // namespace dzz
