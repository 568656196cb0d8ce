// Workspace pools, the registry and the staging adapters.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "module/exec_space.hpp"
#include "module/staging.hpp"
#include "module/workspace.hpp"

namespace {

using dzz::workspace_high_water_bytes;
using dzz::workspace_retained_bytes;
using dzz::WorkspacePool;

TEST(WorkspacePool, NewSlotOfZeroElementsAllocatesNothing) {
  WorkspacePool pool;
  // The retained counter is shared by all pools in the process, so the tests check changes from a
  // snapshot rather than absolute values.
  const auto before = workspace_retained_bytes.load();
  EXPECT_EQ(pool.get<double>("zero", 0), nullptr);
  EXPECT_EQ(pool.grows(), 0u);
  EXPECT_EQ(workspace_retained_bytes.load(), before);
}

TEST(WorkspacePool, GrowsExactlyAndReusesLargerBuffers) {
  WorkspacePool pool;
  const auto before = workspace_retained_bytes.load();
  double* p4 = pool.get<double>("slot", 4);
  ASSERT_NE(p4, nullptr);
  EXPECT_EQ(pool.grows(), 1u);
  // 4 doubles are 32 bytes; growing to 10 doubles leaves retained at before + 80 rather than +
  // 112, so the 32-byte buffer is no longer counted.
  EXPECT_EQ(workspace_retained_bytes.load(), before + 32);

  double* p10 = pool.get<double>("slot", 10);
  EXPECT_EQ(pool.grows(), 2u);
  EXPECT_EQ(workspace_retained_bytes.load(), before + 80);
  // GE rather than EQ, because the high-water mark may already stand higher from earlier pools.
  EXPECT_GE(workspace_high_water_bytes.load(), before + 80);

  // Smaller requests, and other element types under the same name, reuse the buffer.
  EXPECT_EQ(pool.get<double>("slot", 3), p10);
  // 6 floats (24 bytes) and 5 complex<double> (80 bytes) both fit in the 80-byte buffer, so the
  // slot is reused whatever the element type.
  EXPECT_EQ(static_cast<void*>(pool.get<float>("slot", 6)), static_cast<void*>(p10));
  EXPECT_EQ(static_cast<void*>(pool.get<std::complex<double>>("slot", 5)), static_cast<void*>(p10));
  EXPECT_EQ(pool.grows(), 2u);
  // `bytes()` reports the buffer's 80 bytes, not the size of the latest smaller request.
  EXPECT_EQ(pool.bytes(), 80u);
}

TEST(WorkspacePool, ReleaseEmptiesButKeepsGrowsAndHighWater) {
  WorkspacePool pool;
  pool.get<std::complex<double>>("a", 8);
  pool.get<float>("b", 3);
  const auto retained = workspace_retained_bytes.load();
  const auto high = workspace_high_water_bytes.load();
  WorkspacePool::release(&pool);
  EXPECT_EQ(pool.bytes(), 0u);
  // Release subtracts 8 complex<double> (128 bytes) plus 3 floats (12 bytes).
  EXPECT_EQ(workspace_retained_bytes.load(), retained - 128 - 12);
  EXPECT_EQ(workspace_high_water_bytes.load(), high);
  EXPECT_EQ(pool.grows(), 2u);
  pool.get<float>("b", 1);
  // The grow count survives release, and even a 1-float request grows again, because the slot was
  // emptied.
  EXPECT_EQ(pool.grows(), 3u);
}

TEST(WorkspacePool, DestructionUnregistersAndUnretains) {
  auto& reg = dzz::workspace_registry();
  const auto listed = reg.pools.size();
  const auto before = workspace_retained_bytes.load();
  {
    WorkspacePool pool;
    // Destruction must remove this registration and give back the 800 bytes of 100 doubles.
    pool.register_self();
    EXPECT_EQ(reg.pools.size(), listed + 1);
    pool.get<double>("x", 100);
    EXPECT_EQ(workspace_retained_bytes.load(), before + 800);
  }
  EXPECT_EQ(reg.pools.size(), listed);
  EXPECT_EQ(workspace_retained_bytes.load(), before);
}

TEST(WorkspacePool, AllocationFailureNamesTheSlotAndLeavesItEmpty) {
  WorkspacePool pool;
  pool.get<double>("huge", 2);
  const auto grows = pool.grows();
  try {
    // 2^60 doubles need 2^63 bytes; the error must name "ws:huge", the slot ends empty (its
    // earlier 16 bytes included), and the failed growth is not counted in `grows`.
    pool.get<double>("huge", std::uint64_t{1} << 60);
    FAIL() << "expected an allocation failure";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("ws:huge"), std::string::npos) << e.what();
  }
  EXPECT_EQ(pool.bytes(), 0u);
  EXPECT_EQ(pool.grows(), grows);
  // Element counts whose byte size overflows are refused the same way.
  EXPECT_THROW(pool.get<std::complex<double>>("huge", ~std::uint64_t{0} / 2), std::runtime_error);
}

