#pragma once
// Array arguments as kernels and launchers see them, and the size rules they are checked
// against.  No pybind11 here: launchers and C++ tests include this header.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace dzz {

// A C-contiguous array argument: data and shape.
template <class T>
struct ArrayArg {
  const T* data = nullptr;
  std::vector<std::int64_t> shape;
  int ndim() const { return static_cast<int>(shape.size()); }
  std::int64_t count() const {
    std::int64_t n = 1;
    for (auto s : shape) n *= s;
    return n;
  }
};

// Extent `axis` of an argument.  An axis it lacks is an IndexError (std::out_of_range), in
// the binding layer's own words, so launchers can read extents in their documented order.
template <class T>
std::int64_t extent(const ArrayArg<T>& a, int axis) {
  if (axis >= a.ndim())
    throw std::out_of_range("invalid axis: " + std::to_string(axis) + " (ndim = " + std::to_string(a.ndim()) + ")");
  return a.shape[static_cast<std::size_t>(axis)];
}

// Shape checks that compare leading extents only pass an array with a further axis: one of
// length zero holds fewer elements than it is read as, a longer one would be read as the leading
// part of its buffer.  Either is refused with the argument's message.
template <class T>
void require_count(const ArrayArg<T>& a, std::int64_t need, const char* message) {
  if (a.count() != need) throw std::invalid_argument(message);
}

// Element i of an array argument.  A converted NumPy array keeps its own buffer, which need not
// be aligned to its element size, so host code reads elements through memcpy, never via a T*.
template <class T>
T value_at(const ArrayArg<T>& a, std::int64_t i) {
  T v;
  std::memcpy(static_cast<void*>(&v), reinterpret_cast<const unsigned char*>(a.data) + i * std::int64_t{sizeof(T)},
              sizeof(T));
  return v;
}

// All elements of an array argument, copied in row-major order (read as value_at does).
template <class T>
std::vector<T> copy_values(const ArrayArg<T>& a) {
  std::vector<T> v(static_cast<std::size_t>(a.count()));
  if (!v.empty()) std::memcpy(static_cast<void*>(v.data()), static_cast<const void*>(a.data), v.size() * sizeof(T));
  return v;
}

// a * b * ... multiplied in the order given, or -1 when a step leaves the 64-bit range: for
// non-negative factors, -1 says exactly that the product does not fit in 63 bits.
inline std::int64_t checked_product(std::initializer_list<std::int64_t> factors) {
  std::int64_t n = 1;
  for (const std::int64_t f : factors)
    if (__builtin_mul_overflow(n, f, &n)) return -1;
  return n;
}

// A buffer's byte count (its extents and its element size, as factors) must fit in 63 bits to be
// addressed; refused with std::length_error(message) otherwise.
inline void require_product_fits(std::initializer_list<std::int64_t> factors, const std::string& message) {
  if (checked_product(factors) < 0) throw std::length_error(message);
}

// Kernels index with signed 32-bit integers.
inline constexpr std::int64_t index_limit = std::int64_t{1} << 31;

// The total element count of an array (or a result) that kernels index with int.
inline void require_indexable(std::int64_t n, const char* what) {
  if (n >= index_limit) throw std::invalid_argument(std::string(what) + " must hold fewer than 2**31 elements");
}

// Every extent that kernels index with int.  A zero-size array passes the total-count check
// with any single extent, so each extent is checked on its own too.
inline void require_extents(const std::vector<std::int64_t>& shape, const char* what) {
  for (auto s : shape)
    if (s >= index_limit) throw std::invalid_argument(std::string(what) + " has an extent of 2**31 or more");
}

// Both rules at once: each extent and the element count.
template <class T>
void require_indexable(const ArrayArg<T>& a, const char* what) {
  require_extents(a.shape, what);
  require_indexable(a.count(), what);
}

// Exactly this shape: as many axes, each of this extent.  An array with an axis more is never
// read as the leading part of its buffer.
template <class T>
bool has_shape(const ArrayArg<T>& a, std::initializer_list<std::int64_t> want) {
  return a.shape.size() == want.size() && std::equal(want.begin(), want.end(), a.shape.begin());
}

template <class T>
void require_shape(const ArrayArg<T>& a, std::initializer_list<std::int64_t> want, const char* message) {
  if (!has_shape(a, want)) throw std::invalid_argument(message);
}

// The shape rule of an argument whose own documented checks look at leading extents or counts
// only, checked after them: exactly the axes its kernel reads, or those and one trailing axis of
// length 1 (the same data, so callers that pass a column keep working).  Any other shape would be
// read as the leading part of its buffer, so it is refused, naming the argument.  Arguments whose
// documented checks already fix the whole shape use require_shape.
inline bool has_axes(const std::vector<std::int64_t>& shape, std::initializer_list<std::int64_t> want) {
  const std::size_t n = want.size();
  if (shape.size() != n && !(shape.size() == n + 1 && shape[n] == 1)) return false;
  return std::equal(want.begin(), want.end(), shape.begin());
}

inline std::string shape_text(const std::int64_t* dims, std::size_t n) {
  std::string s = "(";
  for (std::size_t i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
  return s + (n == 1 ? ",)" : ")");
}

inline void require_axes(const std::vector<std::int64_t>& shape, std::initializer_list<std::int64_t> want,
                         const char* name) {
  if (has_axes(shape, want)) return;
  throw std::invalid_argument(std::string(name) + " must have shape " + shape_text(want.begin(), want.size()) +
                              ", got " + shape_text(shape.data(), shape.size()));
}

template <class T>
void require_axes(const ArrayArg<T>& a, std::initializer_list<std::int64_t> want, const char* name) {
  require_axes(a.shape, want, name);
}

}  // namespace dzz
