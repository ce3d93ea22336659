#include <gtest/gtest.h>

#include <cmath>

#include "fallback.hpp"

namespace {

// The whole portable path as the compute stage runs it (about 5 s).
TEST(PortableFallback, FillsBothRecordsWithTheNote) {
  const PortableResults r = runPortableFallback(0);
  const int w = portableWorkers();

  EXPECT_EQ(r.cpu.Kernel, portableFPKernel);
  EXPECT_EQ(r.cpu.IntegerKernel, portableIntKernel);
  EXPECT_EQ(r.cpu.Workers, w);
  EXPECT_EQ(r.cpu.DurationSeconds, 3.2);
  EXPECT_EQ(r.cpu.Notes, portableNote());
  for (double rate : {r.cpu.SingleCoreFPGFLOPS, r.cpu.AllCoreFPGFLOPS, r.cpu.AllCoreIntGops})
    EXPECT_TRUE(std::isfinite(rate) && rate > 0) << rate;

  EXPECT_EQ(r.memory.Method, portableMemoryMethod);
  EXPECT_EQ(r.memory.BufferBytes, 134217728);
  EXPECT_EQ(r.memory.Workers, w);
  EXPECT_EQ(r.memory.Notes, portableNote());
  for (double v : {r.memory.CopyMiBPerSecond, r.memory.TriadMiBPerSecond, r.memory.PointerChaseNS})
    EXPECT_TRUE(std::isfinite(v) && v > 0) << v;
  // Chase time (latency x steps) plus the two requested stream phases.
  const double chaseSeconds = r.memory.PointerChaseNS * 1e-9 * static_cast<double>(portableChaseSteps);
  EXPECT_GE(r.memory.DurationSeconds, 1.6 + chaseSeconds);
  EXPECT_LT(r.memory.DurationSeconds, 1.6 + chaseSeconds + 0.5);
}

}  // namespace
