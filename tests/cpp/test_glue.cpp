// Glue internals Python cannot reach: launchers writing misaligned outputs (NumPy's fresh results
// are always aligned).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <vector>

#include "glue/fmin_starts.hpp"
#include "glue/scatter.hpp"
#include "glue/span_pack.hpp"
#include "module/exec_space.hpp"
#include "shifted.hpp"

namespace {

// Quiet NaN fills every cell of the aligned scatter output before the call, so a cell the scatter
// leaves alone is still set to a known pattern.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Each test below runs once per twin type, and the twin supplies both `space_type` and the
// `space()` instance that the glue launchers take.
template <class Twin>
class MisalignedOutputs : public ::testing::Test {};
using Twins = ::testing::Types<dzz::ParallelTwin, dzz::SerialTwin>;
TYPED_TEST_SUITE(MisalignedOutputs, Twins);

// Runs the same sequence (bounds, gather, tail, copy_back) twice, first into outputs at offset 0
// and then at offset 4, and requires every output of the second run to hold the first run's bytes.
TYPED_TEST(MisalignedOutputs, SpanPackCopiesSlotsBack) {
  using Space = typename TypeParam::space_type;
  const std::int64_t B = 9, N = 50;
  std::vector<double> t(B * N), tau0(B);
  for (std::int64_t b = 0; b < B; ++b) {
    tau0[b] = 0.3 * b;
    // Each row rises strictly by 0.1 per sample, and the rows are offset by 0.01 per row; for
    // example, row 2, sample 3 is 0.32.
    for (std::int64_t n = 0; n < N; ++n) t[b * N + n] = 0.1 * n + 0.01 * b;
  }
  const dzz::glue::SpanPackBounds bounds{.mr_lo = 2.0, .mr_hi = 3.5, .b0 = 3.0, .tol = 0.0};
  // Appends the raw bytes of each output to `out` in a fixed order, so the two runs compare buffer
  // by buffer; it returns J - i0, the per-row tail length.
  auto run = [&](std::size_t offset, std::vector<std::vector<unsigned char>>& out) {
    dzz::glue::SpanPack<Space> pack(TypeParam::space(), dzz::thread_workspace_pool(), {.B = B, .N = N}, t.data(),
                                    tau0.data(), bounds);
    Shifted<int> n0(B, offset / 2), n1(B, offset / 2);
    // J from `bounds` sizes `pk` and `ev` as B*J; `gather` then returns i0, and the tail holds
    // only the last J - i0 columns of each row.
    const auto J = pack.bounds(n0.p, n1.p);
    Shifted<double> pk(B * J, offset), ev(B * J, offset);
    const auto i0 = pack.gather(pk.p, ev.p);
    Shifted<double> tl(B * (J - i0), offset);
    pack.tail(tl.p);
    pack.copy_back();
    auto keep = [&](const void* p, std::size_t n) {
      out.emplace_back(static_cast<const unsigned char*>(p), static_cast<const unsigned char*>(p) + n);
    };
    // Byte counts are 4 per int and 8 per double; the tail, for instance, keeps B*(J-i0)*8 bytes.
    keep(n0.p, B * 4);
    keep(n1.p, B * 4);
    keep(pk.p, B * J * 8);
    keep(ev.p, B * J * 8);
    keep(tl.p, B * (J - i0) * 8);
    return J - i0;
  };
  std::vector<std::vector<unsigned char>> aligned, shifted;
  // A positive tail length rules out a pass where both runs wrote empty tails that match
  // trivially.
  EXPECT_GT(run(0, aligned), 0);
  run(4, shifted);
  EXPECT_EQ(aligned, shifted);
}

TYPED_TEST(MisalignedOutputs, ScatterCopiesTheSlotBack) {
  using C = std::complex<double>;
  // `rows` holds B*L*J = 24 packed values, and the output holds B*L*N = 42 grid cells.
  const dzz::glue::ScatterShape s{.B = 3, .L = 2, .J = 4, .N = 7};
  std::vector<C> rows(3 * 2 * 4);
  // Value i is (1+i, -0.5i), so every packed position is distinct; packed index 8 is (9, -4).
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = C(1.0 + i, -0.5 * i);
  const std::vector<int> n0{0, 2, 5}, n1{4, 3, 9};
  std::vector<C> aligned(3 * 2 * 7, C(nan, nan));
  dzz::glue::scatter_rows(TypeParam::space(), dzz::thread_workspace_pool(), s, rows.data(), n0.data(), n1.data(),
                          aligned.data());
  Shifted<C> shifted(aligned.size(), 8);  // complex128 on an 8-byte boundary
  dzz::glue::scatter_rows(TypeParam::space(), dzz::thread_workspace_pool(), s, rows.data(), n0.data(), n1.data(),
                          shifted.p);
  EXPECT_TRUE(same_bytes(aligned.data(), shifted.p, aligned.size()));
  // Row 1, channel 0 starts at (1*2+0)*7 = 14 in the grid, so grid 2 is index 16; its packed 0 is
  // rows[(1*2+0)*4] = rows[8] = (9, -4), placed there because n0[1] is 2.
  EXPECT_EQ(aligned[2 * 7 + 2], C(9.0, -4.0));  // row 1, channel 0, grid 2 = packed 0
}

TYPED_TEST(MisalignedOutputs, FminStartsCopiesSlotsBack) {
  const std::int64_t B = 4, E = 2, O = 3, S = 5;
  std::vector<double> c_tau(B * E * O), c_x(B * E * O), V(S * O), f_min(B);
  for (std::size_t i = 0; i < c_tau.size(); ++i) {
    // Over 24 entries, c_tau runs from -3.0 to 8.5 in steps of 0.5.
    c_tau[i] = 0.5 * i - 3.0;
    c_x[i] = 0.01 * (i % 5) + 0.02;
  }
  for (std::size_t i = 0; i < V.size(); ++i) V[i] = 1.0 / (1.0 + i);
  for (std::int64_t b = 0; b < B; ++b) f_min[b] = 0.001 * (b + 1);
  // Holds one entry per row of V, matching the shape {S} given to `k` below.
  const std::vector<int> kidx{0, 0, 1, 1, 1};
  // Stores only `v.data()`, so each source vector must outlive `args`.
  const auto make = [](const std::vector<double>& v, std::vector<std::int64_t> shape) {
    return dzz::ArrayArg<double>{.data = v.data(), .shape = std::move(shape)};
  };
  const dzz::ArrayArg<int> k{.data = kidx.data(), .shape = {S}};
  const dzz::glue::FminArgs args{.C_tau = make(c_tau, {B, E, O}),
                                 .C_x = make(c_x, {B, E, O}),
                                 .kidx = k,
                                 .V = make(V, {S, O}),
                                 .f_min_geo = make(f_min, {B})};
  // The plan is made once and shared by both launches, so only the placement of the outputs
  // differs between them.
  const auto shape = dzz::glue::plan_fmin_starts(args);
  std::vector<double> st(B), f0(B);
  std::vector<unsigned char> flag(B), flag2(B);
  dzz::glue::fmin_starts(TypeParam::space(), dzz::thread_workspace_pool(), shape, args, st.data(), f0.data(),
                         flag.data());
  // `flag` and `flag2` stay aligned in both calls, and only `st` and `f0` move to offset 4.
  Shifted<double> st2(B, 4), f02(B, 4);
  dzz::glue::fmin_starts(TypeParam::space(), dzz::thread_workspace_pool(), shape, args, st2.p, f02.p, flag2.data());
  EXPECT_TRUE(same_bytes(st.data(), st2.p, B));
  EXPECT_TRUE(same_bytes(f0.data(), f02.p, B));
  EXPECT_EQ(flag, flag2);
}

}  // namespace