TEST(WorkspaceRegistry, ReleaseReachesPoolsOfEndedThreads) {
  // The pool of a thread that has already ended stays reachable, so `release_all_workspaces`
  // brings the process-wide retained count to zero.
  std::thread([] { dzz::thread_workspace_pool().get<double>("ended", 64); }).join();
  dzz::release_all_workspaces();
  EXPECT_EQ(workspace_retained_bytes.load(), 0u);
}

TEST(WorkspaceRegistry, ThreadPoolIsMadeOnceAndRegistered) {
  WorkspacePool& a = dzz::thread_workspace_pool();
  WorkspacePool& b = dzz::thread_workspace_pool();
  EXPECT_EQ(&a, &b);
  auto& pools = dzz::workspace_registry().pools;
  // The registry lists pools as `void*`, hence the cast before the search.
  EXPECT_NE(std::find(pools.begin(), pools.end(), static_cast<void*>(&a)), pools.end());
}

// ---- staging ----

template <class T>
std::vector<unsigned char> misaligned_copy(const std::vector<T>& v, std::size_t offset, T*& at) {
  // The 64 spare bytes cover the alignment pad (under alignof(max_align_t)) plus the offset.
  std::vector<unsigned char> raw(v.size() * sizeof(T) + 64);
  auto base = reinterpret_cast<std::uintptr_t>(raw.data());
  // The outer modulo makes pad 0 when the base is already aligned; with 16-byte alignment and base
  // % 16 == 5, pad is 11.
  std::size_t pad = (alignof(std::max_align_t) - base % alignof(std::max_align_t)) % alignof(std::max_align_t);
  // Starting from an aligned address, `offset` alone decides the misalignment, for example 3 bytes
  // for doubles.
  at = reinterpret_cast<T*>(raw.data() + pad + offset);
  std::memcpy(static_cast<void*>(at), v.data(), v.size() * sizeof(T));
  // Returning `raw` keeps the storage that `at` points into alive for the caller.
  return raw;
}

TEST(Staging, AlignedInputIsViewedInPlace) {
  WorkspacePool pool;
  std::vector<double> v(12, 1.5);
  // A 3x4 view of aligned data uses the caller's pointer with row stride 4 and grows no slot.
  auto view = dzz::stage_in(pool, "in", v.data(), 3, 4);
  EXPECT_EQ(view.data, v.data());
  EXPECT_EQ(view.stride, 4u);
  EXPECT_EQ(view.extents[0], 3u);
  EXPECT_EQ(pool.grows(), 0u);
}

TEST(Staging, MisalignedInputIsCopiedIntoItsLabelledSlot) {
  WorkspacePool pool;
  std::vector<double> v(6);
  for (int i = 0; i < 6; ++i) v[i] = i + 0.25;
  double* at = nullptr;
  auto raw = misaligned_copy(v, 3, at);
  auto view = dzz::stage_in(pool, "in_a", static_cast<const double*>(at), 2, 3);
  EXPECT_NE(view.data, at);
  EXPECT_EQ(pool.bytes(), 48u);
  // Row 1, column 2 with stride 3 is element 5, which holds 5.25, so the copy keeps row-major
  // order.
  EXPECT_EQ(view(1, 2), 5.25);
  // A second misaligned input of the same call takes its own slot.
  dzz::stage_in(pool, "in_b", static_cast<const double*>(at), 6);
  EXPECT_EQ(pool.grows(), 2u);
  // The second slot adds another 6 doubles (48 bytes), for 96 in all.
  EXPECT_EQ(pool.bytes(), 96u);
}

