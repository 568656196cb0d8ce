#pragma once
// NumPy's pairwise summation, without recursion or allocation.
//
// pairwise(v[0..n)):
//   n < 8:        ((0.0 + v[0]) + v[1]) + ...                    (one by one, from +0.0)
//   8 <= n <= 128: r[k] = v[k]; r[k] += v[i + k] for each further full block of eight;
//                 s = ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7)); then the last n % 8
//                 values one by one
//   n > 128:      m = n / 2 rounded down to a multiple of 8;
//                 pairwise(v[0..m)) + pairwise(v[m..n)), left half first
// The loop below performs exactly these additions: it walks down the left halves, pushing each
// pending right half, sums a leaf, then climbs, adding each stored left sum to the sum of its
// right half.  Right parts never exceed n / 2 + 8, so a count below 2**31 splits fewer than 27
// times and the 32-entry stack cannot overflow.
//
// V is double or Lanes<N>: lanes are summed side by side with the same additions each, so a
// lane's bits equal those of its own scalar sum.  term(i) yields v[i]; it is called once per i.
#include <Kokkos_Core.hpp>

namespace dzz::gpr {

template <int N>
struct Lanes {
  double v[N] = {};
  KOKKOS_INLINE_FUNCTION double operator[](int k) const { return v[k]; }
};

template <int N>
KOKKOS_INLINE_FUNCTION Lanes<N> operator+(const Lanes<N>& a, const Lanes<N>& b) {
  Lanes<N> r;
  for (int k = 0; k < N; ++k) r.v[k] = a.v[k] + b.v[k];
  return r;
}

inline constexpr int pairwise_block = 128;
inline constexpr int pairwise_stack = 32;

// One leaf: n <= 128 values starting at `first`.
template <class V, class Term>
KOKKOS_INLINE_FUNCTION V pairwise_leaf(int first, int n, const Term& term) {
  if (n < 8) {
    V s{};
    for (int i = 0; i < n; ++i) s = s + term(first + i);
    return s;
  }
  V r[8];
  for (int k = 0; k < 8; ++k) r[k] = term(first + k);
  const int blocks_end = n - n % 8;
  int i = 8;
  for (; i < blocks_end; i += 8)
    for (int k = 0; k < 8; ++k) r[k] = r[k] + term(first + i + k);
  V s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
  for (; i < n; ++i) s = s + term(first + i);
  return s;
}

template <class V, class Term>
KOKKOS_INLINE_FUNCTION V pairwise_sum(int n, const Term& term) {
  // Pending right halves (first, count) and, once their left half is done, its sum.
  int right_first[pairwise_stack], right_count[pairwise_stack];
  V left_sum[pairwise_stack];
  unsigned has_left = 0;  // bit d: entry d holds its left sum, the right half is under way
  int depth = 0;
  int first = 0, count = n;
  for (;;) {
    while (count > pairwise_block) {
      const int m = (count / 2) - (count / 2) % 8;
      right_first[depth] = first + m;
      right_count[depth] = count - m;
      has_left &= ~(1u << depth);
      ++depth;
      count = m;
    }
    V s = pairwise_leaf<V>(first, count, term);
    for (;;) {
      if (depth == 0) return s;
      const int d = depth - 1;
      if (!(has_left & (1u << d))) {
        left_sum[d] = s;
        has_left |= 1u << d;
        first = right_first[d];
        count = right_count[d];
        break;
      }
      s = left_sum[d] + s;
      --depth;
    }
  }
}

}  // namespace dzz::gpr
