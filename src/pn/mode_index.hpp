#pragma once
// What the mode-indexed PN kernels share on the host: the length of the (K,) int32 index arrays,
// reading one element by element with the binding layer's own IndexErrors, and the range of a
// PN slot.
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "module/array_arg.hpp"
#include "pn/detail/pn4_series.hpp"

namespace dzz::pn {

// Element k of a one-dimensional index array, read as the binding layer's bounds-checked
// accessor reads it: an array of another rank, or k past its length, is an IndexError
// (std::out_of_range) in the accessor's words.  The buffer is read through memcpy, so a
// misaligned index array is read safely.
inline int index_value(const ArrayArg<int>& a, std::int64_t k) {
  if (a.ndim() != 1) throw std::out_of_range("index dimension mismatch: 1 (ndim = " + std::to_string(a.ndim()) + ")");
  if (k >= a.shape[0])
    throw std::out_of_range("index " + std::to_string(k) + " is out of bounds for axis 0 with size " +
                            std::to_string(a.shape[0]));
  return value_at(a, k);
}

// The mode arrays that follow the first each hold K entries: the first one of another length is
// refused, and an array without an axis is an IndexError, as extent() reads it.
inline void require_mode_arrays(std::initializer_list<const ArrayArg<int>*> arrays, std::int64_t K) {
  for (const ArrayArg<int>* a : arrays)
    if (extent(*a, 0) != K) throw std::invalid_argument("mode index arrays must be (K,)");
}

// A PN slot names one of the eight mode weights (the test is unsigned, so negatives fail too).
inline bool pn_slot_in_range(int j) { return static_cast<unsigned>(j) < static_cast<unsigned>(mode_weight_count); }

}  // namespace dzz::pn
