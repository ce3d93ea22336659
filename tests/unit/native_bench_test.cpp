// SPDX-License-Identifier: Apache-2.0
// The native helper's pieces, the very objects the helper is linked from:
// feature test, chunk kernels against scalar models, sizes, ranges, the chase
// cycle, and the output object read back by the main program's reader.
#include "native_bench.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "json.hpp"

namespace {

constexpr size_t MiB = size_t{1} << 20;
constexpr size_t GiB = size_t{1} << 30;

// Feature test -----------------------------------------------------------------

struct FakeCPU {
  // Both register fields are handed back verbatim by the fakes below, and calls collects every
  // query in order so a test can check the sequence as well as the answer. The test fills this by
  // position, so reordering the members would swap register values silently.
  uint32_t leaf1Ecx, leaf7Ebx;
  uint64_t xcr0;
  std::vector<std::string> calls;
};
// The callbacks carry no context argument, so the processor being simulated is reached through
// this global. It must point at a live FakeCPU before the feature test is called, since both fakes
// dereference it unconditionally.
FakeCPU* fake = nullptr;

// Registers follow the EAX, EBX, ECX, EDX order. All four are cleared first, so a leaf that is not
// modelled reports no features instead of leaving stale caller data.
void fakeCpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
  fake->calls.push_back("cpuid " + std::to_string(leaf) + "." + std::to_string(subleaf));
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
  if (leaf == 1) regs[2] = fake->leaf1Ecx;
  if (leaf == 7) regs[1] = fake->leaf7Ebx;
}

// The index is only logged. The same xcr0 comes back whichever index is asked for, so a wrong
// index shows up in the call list, not in the value.
uint64_t fakeXgetbv(uint32_t index) {
  fake->calls.push_back("xgetbv " + std::to_string(index));
  return fake->xcr0;
}

TEST(NativeFeatureTest, NeedsFmaAvxOsxsaveRegisterStateAndAvx2InThatOrder) {
  // FMA, OSXSAVE and AVX are bits of leaf 1 ECX, while AVX2 is a bit of leaf 7 EBX, so the same
  // mask in the other register would mean something else.
  constexpr uint32_t FMA = 1u << 12, OSXSAVE = 1u << 27, AVX = 1u << 28, AVX2 = 1u << 5;
  const std::vector<std::string> all = {"cpuid 1.0", "xgetbv 0", "cpuid 7.0"};
  // In xcr0, bit 1 is the SSE state and bit 2 the AVX state, and both must be set: 0x7 passes, 0x3
  // lacks bit 2 and 0x5 lacks bit 1. The expected call list ends at the first failed step, which
  // matters most for OSXSAVE because XGETBV faults when that bit is clear.
  struct Case {
    const char* name;
    uint32_t ecx;
    uint64_t xcr0;
    uint32_t ebx;
    int want;
    std::vector<std::string> calls;
  } cases[] = {
      {"everything", FMA | OSXSAVE | AVX, 0x7, AVX2, 1, all},
      {"xcr0 without AVX state", FMA | OSXSAVE | AVX, 0x3, AVX2, 0, {"cpuid 1.0", "xgetbv 0"}},
      {"xcr0 without SSE state", FMA | OSXSAVE | AVX, 0x5, AVX2, 0, {"cpuid 1.0", "xgetbv 0"}},
      {"AVX and FMA, no AVX2", FMA | OSXSAVE | AVX, 0x7, 0, 0, all},
      {"no OSXSAVE: XGETBV never issued", FMA | AVX, 0x7, AVX2, 0, {"cpuid 1.0"}},
      {"no FMA", OSXSAVE | AVX, 0x7, AVX2, 0, {"cpuid 1.0"}},
      {"no AVX", FMA | OSXSAVE, 0x7, AVX2, 0, {"cpuid 1.0"}},
  };
  for (const auto& c : cases) {
    // A fresh object per case starts with an empty call log, so no query leaks from one case into
    // the next.
    FakeCPU cpu{c.ecx, c.ebx, c.xcr0, {}};
    fake = &cpu;
    EXPECT_EQ(cpu_has_avx2_fma_with(fakeCpuid, fakeXgetbv), c.want) << c.name;
    EXPECT_EQ(cpu.calls, c.calls) << c.name;
  }
  // The last FakeCPU died with its loop iteration, so the pointer is cleared rather than left
  // dangling.
  fake = nullptr;
}

