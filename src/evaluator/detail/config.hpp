#pragma once
// What the evaluator's kernels read: plain pointers into the evaluator's pool slots.
// Complex tensors are addressed as interleaved (real, imaginary) pairs of T.
#include <cmath>
#include <cstddef>
#include <type_traits>

namespace dzz::evaluator {

// Parameter directions a gradient upload may carry.
inline constexpr int max_D = 8;

template <class T>
struct EvalConfig {
  static_assert(std::is_floating_point_v<T>, "the evaluator's element type is double or float");
  const T* breaks = nullptr;    // E + 1
  const int* emm = nullptr;     // P
  const T* coefs = nullptr;     // (B, P, E, O) complex
  const T* gcoefs = nullptr;    // (B, D*P, E, O) complex, direction-major
  const T* rates = nullptr;     // (B, P)
  const T* mix = nullptr;       // (B, nblk, nl, nl) complex
  const int* blocks = nullptr;  // (nblk, nl)
  T phase_sign = 0;
  int E = 0, P = 0, B = 0, O = 0, D = 0, nblk = 0, nl = 0;
  bool rates_present = false;
};

// Complex element `index` of an interleaved array; indices are 32-bit, pair offsets are not.
template <class T>
inline T* pair_at(T* base, int index) {
  return base + 2 * static_cast<std::ptrdiff_t>(index);
}

inline void sin_cos(double a, double& c, double& s) { ::sincos(a, &s, &c); }
inline void sin_cos(float a, float& c, float& s) { ::sincosf(a, &s, &c); }

}  // namespace dzz::evaluator
