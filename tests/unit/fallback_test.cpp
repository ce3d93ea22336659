// SPDX-License-Identifier: Apache-2.0
#include "fallback.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

namespace {

// Checks the portable fallback workloads: the identifiers they report, buffer sizing and range
// splitting for the memory test, the copy, triad and pointer-chase kernels, and the floating-point
// and integer batches. Arithmetic batches are compared exactly with reference models written out
// here. The timed entry points depend on the machine, so they are held to finite positive rates
// and to facts that do not vary, such as which ranges ran.
constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t GiB = 1 << 30;

bool endsWith(std::string_view s, std::string_view tail) {
  // The size test must come first: with a tail longer than s the subtraction would wrap round and
  // substr would throw.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

TEST(PortableIdentifiers, ShareOneTagAndDifferFromNativeNames) {
  struct Case {
    std::string_view id, ending;
  } cases[] = {
      {portableFPKernel, "scalar_fma"},
      {portableIntKernel, "scalar_int_mul_add"},
      {portableMemoryMethod, "copy_triad_pointer_chase"},
  };
  const std::set<std::string_view> native = {"avx2_fma_fp32", "sse_fp32", "avx2_int32", "scalar_int64",
                                             "stream_copy_triad_pointer_chase"};
  std::set<std::string_view> tags;
  for (const auto& c : cases) {
    ASSERT_TRUE(endsWith(c.id, c.ending)) << c.id;
    // An identifier equal to its ending would leave an empty tag, and three empty tags would still
    // count as one shared tag below.
    ASSERT_GT(c.id.size(), c.ending.size()) << c.id;
    // What precedes the ending is the tag; the set collapses equal tags, so a size of 1 after the
    // loop means that all three identifiers share it.
    tags.insert(c.id.substr(0, c.id.size() - c.ending.size()));
    EXPECT_EQ(native.count(c.id), 0u) << c.id;
    for (char ch : c.id) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_') << c.id;
  }
  EXPECT_EQ(tags.size(), 1u);
  EXPECT_EQ(portableNote(), std::string("native helper unavailable; using ") + portableWorkloadName);
}

TEST(PortableMemory, BufferBytesFromPhysicalMemory) {
  // The expected size is a sixteenth of memory strictly between 2 GiB and 8 GiB, and 128 MiB
  // elsewhere. For example 2 GiB + 16 bytes gives 134217728 + 1, and 8 GiB - 16 gives 512 MiB - 1,
  // while exactly 8 GiB drops back to 128 MiB.
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 128 * MiB},        {2 * GiB, 128 * MiB},          {2 * GiB + 16, 134217729},
      {4 * GiB, 256 * MiB},  {8 * GiB - 16, 512 * MiB - 1}, {8 * GiB, 128 * MiB},
      {64 * GiB, 128 * MiB},
  };
  for (const auto& [memory, want] : cases) EXPECT_EQ(portableBufferBytes(memory), want) << memory;
}

TEST(PortableMemory, WorkerRangesCoverEveryElementOnce) {
  struct Case {
    int workers;
    size_t elements;
  } cases[] = {{1, 10}, {3, 10}, {4, 4}, {8, 3}, {2, 0}};
  for (const auto& c : cases) {
    // Each range must begin where the previous one ended and the last must end at the element
    // count, which rules out both gaps and overlaps. The {2, 0} case requires empty ranges
    // throughout.
    size_t next = 0;
    for (int k = 0; k < c.workers; ++k) {
      const ElementRange r = workerRange(k, c.workers, c.elements);
      EXPECT_EQ(r.begin, next) << c.workers << "x" << c.elements << " k=" << k;
      EXPECT_LE(r.begin, r.end);
      next = r.end;
    }
    EXPECT_EQ(next, c.elements) << c.workers << "x" << c.elements;
  }
  // Fewer elements than workers: everything goes to the last one.
  for (int k = 0; k < 7; ++k) EXPECT_EQ(workerRange(k, 8, 3).end, 0u);
  EXPECT_EQ(workerRange(7, 8, 3).begin, 0u);
  EXPECT_EQ(workerRange(7, 8, 3).end, 3u);
}