// Chunk kernels against scalar models --------------------------------------------

float initialLane(int j, int k) { return static_cast<float>((j + 1) + 0.1 * k); }

// The model's own constants, written out again so that a changed constant in
// the helper shows as a mismatch rather than being copied into the model.
const float kModelFactor = 1.000001f;
const float kModelAddend = 0.500001f;

// lanes per accumulator; fused picks one rounding per multiply-add.
float fpChunkModel(int lanes, bool fused) {
  // Replays the chunk one lane at a time: eight accumulators take 4096 multiply-add steps each and
  // are then folded into one float. Callers compare the result for exact equality, so the start
  // values, the rounding of each step and the order of the final additions all have to agree with
  // the kernel.
  const float b = kModelFactor, c = kModelAddend;
  std::vector<float> sum(static_cast<size_t>(lanes));
  std::vector<std::vector<float>> acc(8, std::vector<float>(static_cast<size_t>(lanes)));
  for (int k = 0; k < 8; ++k)
    for (int j = 0; j < lanes; ++j) acc[k][j] = initialLane(j, k);
  for (int i = 0; i < 4096; ++i)
    for (int k = 0; k < 8; ++k)
      for (int j = 0; j < lanes; ++j) {
        if (fused) {
          acc[k][j] = std::fma(acc[k][j], b, c);
        } else {
          // The volatile store forces the product to be rounded to float before the addition.
          // Without it the compiler could contract the two operations into one fused step and
          // erase the difference this branch models.
          volatile float p = acc[k][j] * b;
          acc[k][j] = p + c;
        }
      }
  // Float addition is not associative, so the order is part of the model: accumulators are added
  // pairwise within each lane, then the lanes from 0 upwards. Regrouping could change the low bits
  // and break the exact comparison.
  float checksum = 0.0f;
  for (int j = 0; j < lanes; ++j) {
    const float s =
        ((acc[0][j] + acc[1][j]) + (acc[2][j] + acc[3][j])) + ((acc[4][j] + acc[5][j]) + (acc[6][j] + acc[7][j]));
    checksum += s;
  }
  return checksum;
}

// Copying the bytes exposes the representation without the undefined behaviour of reading a float
// through an integer pointer.
uint32_t bitsOf(float f) {
  uint32_t u;
  memcpy(&u, &f, sizeof u);
  return u;
}

TEST(NativeKernels, ConstantsRoundToTheStatedBitPatterns) {
  // The helper's and the model's, each against the pattern it must round to.
  EXPECT_EQ(bitsOf(fp_chunk_factor), 0x3F800008u);
  // Floats in [0.5, 1) are 2^-24 apart, so the extra 0.000001 is about 16.8 steps and rounds to
  // 17, or 0x11. Above 1 the spacing is 2^-23, which makes the factor's excess about 8.4 steps,
  // rounded to 8.
  EXPECT_EQ(bitsOf(fp_chunk_addend), 0x3F000011u);
  EXPECT_EQ(bitsOf(kModelFactor), 0x3F800008u);
  EXPECT_EQ(bitsOf(kModelAddend), 0x3F000011u);
}