TEST(Staging, Complex128NeedsSixteenByteAlignment) {
  WorkspacePool pool;
  std::vector<std::complex<double>> v(4, {1.0, -2.0});
  std::complex<double>* at = nullptr;
  // 4 complex<double> are copied into a 64-byte slot, while the same address read as 8 doubles is
  // used in place.
  auto raw = misaligned_copy(v, 8, at);  // aligned for double, not for its 16-byte element
  auto view = dzz::stage_in(pool, "c", static_cast<const std::complex<double>*>(at), 4);
  EXPECT_NE(view.data, at);
  EXPECT_EQ(pool.bytes(), 64u);
  double* d = reinterpret_cast<double*>(at);
  auto dview = dzz::stage_in(pool, "d", static_cast<const double*>(d), 8);
  EXPECT_EQ(dview.data, d);
}

TEST(Staging, MisalignedOutputIsCopiedBack) {
  WorkspacePool pool;
  std::vector<float> v(5, 0.0f);
  float* at = nullptr;
  auto raw = misaligned_copy(v, 1, at);
  auto out = dzz::stage_out(pool, "out", at, 5);
  // Writes go to the slot, and `copy_back` records the caller's address so the results can be
  // copied there.
  ASSERT_NE(out.view.data, at);
  EXPECT_EQ(out.copy_back.data, at);
  for (int i = 0; i < 5; ++i) out.view(i) = 2.0f * i;
  dzz::copy_back(out);
  float got[5];
  // `memcpy` reads the results back without dereferencing the float pointer at offset 1.
  std::memcpy(got, at, sizeof(got));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i], 2.0f * i);
}

TEST(Staging, EmptyExtentsCopyNothing) {
  WorkspacePool pool;
  // Address 9 is misaligned for double and is never dereferenced, because each shape has a zero
  // extent (0x7 in, 3x0 out).
  double* at = reinterpret_cast<double*>(std::uintptr_t{8} + 1);  // never dereferenced
  auto in = dzz::stage_in(pool, "e", static_cast<const double*>(at), 0, 7);
  EXPECT_EQ(in.size(), 0u);
  auto out = dzz::stage_out(pool, "eo", at, 3, 0);
  dzz::copy_back(out);
  EXPECT_EQ(pool.bytes(), 0u);
}

TEST(Staging, StageCopyAlwaysCopies) {
  WorkspacePool pool;
  std::vector<std::complex<float>> v(3, {1.0f, 2.0f});
  // The input is aligned, yet the 1x3 view still lands in a fresh slot.
  auto view = dzz::stage_copy(pool, "coefs", v.data(), 1, 3);
  EXPECT_NE(static_cast<const void*>(view.data), static_cast<const void*>(v.data()));
  EXPECT_EQ(view(0, 2), std::complex<float>(1.0f, 2.0f));
}

template <class Twin>
class KokkosViewStaging : public ::testing::Test {};
using Twins = ::testing::Types<dzz::ParallelTwin, dzz::SerialTwin>;
TYPED_TEST_SUITE(KokkosViewStaging, Twins);

TYPED_TEST(KokkosViewStaging, KernelWritesThroughAStagedView) {
  using Space = typename TypeParam::space_type;
  WorkspacePool pool;
  std::vector<double> src(2 * 3 + 1), dst(2 * 3 + 1, 0.0);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<double>(i);
  // Shifting `src` by 4 bytes still leaves room for 6 doubles out of 7; `out_at` is shifted the
  // same way, so both views are staged and the pool grows twice.
  const double* in_at = reinterpret_cast<const double*>(reinterpret_cast<const char*>(src.data()) + 4);
  std::vector<unsigned char> raw(7 * sizeof(double) + 8);
  double* out_at = reinterpret_cast<double*>(raw.data() + 4);
  auto in = dzz::stage_in(pool, "glue.in", in_at, 2, 3);
  auto out = dzz::stage_out(pool, "glue.out", out_at, 2, 3);
  Kokkos::parallel_for(
      "copy", Kokkos::MDRangePolicy<Space, Kokkos::Rank<2>>(TypeParam::space(), {0, 0}, {2, 3}),
      KOKKOS_LAMBDA(int i, int j) { out.view(i, j) = 2.0 * in(i, j); });
  dzz::copy_back(out);
  std::vector<double> expect(6), got(6);
  // The expected values are the bytes read at the shifted address, which straddle two of src's
  // doubles rather than the integers stored.
  std::memcpy(expect.data(), in_at, 6 * sizeof(double));
  std::memcpy(got.data(), out_at, 6 * sizeof(double));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], 2.0 * expect[i]);
  EXPECT_EQ(pool.grows(), 2u);
}