TEST(PortableMemory, KernelsMoveTheRangeAndCountNominalBytes) {
  double a[6] = {1, 1, 1, 1, 1, 1}, b[6] = {2, 3, 4, 5, 6, 7}, c[6] = {0.5, 1, 1.5, 2, 2.5, 3};
  // Elements 1 to 3 are copied, the end being exclusive. Each counts as 16 bytes, one double read
  // and one written, so the result is 48.
  EXPECT_EQ(copyKernel(a, b, 1, 4), 3u * 16);
  EXPECT_EQ(std::vector<double>(a, a + 6), (std::vector<double>{1, 3, 4, 5, 1, 1}));
  // Triad stores b + 3 * c, so a[4] becomes 6 + 3 * 2.5 = 13.5. Three doubles per element make 24
  // bytes, and a[0] to a[3] must keep what the copy left.
  EXPECT_EQ(triadKernel(a, b, c, 4, 6), 2u * 24);
  EXPECT_EQ(std::vector<double>(a, a + 6), (std::vector<double>{1, 3, 4, 5, 6 + 3 * 2.5, 7 + 3 * 3.0}));
  EXPECT_EQ(copyKernel(a, b, 2, 2), 0u);
  EXPECT_EQ(triadKernel(a, b, c, 2, 2), 0u);
}

// Following next[] from 0 must come back to 0 after exactly `entries` steps
// having seen every entry once.
void expectOneCycle(const std::vector<uint32_t>& next, uint32_t entries) {
  ASSERT_EQ(next.size(), entries);
  std::vector<bool> seen(entries, false);
  uint32_t index = 0, step = 0;
  // The bounds test comes before seen[index], so a corrupt table ends the walk instead of indexing
  // outside the vector. A repeated entry also ends it, leaving step below entries.
  for (; step < entries && index < entries && !seen[index]; ++step) {
    seen[index] = true;
    index = next[index];
  }
  EXPECT_EQ(step, entries) << "walk stopped early at entry " << index;
  EXPECT_EQ(index, 0u);
}

TEST(PortableMemory, ChaseIsOneReproducibleCycleThroughAllEntries) {
  // A table of one entry must point to itself: one step from 0 leads back to 0.
  for (uint32_t entries : {1u, 2u, 3u, 1000u}) expectOneCycle(chaseTable(entries, portableChaseSeed), entries);

  const auto table = chaseTable(portableChaseEntries, portableChaseSeed);
  expectOneCycle(table, portableChaseEntries);
  EXPECT_EQ(chaseTable(1000, portableChaseSeed), chaseTable(1000, portableChaseSeed));

  // Random-looking: not the identity walk, and another seed gives another order.
  const auto small = chaseTable(1000, portableChaseSeed);
  int successors = 0;
  // Counts the entries whose successor is simply the next index. A sequential walk would score
  // 1000, while a shuffled cycle scores about 1.
  for (uint32_t i = 0; i < 1000; ++i) successors += small[i] == (i + 1) % 1000;
  EXPECT_LT(successors, 10);
  EXPECT_NE(small, chaseTable(1000, portableChaseSeed + 1));
}

// Scalar models of the CPU kernels. The product is rounded on its own
// (through a volatile) before the add, as unfused hardware does.
FPAccumulators fpModel(FPAccumulators s, int iterations, bool fused) {
  auto step = [fused](double x, double m, double y) {
    if (fused) return std::fma(x, m, y);
    volatile double p = x * m;
    return p + y;
  };
  // The updates run in sequence, not from a snapshot: b, c and d read a neighbour that is not yet
  // updated, but e reads the b written in this same iteration. Reordering the lines changes the
  // results.
  for (int i = 0; i < iterations; ++i) {
    s.b = step(s.b, 1.000000119, s.c);
    s.c = step(s.c, 0.999999881, s.d);
    s.d = step(s.d, 1.000000357, s.e);
    s.e = step(s.e, 0.999999523, s.b);
  }
  return s;
}

TEST(PortableCPU, FloatingPointBatchMultipliesThenAddsSeparately) {
  // Few iterations, so that the values stay finite and distinguishable.
  for (int iterations : {1, 7, 40}) {
    const double x = 0.375;
    const FPAccumulators start{1 + x, 0.5 + x, 1.5 + x, 0.25 + x};
    FPAccumulators got = start;
    fpBatch(got, iterations);
    const FPAccumulators want = fpModel(start, iterations, false);
    EXPECT_EQ(got.b, want.b) << iterations;
    EXPECT_EQ(got.c, want.c) << iterations;
    EXPECT_EQ(got.d, want.d) << iterations;
    EXPECT_EQ(got.e, want.e) << iterations;
    ASSERT_TRUE(std::isfinite(got.e));
  }
  // The comparison can tell fused from unfused arithmetic.
  const FPAccumulators start{1.125, 0.625, 1.625, 0.375};
  // Forty iterations let the rounding differences build up; if both models agreed, the exact
  // comparisons above could not show that fpBatch keeps its two roundings.
  const FPAccumulators a = fpModel(start, 40, false), b = fpModel(start, 40, true);
  EXPECT_TRUE(a.b != b.b || a.c != b.c || a.d != b.d || a.e != b.e);
}

