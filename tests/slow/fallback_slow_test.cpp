// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cmath>

#include "fallback.hpp"

namespace {

// The whole portable path as the compute stage runs it (about 5 s).
TEST(PortableFallback, FillsBothRecordsWithTheNote) {
  const ComputeResult r = runPortableFallback(0);
  const int w = portableWorkers();

  EXPECT_EQ(r.CPU.Kernel, portableFPKernel);
  EXPECT_EQ(r.CPU.IntegerKernel, portableIntKernel);
  EXPECT_EQ(r.CPU.Workers, w);
  EXPECT_EQ(r.CPU.DurationSeconds, 3.2);
  EXPECT_EQ(r.CPU.Notes, portableNote());
  for (double rate : {r.CPU.SingleCoreFPGFLOPS, r.CPU.AllCoreFPGFLOPS, r.CPU.AllCoreIntGops})
    EXPECT_TRUE(std::isfinite(rate) && rate > 0) << rate;

  EXPECT_EQ(r.Memory.Method, portableMemoryMethod);
  EXPECT_EQ(r.Memory.BufferBytes, 134217728);
  EXPECT_EQ(r.Memory.Workers, w);
  EXPECT_EQ(r.Memory.Notes, portableNote());
  for (double v : {r.Memory.CopyMiBPerSecond, r.Memory.TriadMiBPerSecond, r.Memory.PointerChaseNS})
    EXPECT_TRUE(std::isfinite(v) && v > 0) << v;
  // Chase time (latency x steps) plus the two requested stream phases.
  const double chaseSeconds = r.Memory.PointerChaseNS * 1e-9 * static_cast<double>(portableChaseSteps);
  EXPECT_GE(r.Memory.DurationSeconds, 1.6 + chaseSeconds);
  EXPECT_LT(r.Memory.DurationSeconds, 1.6 + chaseSeconds + 0.5);
}

}  // namespace