TEST(ExecSpace, SerialSpaceRunsOnTheCallingThread) {
  auto caller = std::this_thread::get_id();
  int other = 0;
  // The reduction counts iterations that ran off the calling thread, and every one must have run
  // on it.
  Kokkos::parallel_reduce(
      "who", Kokkos::RangePolicy<dzz::SerialSpace>(dzz::serial_space(), 0, 64),
      [&](int, int& n) { n += (std::this_thread::get_id() != caller); }, other);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(dzz::serial_space().concurrency(), 1);
}

// The launch space: below the work floor the calling thread alone, whatever the team's size.
TEST(ExecSpace, SmallLaunchesRunOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  // Both work values lie below `team_work_ns`; at `team_work_ns` the full team is used, and the
  // serial space stays at one thread even at INT64_MAX.
  for (const std::int64_t work : {std::int64_t{0}, dzz::team_work_ns - 1}) {
    const auto space = dzz::launch_space(dzz::parallel_space(), work);
    EXPECT_EQ(space.concurrency(), 1);
    int other = 0;
    Kokkos::parallel_reduce(
        "who", Kokkos::RangePolicy<Kokkos::OpenMP>(space, 0, 64),
        [&](int, int& n) { n += (std::this_thread::get_id() != caller); }, other);
    EXPECT_EQ(other, 0) << work;
  }
  const auto big = dzz::launch_space(dzz::parallel_space(), dzz::team_work_ns);
  EXPECT_EQ(big.concurrency(), dzz::parallel_space().concurrency());
  EXPECT_EQ(dzz::launch_space(dzz::serial_space(), INT64_MAX).concurrency(), 1);
}

// With a tool listening, every launch estimate reaches it as one profile event, on either space.
std::vector<std::string> reported_events;
void record_event(const char* name) { reported_events.emplace_back(name); }

TEST(ExecSpace, LaunchEstimatesReachALoadedTool) {
  reported_events.clear();
  // Only the two launches made while the callback is set may report, each as the prefix followed
  // by its work in decimal.
  Kokkos::Tools::Experimental::set_profile_event_callback(&record_event);
  ASSERT_TRUE(Kokkos::Tools::profileLibraryLoaded());
  dzz::launch_space(dzz::parallel_space(), 12345);
  dzz::launch_space(dzz::serial_space(), INT64_MAX);
  Kokkos::Tools::Experimental::set_profile_event_callback(nullptr);
  dzz::launch_space(dzz::parallel_space(), 7);  // no tool: nothing reported
  const std::string prefix = dzz::launch_estimate_event;
  EXPECT_EQ(reported_events, (std::vector<std::string>{prefix + "12345", prefix + std::to_string(INT64_MAX)}));
}

// Dealing: never more than deals_per_thread pieces per thread, whatever the item count.
TEST(ExecSpace, DealingIsBoundedByTheTeam) {
  for (const std::int64_t threads : {1, 8}) {
    for (const std::int64_t items : {std::int64_t{0}, std::int64_t{1}, std::int64_t{127}, std::int64_t{1} << 20,
                                     std::int64_t{INT32_MAX}, std::int64_t{1} << 40}) {
      // The chunk is at least 1 even for zero items, and ceil(items/chunk) pieces stay within
      // deals_per_thread times the thread count unless the chunk was clamped.
      const std::int64_t chunk = dzz::deal_chunk(items, threads);
      EXPECT_GE(chunk, 1);
      if (chunk < INT_MAX) {  // else clamped to the chunk size Kokkos takes
        EXPECT_LE((items + chunk - 1) / chunk, dzz::deals_per_thread * threads) << items;
      }
    }
  }
  EXPECT_EQ(dzz::deal_chunk(INT64_MAX, 1), INT_MAX);
  EXPECT_EQ(dzz::saturated_product(INT64_MAX, 2), INT64_MAX);
  // Saturation caps an overflowing product at INT64_MAX and turns a negative product into 0.
  EXPECT_EQ(dzz::saturated_product(-3, 2), 0);
}

