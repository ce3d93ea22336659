// SPDX-License-Identifier: Apache-2.0
// The real native helper, run once through the compute stage and once pinned
// to one processor (about 40 s each: the pointer chase walks a 64 MiB table
// 16 times).
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cmath>

#include "compute.hpp"
#include "json.hpp"
#include "process.hpp"
#include "util.hpp"

namespace {

TEST(NativeHelper, IsStaticallyLinked) {
  auto r = runCommand(std::chrono::seconds(30), "file", {std::string(TORVANE_BINARY_DIR) + "/tools/native_bench"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_NE(r.value.find("statically linked"), std::string::npos) << r.value;
  EXPECT_FALSE(nativeHelperImage().empty());
}

TEST(NativeHelper, RealRunFillsBothRecordsWithoutWarning) {
  const StageResult<ComputeResult> s = runComputeBenchmarks(0);
  EXPECT_TRUE(s.warnings.empty()) << s.warnings[0];

  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  EXPECT_EQ(s.value.CPU.Kernel, avx2 ? "avx2_fma_fp32" : "sse_fp32");
  EXPECT_EQ(s.value.CPU.IntegerKernel, avx2 ? "avx2_int32" : "scalar_int64");
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(s.value.CPU.Workers, CPU_COUNT(&allowed));
  EXPECT_EQ(s.value.Memory.Workers, s.value.CPU.Workers);
  EXPECT_EQ(s.value.Memory.Method, "stream_copy_triad_pointer_chase");
  EXPECT_GE(s.value.Memory.BufferBytes, 64 << 20);
  EXPECT_EQ(s.value.Memory.BufferBytes % 64, 0);
  for (double v : {s.value.CPU.SingleCoreFPGFLOPS, s.value.CPU.AllCoreFPGFLOPS, s.value.CPU.AllCoreIntGops,
                   s.value.Memory.CopyMiBPerSecond, s.value.Memory.TriadMiBPerSecond, s.value.Memory.PointerChaseNS})
    EXPECT_TRUE(std::isfinite(v) && v > 0) << v;
  // Three 0.55 s single-thread attempts and two 0.9 s all-thread attempts;
  // four 0.7 s stream attempts.
  EXPECT_GE(s.value.CPU.DurationSeconds, 3.4);
  EXPECT_GE(s.value.Memory.DurationSeconds, 2.8);
  EXPECT_EQ(s.value.CPU.Notes, "");
  EXPECT_EQ(s.value.Memory.Notes, "");
}

// As started under taskset, in a container with --cpuset-cpus or a service
// with AllowedCPUs=: one worker per processor it may use, not per online one.
TEST(NativeHelper, UnderTasksetOneProcessorOneWorker) {
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "needs two online processors";
  if (runCommand(std::chrono::seconds(30), "taskset", {"-c", "0", "true"}).err)
    GTEST_SKIP() << "taskset (util-linux) cannot pin to processor 0 here";
  ProcessResult r = runProcess("taskset", {"-c", "0", std::string(TORVANE_BINARY_DIR) + "/tools/native_bench"});
  ASSERT_FALSE(r.error) << r.error.message() << "\n" << r.err;
  const auto decoded = decodeComputeResult(r.out);
  ASSERT_FALSE(decoded.err) << decoded.err.message() << "\n" << r.out;
  EXPECT_EQ(decoded.value.CPU.Workers, 1);
  EXPECT_EQ(decoded.value.Memory.Workers, 1);
  EXPECT_GT(decoded.value.CPU.AllCoreFPGFLOPS, 0);
}

}  // namespace