// The SSE comparison comes first because the skip leaves the test, and it should still run on
// machines without AVX2. The last check guards the model itself: if fused and unfused results were
// equal, a match would not prove that the kernel rounds once per step.
TEST(NativeKernels, FloatingPointChunksMatchTheirModels) {
  EXPECT_EQ(sse_chunk(), fpChunkModel(4, false));
  if (!cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA here";
  const float fused = fpChunkModel(8, true);
  EXPECT_EQ(avx2_fma_chunk(), fused);
  EXPECT_NE(fused, fpChunkModel(8, false)) << "the model cannot tell fused from unfused";
}

TEST(NativeKernels, IntegerChunksMatchTheirModels) {
  for (uint64_t seed :
       {uint64_t{0}, uint64_t{1}, uint64_t{0xFFFFFFFB}, uint64_t{0x9E3779B97F4A7C15ull}, ~uint64_t{0}}) {
    uint64_t a[8];
    // The seeds probe carries. 0xFFFFFFFB + k crosses 2^32 at k = 5, which only full 64-bit lanes
    // carry upwards, and the all-ones seed wraps to 0 at k = 1.
    for (int k = 0; k < 8; ++k) a[k] = seed + static_cast<uint64_t>(k);
    for (int i = 0; i < 4096; ++i)
      for (auto& v : a) v = v * 1664525u + 1013904223u;
    uint64_t want = 0;
    for (auto v : a) want += v;
    EXPECT_EQ(sse_int_chunk(seed), want) << seed;

    // Continue rather than skip, so the remaining seeds still reach the 64-bit kernel above.
    if (!cpu_has_avx2_fma()) continue;
    uint32_t lane[8][8];
    const uint32_t s = static_cast<uint32_t>(seed);
    // Lane 0 starts highest and lane 7 at the bare seed, with each accumulator offset by a further
    // 0x11111111. For seed 0, accumulator 1 starts lane 0 at 7 + 0x11111111 = 0x11111118. All of
    // it wraps modulo 2^32.
    for (int k = 0; k < 8; ++k)
      for (int j = 0; j < 8; ++j)
        lane[k][j] = s + 7u - static_cast<uint32_t>(j) + static_cast<uint32_t>(k) * 0x11111111u;
    for (int i = 0; i < 4096; ++i)
      for (auto& acc : lane)
        for (auto& v : acc) v = v * 1664525u + 1013904223u;
    // Two widths are deliberate: the eight accumulators of a lane are summed modulo 2^32, and only
    // then are the lane sums widened and added in 64 bits. Using 64 bits throughout would keep
    // carries that the expected result drops.
    uint64_t want32 = 0;
    for (int j = 0; j < 8; ++j) {
      uint32_t sum = 0;
      for (int k = 0; k < 8; ++k) sum += lane[k][j];
      want32 += sum;
    }
    EXPECT_EQ(avx2_int_chunk(seed), want32) << seed;
  }
}

TEST(NativeKernels, ShortFloatingPointAttemptIsPositive) {
  // Throughput depends on the machine, so only a finite, positive figure can be required.
  const double g = run_fp_attempt(detect_fp_kernel(), 2, 0.3);
  EXPECT_TRUE(std::isfinite(g) && g > 0) << g;
}

// Workers ---------------------------------------------------------------------

int allowedProcessors() {
  // Asks the kernel directly, as a check independent of cpu_count() that the pinning took effect.
  // A failed query gives -1, which can't be mistaken for a count.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  return CPU_COUNT(&set);
}

TEST(NativeWorkers, OnePerProcessorOfTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(cpu_count(), CPU_COUNT(&saved));
  // With a single allowed processor, pinning to one would change nothing and the test would pass
  // without showing anything. Having at least two also guarantees that the search below finds a
  // set bit.
  if (CPU_COUNT(&saved) < 2) GTEST_SKIP() << "needs two processors to tell the mask from the online count";
  // As under taskset -c N: one allowed processor of several online.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Both readings are stored and the original mask restored before they are judged, so a wrong
  // count can't leave later tests in this process pinned. The final check shows that cpu_count()
  // follows the current mask instead of remembering an earlier answer.
  const int pinned = cpu_count();
  const int check = allowedProcessors();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(check, 1);
  EXPECT_EQ(pinned, 1);
  EXPECT_EQ(cpu_count(), CPU_COUNT(&saved));
}

// Memory ----------------------------------------------------------------------

TEST(NativeMemory, SizesFromPhysicalMemory) {
  // The expected sizes fit a twelfth of memory held within 128 to 256 MiB, and a thirty-second
  // held within 32 to 64 MiB. At 2 GiB a twelfth is 178956970 bytes, rounded down to a multiple of
  // 64 as 178956928. At 1.5 GiB a thirty-second is 48 MiB, and zero memory gets both minimums.
  struct Case {
    size_t memory, arrayBytes, chaseBytes;
  } cases[] = {
      {0, 128 * MiB, 32 * MiB},       {1 * GiB, 128 * MiB, 32 * MiB}, {GiB + GiB / 2, 128 * MiB, 48 * MiB},
      {2 * GiB, 178956928, 64 * MiB}, {3 * GiB, 256 * MiB, 64 * MiB}, {64 * GiB, 256 * MiB, 64 * MiB},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream_array_bytes(c.memory), c.arrayBytes) << c.memory;
    EXPECT_EQ(stream_array_bytes(c.memory) % 64, 0u) << c.memory;
    EXPECT_EQ(chase_table_bytes(c.memory), c.chaseBytes) << c.memory;
  }
}

