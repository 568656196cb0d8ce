// Harmonic kernel internals Python cannot reach: the term table against its reference rows,
// sincos against separate sin and cos (the Python oracle uses the latter), and launchers
// writing outputs that are not aligned to their element size (NumPy's results always are).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>
#include <vector>

#include "module/exec_space.hpp"
#include "shifted.hpp"
#include "swsph/detail/mr_segment.hpp"
#include "swsph/detail/swsh_terms.hpp"
#include "swsph/mr_blend.hpp"
#include "swsph/mr_segment_grad.hpp"
#include "swsph/swsh_weights.hpp"
#include "swsph/swsph_extras.hpp"

namespace {

// Compares the stored bytes rather than using ==, so -0.0 and 0.0 count as different and a NaN can
// match itself; the tests below need bit-for-bit agreement.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

using Term = std::tuple<double, int, int>;

// Builds a one-mode table and flattens it into (coef, cos power, sin power) triples in table
// order, so a whole row can be checked with one EXPECT_EQ; the coefficients are compared with
// exact ==.
std::vector<Term> terms_of(int l, int m) {
  const auto table = dzz::swsph::build_swsh_term_table(&l, &m, 1);
  std::vector<Term> out;
  for (std::size_t t = 0; t < table.coef.size(); ++t)
    out.emplace_back(table.coef[t], table.cos_power[t], table.sin_power[t]);
  return out;
}

// Each row's powers add to 2l, and its term count is l + 1 - max(2, |m|): (4, 1) gives 5 - 2 = 3
// terms, while (8, 8) and (2, 0) give one each.
TEST(SwshTermTable, ReferenceRows) {
  EXPECT_EQ(terms_of(2, 2), (std::vector<Term>{{0.6307831305050401, 4, 0}}));
  EXPECT_EQ(terms_of(2, 1), (std::vector<Term>{{1.2615662610100802, 3, 1}}));
  EXPECT_EQ(terms_of(2, 0), (std::vector<Term>{{1.5450968080927585, 2, 2}}));
  EXPECT_EQ(terms_of(2, -1), (std::vector<Term>{{1.2615662610100802, 1, 3}}));
  EXPECT_EQ(terms_of(2, -2), (std::vector<Term>{{0.6307831305050401, 0, 4}}));
  EXPECT_EQ(terms_of(3, -3), (std::vector<Term>{{1.828183197857863, 1, 5}}));
  EXPECT_EQ(terms_of(4, 1),
            (std::vector<Term>{{11.968268412042981, 3, 5}, {-17.952402618064472, 5, 3}, {3.5904805236128947, 7, 1}}));
  EXPECT_EQ(terms_of(8, 8), (std::vector<Term>{{104.08342166925111, 10, 6}}));
}

// Modes l = 2..8 with m = -l..l make 5 + 7 + ... + 17 = 77 modes packed into one table, so a later
// mode's terms sit after all earlier ones.
TEST(SwshTermTable, LayoutOfAllModes) {
  std::vector<int> ells, emms;
  for (int l = 2; l <= 8; ++l)
    for (int m = -l; m <= l; ++m) {
      ells.push_back(l);
      emms.push_back(m);
    }
  const auto table = dzz::swsph::build_swsh_term_table(ells.data(), emms.data(), static_cast<int>(ells.size()));
  // offset has one more entry than there are modes, so mode k's terms span offset[k] up to
  // offset[k + 1].
  ASSERT_EQ(table.offset.size(), ells.size() + 1);
  EXPECT_EQ(table.offset.front(), 0);
  EXPECT_EQ(table.emm, emms);
  for (std::size_t k = 0; k < ells.size(); ++k) {
    const int l = ells[k], m = emms[k];
    // For example, l = 3, m = -3 gives 3 + 1 - 3 = 1 term and l = 8, m = 0 gives 9 - 2 = 7.
    EXPECT_EQ(table.offset[k + 1] - table.offset[k], l + 1 - std::max(2, std::abs(m)));
    for (int t = table.offset[k]; t < table.offset[k + 1]; ++t) {
      const int p = table.cos_power[t], q = table.sin_power[t];
      // Checked on (2, 1) from the reference rows: p = 3, q = 1, so p + q = 4, p >= |1 + 2|, q >=
      // |1 - 2|, and both p and m are odd.
      EXPECT_EQ(p + q, 2 * l);
      EXPECT_GE(p, std::abs(m + 2));
      EXPECT_GE(q, std::abs(m - 2));
      EXPECT_EQ(p % 2 != 0, m % 2 != 0);
    }
  }
}

// With no modes and null arrays the table still holds the single offset 0, so the offsets keep
// their one-more-than-modes size when there are no modes.
TEST(SwshTermTable, NoTermsForNoModes) {
  const auto table = dzz::swsph::build_swsh_term_table(nullptr, nullptr, 0);
  EXPECT_TRUE(table.coef.empty());
  EXPECT_EQ(table.offset, std::vector<std::int32_t>{0});
}

// The oracle evaluates e^{i m phi} with math.sin and math.cos: sincos must give their bits.
TEST(Sincos, GivesTheBitsOfSinAndCos) {
  // A fixed xorshift64 seed makes the 200000 sampled inputs the same on every run; the seed must
  // be nonzero, since xorshift stays at zero forever.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // The hand-picked inputs cover signed zero, a subnormal-scale value, ±pi and large arguments
  // where range reduction decides the last bits.
  std::vector<double> xs{0.0, -0.0, 1e-300, 0.5, 1.0, 3.141592653589793, -3.141592653589793, 1e6, -7.5e8, 1e22};
  for (int i = 0; i < 200000; ++i) {
    const double u = static_cast<double>(next() >> 11) * 0x1p-53;  // [0, 1)
    // (u - 0.5) lies in [-0.5, 0.5), and the scale 2^k with k from -10 to 29 spreads the
    // magnitudes from near zero up to 2^28.
    xs.push_back((u - 0.5) * std::ldexp(1.0, static_cast<int>(next() % 40) - 10));
  }
  for (const double x : xs) {
    double s, c;
    ::sincos(x, &s, &c);
    // ASSERT stops at the first mismatch and prints the input, instead of reporting many thousands
    // of failures.
    ASSERT_TRUE(same_bits(s, std::sin(x))) << x;
    ASSERT_TRUE(same_bits(c, std::cos(x))) << x;
  }
}

// The segment's element search at the largest element count it takes (2**31 - 2): there lo + hi + 1
// would overflow 32 bits, the midpoint lo + (hi - lo + 1) / 2 does not.
TEST(SegmentElementSearch, LargestElementCount) {
  // Breakpoint i has value i, so the breakpoints are 0, 1, ..., E and element k covers [k, k + 1).
  struct Identity {
    double operator[](std::int32_t i) const { return static_cast<double>(i); }
  };
  const std::int32_t E = std::numeric_limits<std::int32_t>::max() - 1;
  // E - 0.5 lies inside the last element; 1e300 lies past every breakpoint and is expected to land
  // there too.
  EXPECT_EQ(dzz::swsph::detail::element_of(Identity{}, E, E - 0.5), E - 1);
  EXPECT_EQ(dzz::swsph::detail::element_of(Identity{}, E, 1e300), E - 1);
  EXPECT_EQ(dzz::swsph::detail::element_of(Identity{}, E, 3.0), 3);  // on a breakpoint: the element to its right
  // Inputs below the first breakpoint, and NaN, are expected to give element 0.
  EXPECT_EQ(dzz::swsph::detail::element_of(Identity{}, E, -1.0), 0);
  EXPECT_EQ(dzz::swsph::detail::element_of(Identity{}, E, std::numeric_limits<double>::quiet_NaN()), 0);
}

// ---- launchers writing outputs off their element size ----

template <class Twin>
class MisalignedOutputs : public ::testing::Test {};
using Twins = ::testing::Types<dzz::ParallelTwin, dzz::SerialTwin>;
// Each typed test runs once per twin, and TypeParam::space() gives that twin's launch instance.
TYPED_TEST_SUITE(MisalignedOutputs, Twins);

// The same call writes once into an aligned vector and once into a buffer offset from alignment;
// the outputs must match byte for byte, and the nonzero check rules out two untouched buffers
// matching.
TYPED_TEST(MisalignedOutputs, SwshWeightsCopiesTheSlotBack) {
  using C = std::complex<double>;
  const std::vector<int> ells{2, 3, 4, 8}, emms{-2, 1, 0, 7};
  const std::vector<double> inclination{0.3, 1.9, -2.5}, azimuth{0.1, -1.0, 4.0};
  const auto table = dzz::swsph::build_swsh_term_table(ells.data(), emms.data(), 4);
  // Three angle pairs by four modes give the 12 complex outputs.
  const dzz::swsph::SwshShape shape{.B = 3, .K = 4};
  std::vector<C> aligned(12);
  dzz::swsph::swsh_weights(TypeParam::space(), dzz::thread_workspace_pool(), shape, table, inclination.data(),
                           azimuth.data(), aligned.data());
  Shifted<C> shifted(12, 8);  // complex128 on an 8-byte boundary
  dzz::swsph::swsh_weights(TypeParam::space(), dzz::thread_workspace_pool(), shape, table, inclination.data(),
                           azimuth.data(), shifted.p);
  EXPECT_EQ(std::memcmp(aligned.data(), shifted.p, 12 * sizeof(C)), 0);
  EXPECT_NE(aligned[5], C(0.0, 0.0));
}

TYPED_TEST(MisalignedOutputs, SwsphExtrasCopiesBothSlotsBack) {
  // rate holds B * P = 15 values and mats holds B * nblk * nl * 2 * nl = 80.
  const std::int64_t G = 4, P = 3, nblk = 2, nl = 2, B = 5;
  std::vector<double> grid{-0.5, 0.0, 0.4, 0.9}, wtab(P * G), ctab_re(nblk * nl * nl * G), ctab_im(ctab_re.size());
  std::vector<double> chi_f{-0.6, 0.1, 0.4, 0.85, 2.0}, M_f{1.0, 0.5, 2.0, 1.5, 3.0};
  for (std::size_t i = 0; i < wtab.size(); ++i) wtab[i] = 0.25 * i - 1.0;
  for (std::size_t i = 0; i < ctab_re.size(); ++i) {
    ctab_re[i] = std::sin(0.3 * i);
    ctab_im[i] = std::cos(0.7 * i);
  }
  const std::vector<int> is_mode{1, 0, 2}, kvalid{2, 1};
  // Wraps a vector's data pointer and shape without copying the elements, so each vector must
  // outlive args.
  const auto arg = [](const auto& v, std::vector<std::int64_t> shape) {
    dzz::ArrayArg<typename std::decay_t<decltype(v)>::value_type> a;
    a.data = v.data();
    a.shape = std::move(shape);
    return a;
  };
  const dzz::swsph::ExtrasArgs args{.chi_grid = arg(grid, {G}),
                                    .wtab = arg(wtab, {P, G}),
                                    .is_mode = arg(is_mode, {P}),
                                    .ctab_re = arg(ctab_re, {nblk, nl, nl, G}),
                                    .ctab_im = arg(ctab_im, {nblk, nl, nl, G}),
                                    .kvalid = arg(kvalid, {nblk}),
                                    .chi_f = arg(chi_f, {B}),
                                    .M_f = arg(M_f, {B})};
  // The launch shape comes from the argument shapes, and both calls below reuse it.
  const auto shape = dzz::swsph::plan_swsph_extras(args);
  const std::size_t n_rate = B * P, n_mats = B * nblk * nl * 2 * nl;
  std::vector<float> rate(n_rate), mats(n_mats);
  dzz::swsph::swsph_extras<float>(TypeParam::space(), dzz::thread_workspace_pool(), shape, args, 0.5, rate.data(),
                                  mats.data());
  // Float outputs offset by 2 bytes sit off their 4-byte alignment.
  Shifted<float> rate2(n_rate, 2), mats2(n_mats, 2);
  dzz::swsph::swsph_extras<float>(TypeParam::space(), dzz::thread_workspace_pool(), shape, args, 0.5, rate2.p, mats2.p);
  EXPECT_EQ(std::memcmp(rate.data(), rate2.p, n_rate * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(mats.data(), mats2.p, n_mats * sizeof(float)), 0);
}

TYPED_TEST(MisalignedOutputs, MrBlendCopiesTheSlotBack) {
  const dzz::swsph::BlendShape shape{.B = 2, .P = 3, .N = 5, .W = 1};
  std::vector<float> h_p(2 * 3 * 10), h_r(h_p.size());
  for (std::size_t i = 0; i < h_p.size(); ++i) {
    h_p[i] = 0.5f * i - 3.0f;
    h_r[i] = 1.0f / (1.0f + i);
  }
  // With w[1] = 0.25, the check on aligned[2] expects 0.75 * h_p[2] + 0.25 * h_r[2], computed bit
  // for bit.
  const std::vector<double> w{0.0, 0.25, 0.5, 1.0, -0.5};
  std::vector<double> aligned(h_p.size());
  dzz::swsph::mr_blend(TypeParam::space(), dzz::thread_workspace_pool(), shape, h_p.data(), h_r.data(), w.data(),
                       aligned.data());
  // Doubles offset by 4 bytes sit off their 8-byte alignment.
  Shifted<double> shifted(h_p.size(), 4);
  dzz::swsph::mr_blend(TypeParam::space(), dzz::thread_workspace_pool(), shape, h_p.data(), h_r.data(), w.data(),
                       shifted.p);
  EXPECT_EQ(std::memcmp(aligned.data(), shifted.p, aligned.size() * sizeof(double)), 0);
  EXPECT_TRUE(same_bits(aligned[2], 0.75 * h_p[2] + 0.25 * h_r[2]));  // row 0, piece 0, sample 1
}

TYPED_TEST(MisalignedOutputs, MrSegmentGradCopiesTheSlotsBack) {
  using C = std::complex<double>;
  // breaks {0, 1, 2} give E = 2 elements; t holds B * N = 14 times, including points outside [0,
  // 2] and on breakpoints.
  const std::int64_t B = 2, P = 3, E = 2, O = 3, nblk = 2, nl = 2, N = 7;
  const auto fill = [](std::size_t n, double scale) {
    std::vector<C> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = C(std::sin(scale * (i + 1)), std::cos(scale * (i + 2)));
    return v;
  };
  const std::vector<double> breaks{0.0, 1.0, 2.0}, rate{0.1, -0.2, 0.3, 0.4, 0.5, -0.6}, drate(B * 3 * P, 0.25),
      dchi{1.0, -1.0, 0.5, 0.2, 0.3, 0.4}, t{-1.0, 0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 0.2, 0.4, 0.6, 0.8, 1.2, 1.4, 1.6};
  // mixing_blocks has shape (nblk, nl) = (2, 2).
  const std::vector<int> blocks{2, 0, 1, -1};
  // Each input gets its own scale, so no two inputs share values and a mix-up between them changes
  // the output.
  const auto rc = fill(B * P * E * O, 0.3), rg = fill(B * 3 * P * E * O, 0.7), pc = fill(B * P * E * O, 1.1),
             pg = fill(B * 3 * P * E * O, 1.3), mix = fill(B * nblk * nl * nl, 1.7), dmix = fill(mix.size(), 1.9);
  const auto arg = [](const auto& v, std::vector<std::int64_t> shape) {
    dzz::ArrayArg<typename std::decay_t<decltype(v)>::value_type> a;
    a.data = v.data();
    a.shape = std::move(shape);
    return a;
  };
  const dzz::swsph::SegmentArgs args{.ring_breaks = arg(breaks, {E + 1}),
                                     .ring_coefficients = arg(rc, {B, P, E, O}),
                                     .ring_coefficient_gradients = arg(rg, {B, 3, P, E, O}),
                                     .plunge_breaks = arg(breaks, {E + 1}),
                                     .plunge_coefficients = arg(pc, {B, P, E, O}),
                                     .plunge_coefficient_gradients = arg(pg, {B, 3, P, E, O}),
                                     .rewind_rate = arg(rate, {B, P}),
                                     .rewind_rate_gradient = arg(drate, {B, 3, P}),
                                     .mixing_blocks = arg(blocks, {nblk, nl}),
                                     .mixing_matrices = arg(mix, {B, nblk, nl, nl}),
                                     .mixing_matrix_chi_slopes = arg(dmix, {B, nblk, nl, nl}),
                                     .remnant_spin_gradient = arg(dchi, {B, 3}),
                                     .t = arg(t, {B, N})};
  const auto shape = dzz::swsph::plan_mr_segment_grad(args);
  // dh holds three times as many values as h, matching the leading 3 in the gradient input shapes.
  const std::size_t n_h = B * P * N, n_dh = 3 * n_h;
  std::vector<C> h(n_h), dh(n_dh), dhdt(n_h);
  dzz::swsph::mr_segment_grad(TypeParam::space(), dzz::thread_workspace_pool(), shape, args, 0.25, 1.75, true, h.data(),
                              dh.data(), dhdt.data());
  // Complex doubles offset by 8 bytes sit off their 16-byte size.
  Shifted<C> h2(n_h, 8), dh2(n_dh, 8), dhdt2(n_h, 8);
  dzz::swsph::mr_segment_grad(TypeParam::space(), dzz::thread_workspace_pool(), shape, args, 0.25, 1.75, true, h2.p,
                              dh2.p, dhdt2.p);
  EXPECT_EQ(std::memcmp(h.data(), h2.p, n_h * sizeof(C)), 0);
  EXPECT_EQ(std::memcmp(dh.data(), dh2.p, n_dh * sizeof(C)), 0);
  EXPECT_EQ(std::memcmp(dhdt.data(), dhdt2.p, n_h * sizeof(C)), 0);
  // Nonzero values in h and dhdt show the kernel wrote these outputs, so equal all-zero buffers
  // cannot pass the byte comparison.
  EXPECT_NE(h[4], C(0.0, 0.0));
  EXPECT_NE(dhdt[4], C(0.0, 0.0));
}

}  // namespace