TEST(PortableCPU, IntegerBatchWrapsAsSpecifiedForTwoIterations) {
  IntAccumulators s{1, 2, 3, 4};
  intBatch(s, 2);
  uint64_t a = 1, b = 2, c = 3, d = 4;
  for (int i = 0; i < 2; ++i) {
    // All four lanes work from the values before the iteration, so these copies are needed. From
    // 1, 2, 3, 4 the first a is 1 * 1664525 + 2 + 1013904223 = 1015568750, and d adds the part
    // 1664525 + 2 without that last constant.
    const uint64_t oa = a, ob = b, oc = c, od = d;
    a = oa * 1664525u + ob + 1013904223u;
    b = ob * 1103515245u + oc + 12345u;
    c = oc * 0x5851F42D4C957F2Dull + od + 0x14057B7EF767814Full;
    d = od * 0x27BB2EE687B0B0FDull + (oa * 1664525u + ob) + 0xF173E68Cull;
  }
  EXPECT_EQ(s.a, a);
  EXPECT_EQ(s.b, b);
  EXPECT_EQ(s.c, c);
  EXPECT_EQ(s.d, d);
  IntAccumulators full{1, 2, 3, 4};
  intBatch(full);
  IntAccumulators stepwise{1, 2, 3, 4};
  // Splitting a full batch into calls of 100 must give the same state, so intBatch may carry
  // nothing over except its accumulators. This needs portableBatchIterations to be a multiple of
  // 100.
  for (int i = 0; i < portableBatchIterations / 100; ++i) intBatch(stepwise, 100);
  EXPECT_EQ(full.a, stepwise.a);
  EXPECT_EQ(full.d, stepwise.d);
}

TEST(PortableCPU, ShortMeasurementsGivePositiveFiniteRates) {
  const std::chrono::duration<double> d(0.3);
  for (int workers : {1, 2}) {
    const double fp = cpuWorkFP(workers, d), in = cpuWorkInt(workers, d);
    EXPECT_TRUE(std::isfinite(fp) && fp > 0) << fp;
    EXPECT_TRUE(std::isfinite(in) && in > 0) << in;
    // A count is a whole number of batches of 80,000 operations.
    const double batches = fp * 1e9 * d.count() / 80000;
    EXPECT_NEAR(batches, std::round(batches), 1e-6);
  }
}

TEST(PortableMemory, StreamAttemptRunsEveryRangeAndMeasuresBandwidth) {
  std::mutex mu;
  std::set<std::pair<size_t, size_t>> ranges;
  const double rate = streamAttempt(4, 3, std::chrono::duration<double>(0.5), [&](size_t begin, size_t end) {
    // The callback can run on several workers at once, and std::set does not allow concurrent
    // inserts.
    std::lock_guard<std::mutex> lock(mu);
    ranges.insert({begin, end});
    return uint64_t{(end - begin) * 16};
  });
  // With four workers and three elements the first three ranges are {0, 0} and the last is {0, 3}.
  // The set merges repeated passes and the equal empty ranges.
  EXPECT_EQ(ranges, (std::set<std::pair<size_t, size_t>>{{0, 0}, {0, 3}}));
  EXPECT_TRUE(std::isfinite(rate) && rate > 0) << rate;

  std::vector<double> a(4096, 1.0), b(4096, 2.0);
  // Workers that start after the deadline do no pass, so the window must be
  // wide enough for both to start even on a busy machine.
  const double copy = streamAttempt(2, a.size(), std::chrono::duration<double>(0.5), [&](size_t begin, size_t end) {
    return copyKernel(a.data(), b.data(), begin, end);
  });
  EXPECT_TRUE(std::isfinite(copy) && copy > 0) << copy;
  // Each worker copies its own half of the array, so a worker that made no pass would leave 1.0 in
  // its part of a.
  EXPECT_EQ(a, b);
}

}  // namespace