TEST(NativeMemory, WorkerRangesGiveTheRemainderToTheLast) {
  struct Case {
    // Ranges are half-open. Ten elements over three workers give 10 / 3 = 3 each, and the last
    // runs from 6 to 10. With fewer elements than workers the share is 0, so all but the last get
    // an empty range.
    int workers;
    size_t elements;
    std::vector<std::pair<size_t, size_t>> want;
  } cases[] = {
      {1, 5, {{0, 5}}},
      {3, 10, {{0, 3}, {3, 6}, {6, 10}}},
      {4, 3, {{0, 0}, {0, 0}, {0, 0}, {0, 3}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<size_t, size_t>> got;
    for (int i = 0; i < c.workers; ++i) {
      // Starting at 99, a value in none of the expected ranges, reveals an output the function
      // failed to write.
      size_t b = 99, e = 99;
      mem_worker_range(i, c.workers, c.elements, &b, &e);
      got.push_back({b, e});
    }
    EXPECT_EQ(got, c.want) << c.workers << "x" << c.elements;
  }
}

TEST(NativeMemory, AttemptsWithMoreWorkersThanElementsStillCopyAndTriad) {
  // The triad results fit b + 3c, for example 2.0 + 3 * 0.5 = 3.5, so the trailing 0.5 argument is
  // not the multiplier. Since a is never a source, repeated passes leave the same values, and all
  // of them are exact in binary.
  std::vector<double> a(3, 1.0), b = {2.0, 4.0, 6.0}, c = {0.5, 1.0, 1.5};
  const double copy = run_memory_attempt(MEM_MODE_COPY, 4, a.data(), b.data(), c.data(), a.size(), 0.5);
  EXPECT_TRUE(std::isfinite(copy) && copy > 0) << copy;
  EXPECT_EQ(a, b);
  const double triad = run_memory_attempt(MEM_MODE_TRIAD, 4, a.data(), b.data(), c.data(), a.size(), 0.5);
  EXPECT_TRUE(std::isfinite(triad) && triad > 0) << triad;
  EXPECT_EQ(a, (std::vector<double>{3.5, 7.0, 10.5}));
}

TEST(NativeMemory, XorshiftIsMarsaglias13_17_5) {
  // From 1, the shift by 13 gives 0x2001, the shift right by 17 adds nothing, and the shift by 5
  // gives 0x42021 = 270369. The returned value is also the new state.
  uint32_t state = 1;
  EXPECT_EQ(xorshift32(&state), 270369u);
  EXPECT_EQ(state, 270369u);
  EXPECT_EQ(xorshift32(&state), 67634689u);
}

TEST(NativeMemory, ChaseIsOneFixedCycleThroughAllEntries) {
  for (size_t n : {size_t{1}, size_t{2}, size_t{3}, size_t{1000}, size_t{1} << 16}) {
    // UINT32_MAX lies outside every tested size, so an entry left unwritten ends the walk below
    // instead of passing as a link.
    std::vector<uint32_t> next(n, UINT32_MAX), order(n), again(n);
    build_chase_cycle(next.data(), order.data(), n);
    std::vector<bool> seen(n, false);
    uint32_t index = 0;
    size_t steps = 0;
    // The walk stops at an out-of-range link or a repeated entry. Taking n steps and ending at 0
    // therefore proves a single closed cycle: with n = 3, a loop 0, 1, 0 would stop after 2 steps.
    for (; steps < n && index < n && !seen[index]; ++steps) {
      seen[index] = true;
      index = next[index];
    }
    EXPECT_EQ(steps, n) << n;
    EXPECT_EQ(index, 0u) << n;
    // The second build reuses order with whatever the first left in it, so equality shows that the
    // cycle depends on neither old scratch contents nor state kept between calls.
    build_chase_cycle(again.data(), order.data(), n);
    EXPECT_EQ(again, next) << n;
  }
}

// Output ------------------------------------------------------------------------

std::string printed(const cpu_result_t& cpu, const memory_result_t& mem) {
  char* buf = nullptr;
  size_t len = 0;
  // The stream allocates and grows buf itself. Pointer and length are only final once the stream
  // is closed, so the copy comes after fclose, and the buffer is then the caller's to free.
  FILE* out = open_memstream(&buf, &len);
  if (!out) return "";
  print_result(out, &cpu, &mem);
  fclose(out);
  std::string got(buf, len);
  free(buf);
  return got;
}

TEST(NativeOutput, PrintsTheObjectByteForByte) {
  // The durations are chosen to show rounding to three decimals: 4.0004 prints as 4.000 and
  // 31.9999 as 32.000. The other floating-point figures print with six.
  const cpu_result_t cpu = {.single_core_fp_gflops = 101.5,
                            .all_core_fp_gflops = 190.25,
                            .all_core_int_gops = 40.125,
                            .workers = 2,
                            .kernel = "avx2_fma_fp32",
                            .integer_kernel = "avx2_int32",
                            .duration_seconds = 4.0004};
  const memory_result_t mem = {.copy_mib_s = 12345.678901,
                               .triad_mib_s = 0.0,
                               .pointer_chase_ns = 97.5,
                               .buffer_bytes = 268435456,
                               .workers = 2,
                               .method = "stream_copy_triad_pointer_chase",
                               .duration_seconds = 31.9999};
  EXPECT_EQ(printed(cpu, mem),
            "{\n"
            "  \"cpu\": {\n"
            "    \"single_core_fp_gflops\": 101.500000,\n"
            "    \"all_core_fp_gflops\": 190.250000,\n"
            "    \"all_core_int_gops\": 40.125000,\n"
            "    \"workers\": 2,\n"
            "    \"kernel\": \"avx2_fma_fp32\",\n"
            "    \"integer_kernel\": \"avx2_int32\",\n"
            "    \"duration_seconds\": 4.000\n"
            "  },\n"
            "  \"memory\": {\n"
            "    \"copy_mib_s\": 12345.678901,\n"
            "    \"triad_mib_s\": 0.000000,\n"
            "    \"pointer_chase_ns\": 97.500000,\n"
            "    \"buffer_bytes\": 268435456,\n"
            "    \"workers\": 2,\n"
            "    \"method\": \"stream_copy_triad_pointer_chase\",\n"
            "    \"duration_seconds\": 32.000\n"
            "  }\n"
            "}\n");
}

// The helper's writer against the main program's reader: every figure the
// helper prints lands in its record field, none is dropped by a key the
// report does not know.
TEST(NativeOutput, ReadsBackThroughTheReportsReader) {
  // Each figure has no more decimals than the writer prints, six for rates and latency and three
  // for durations, so the text parses back to the identical double and exact comparison is valid.
  // The worker counts differ, 3 and 5, so mixing up the two sections would show.
  const cpu_result_t cpu = {.single_core_fp_gflops = 85.642737,
                            .all_core_fp_gflops = 148.374104,
                            .all_core_int_gops = 83.165078,
                            .workers = 3,
                            .kernel = "avx2_fma_fp32",
                            .integer_kernel = "avx2_int32",
                            .duration_seconds = 3.452};
  const memory_result_t mem = {.copy_mib_s = 23211.284924,
                               .triad_mib_s = 22040.742769,
                               .pointer_chase_ns = 187.297975,
                               .buffer_bytes = 268435456,
                               .workers = 5,
                               .method = "stream_copy_triad_pointer_chase",
                               .duration_seconds = 54.686};
  const Result<ComputeResult> r = decodeComputeResult(printed(cpu, mem));
  // Fatal on error, because the field checks below mean nothing unless decoding succeeded.
  ASSERT_FALSE(r.err) << r.err.message();
  const CPUResult& c = r.value.CPU;
  EXPECT_EQ(c.SingleCoreFPGFLOPS, 85.642737);
  EXPECT_EQ(c.AllCoreFPGFLOPS, 148.374104);
  EXPECT_EQ(c.AllCoreIntGops, 83.165078);
  EXPECT_EQ(c.Workers, 3);
  EXPECT_EQ(c.Kernel, "avx2_fma_fp32");
  EXPECT_EQ(c.IntegerKernel, "avx2_int32");
  EXPECT_EQ(c.DurationSeconds, 3.452);
  const MemoryResult& m = r.value.Memory;
  EXPECT_EQ(m.CopyMiBPerSecond, 23211.284924);
  EXPECT_EQ(m.TriadMiBPerSecond, 22040.742769);
  EXPECT_EQ(m.PointerChaseNS, 187.297975);
  EXPECT_EQ(m.BufferBytes, 268435456);
  EXPECT_EQ(m.Workers, 5);
  EXPECT_EQ(m.Method, "stream_copy_triad_pointer_chase");
  EXPECT_EQ(m.DurationSeconds, 54.686);
}

}  // namespace
