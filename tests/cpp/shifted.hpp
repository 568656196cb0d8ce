#pragma once
// Buffers for the tests of launchers that write outputs not aligned to their element size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// A buffer of n elements of T that starts `offset` bytes past an aligned address.
template <class T>
struct Shifted {
  std::vector<unsigned char> bytes;
  T* p;
  Shifted(std::size_t n, std::size_t offset) : bytes(n * sizeof(T) + 16 + offset) {
    auto base = reinterpret_cast<std::uintptr_t>(bytes.data());
    p = reinterpret_cast<T*>((base + 15) / 16 * 16 + offset);
  }
};

template <class T>
bool same_bytes(const T* a, const T* b, std::size_t n) {
  return std::memcmp(a, b, n * sizeof(T)) == 0;
}