TEST(ExecSpace, RowChunks) {
  EXPECT_EQ(dzz::row_chunks_for(1, 10, 4, 32), 3);     // by length
  EXPECT_EQ(dzz::row_chunks_for(4, 1000, 4, 32), 8);   // by the wanted items
  EXPECT_EQ(dzz::row_chunks_for(3, 1000, 4, 32), 11);  // rounded up
  EXPECT_EQ(dzz::row_chunks_for(100, 1000, 4, 32), 1);
  // Zero or negative lengths still give one chunk, never zero.
  EXPECT_EQ(dzz::row_chunks_for(0, 0, 256, 32), 1);
  EXPECT_EQ(dzz::row_chunks_for(1, -7, 4, 32), 1);
  const std::int64_t big = INT64_MAX;
  EXPECT_EQ(dzz::row_chunks_for(1, big, 4, big), big / 4 + 1);
  EXPECT_EQ(dzz::row_chunks_for(big, big, 4, big), 1);
  EXPECT_EQ(dzz::row_chunks(dzz::serial_space(), 1, 1 << 20, 256, 4), 4);
}

// Every sample of every row lies in exactly one item, in order, and runs start at multiples of the
// granule, on the team and on the calling thread alone.
TEST(ExecSpace, ChunkPlanCoversEverySampleOnce) {
  // The fields follow the ChunkPlan constructor's argument order: rows, samples, min_samples,
  // per_thread, granule.
  struct Case {
    std::int64_t rows, samples, min_samples, per_thread, granule;
  };
  // The cases include zero samples, zero rows, and 999 samples with a granule of 32, which does
  // not divide evenly.
  const Case cases[] = {{1, 1000, 4, 8, 1},  {3, 1000, 256, 4, 1},  {5, 7, 4, 8, 1},    {2, 0, 4, 8, 1},
                        {16, 2409, 4, 8, 1}, {1, 1000, 256, 4, 16}, {4, 999, 4, 8, 32}, {0, 10, 4, 8, 1}};
  for (const Case& c : cases) {
    for (const auto& plan :
         {dzz::ChunkPlan(dzz::parallel_space(), c.rows, c.samples, c.min_samples, c.per_thread, c.granule),
          dzz::ChunkPlan(dzz::caller_space(), c.rows, c.samples, c.min_samples, c.per_thread, c.granule)}) {
      std::vector<int> seen(static_cast<std::size_t>(c.rows * c.samples), 0);
      // `next` holds where each row's next nonempty run must begin, and `seen` counts how often
      // each sample is covered.
      std::vector<std::int64_t> next(static_cast<std::size_t>(c.rows), 0);
      ASSERT_EQ(plan.items(), c.rows * plan.per_row);
      for (std::int64_t i = 0; i < plan.items(); ++i) {
        const auto it = plan.item(i);
        ASSERT_EQ(it.row, i / plan.per_row);
        // Items that end up empty are allowed and are skipped without checks.
        if (it.begin >= it.end) continue;
        EXPECT_EQ(it.begin % c.granule, 0);
        EXPECT_EQ(it.begin, next[it.row]);  // runs of a row follow each other
        next[it.row] = it.end;
        for (std::int64_t s = it.begin; s < it.end; ++s) ++seen[it.row * c.samples + s];
      }
      // Each row's last run must end exactly at `samples`.
      for (std::int64_t r = 0; r < c.rows; ++r) EXPECT_EQ(next[r], c.samples);
      EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
    }
  }
  // On the one-thread instance: about items_per_thread items in all, none shorter than min_samples.
  EXPECT_EQ(dzz::ChunkPlan(dzz::caller_space(), 1, 1000, 4, 8).per_row, 8);
  EXPECT_EQ(dzz::ChunkPlan(dzz::caller_space(), 16, 1000, 4, 8).per_row, 1);
  // Extents near INT64_MAX neither wrap nor divide by zero.
  const dzz::ChunkPlan huge(dzz::caller_space(), 1, INT64_MAX, 4, 8, 1 << 20);
  EXPECT_GE(huge.length, INT64_MAX / 8);
}

}  // namespace
