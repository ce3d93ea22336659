// SPDX-License-Identifier: Apache-2.0
// What bounds a helper run: the output kept from each pipe, the standard
// error quoted in a warning, and the deadline of the GPU and AI helpers.
// Each driver runs shell-script images through the real extract, run and
// cleanup path.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai_internal.hpp"
#include "compute.hpp"
#include "fixtures/temp_tree.hpp"
#include "gpu.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;

HelperImage imageOf(const std::string& text) { return std::as_bytes(std::span(text.data(), text.size())); }

// What a stage made of a failed helper: the note of its record and its warnings.
struct Outcome {
  std::string note;
  std::vector<std::string> warnings;
};

struct Driver {
  const char* name;
  std::function<Outcome(HelperImage, std::chrono::seconds deadline)> run;
};

const Driver kNative{"native", [](HelperImage image, std::chrono::seconds) {
                       // The portable path is not what is tested here.
                       auto portable = [](uint64_t) {
                         ComputeResult p;
                         p.CPU.Notes = "portable";
                         return p;
                       };
                       StageResult<ComputeResult> s = runComputeBenchmarks(0, image, portable);
                       return Outcome{s.value.CPU.Notes, s.warnings};
                     }};
const Driver kGPU{"gpu", [](HelperImage image, std::chrono::seconds deadline) {
                    StageResult<GPUResult> s =
                        runGPUBenchmark(std::filesystem::temp_directory_path().string(), image, deadline);
                    return Outcome{s.value.Notes, s.warnings};
                  }};
const Driver kAI{"ai", [](HelperImage image, std::chrono::seconds deadline) {
                   StageResult<AIResult> s = runAIBenchmark(image, {}, deadline);
                   return Outcome{s.value.Notes, s.warnings};
                 }};

long peakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A private TMPDIR, so that leftovers can be seen.
class HelperLimits : public ::testing::Test {
 protected:
  void SetUp() override { tmpdir_.emplace("TMPDIR", tmp_.root()); }
  void TearDown() override { tmpdir_.reset(); }
  bool nothingLeft() const { return std::filesystem::is_empty(tmp_.root()); }

  TempTree tmp_;
  std::optional<ScopedEnv> tmpdir_;
};

// 100 MiB of 'o' on standard output and 100 MiB of 'e' on standard error.
std::string floodScript(int status) {
  return "#!/bin/sh\n"
         "head -c 104857600 /dev/zero | tr '\\0' o\n"
         "head -c 104857600 /dev/zero | tr '\\0' e >&2\n"
         "exit " +
         std::to_string(status) + "\n";
}

TEST_F(HelperLimits, FloodedOutputIsCutAndCountsAsInvalid) {
  const std::string image = floodScript(0);
  struct Case {
    Driver driver;
    std::string note, warning;
  } cases[] = {
      {kNative, "portable", "native helper: invalid helper output: standard output larger than 16 MiB"},
      {kGPU, "invalid GPU helper output", "gpu benchmark: standard output larger than 16 MiB"},
      {kAI, "invalid AI helper output", "ai benchmark: standard output larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver.name);
    const long before = peakRssKiB();
    const Outcome o = c.driver.run(imageOf(image), kDeviceHelperDeadline);
    // 16 MiB kept of 200 MiB written. The slack is for the allocator and for
    // the sanitizer's quarantine of freed buffers; keeping everything would
    // grow by more than 200 MiB.
    EXPECT_LT(peakRssKiB() - before, 96 * 1024);
    EXPECT_EQ(o.note, c.note);
    EXPECT_EQ(o.warnings, std::vector<std::string>{c.warning});
    EXPECT_TRUE(nothingLeft());
  }
}

TEST_F(HelperLimits, AWarningQuotesTheFirstThousandBytesOfStandardError) {
  const Outcome o = kNative.run(imageOf(floodScript(3)), kDeviceHelperDeadline);
  EXPECT_EQ(o.warnings, std::vector<std::string>{
                            "native helper: helper failed: exit status 3 (stderr=" + std::string(1000, 'e') + ")"});
  // Shorter standard error is quoted whole.
  const Outcome shortErr = kNative.run(imageOf("#!/bin/sh\nprintf '%999s|' '' >&2\nexit 4\n"), kDeviceHelperDeadline);
  EXPECT_EQ(
      shortErr.warnings,
      std::vector<std::string>{"native helper: helper failed: exit status 4 (stderr=" + std::string(999, ' ') + "|)"});
  EXPECT_TRUE(nothingLeft());
}

TEST_F(HelperLimits, DeviceHelpersAreKilledAtTheirDeadline) {
  // The helper itself sleeps (exec), so the kill reaches the sleeper.
  const std::string image = "#!/bin/sh\nexec sleep 60\n";
  struct Case {
    Driver driver;
    std::string note, warning;
  } cases[] = {
      {kGPU, "GPU helper failed", "gpu benchmark: helper timed out after 1 s"},
      {kAI, "AI helper failed", "ai benchmark: helper timed out after 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver.name);
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = c.driver.run(imageOf(image), 1s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50s) << "not killed at the deadline";
    EXPECT_EQ(o.note, c.note);
    EXPECT_EQ(o.warnings, std::vector<std::string>{c.warning});
    EXPECT_TRUE(nothingLeft());
  }
}

TEST_F(HelperLimits, AHelperWithinItsDeadlineIsRead) {
  const Outcome gpu = kGPU.run(imageOf("#!/bin/sh\nsleep 1\necho '{\"notes\": \"late but fine\"}'\n"), 30s);
  EXPECT_EQ(gpu.note, "late but fine");
  EXPECT_TRUE(gpu.warnings.empty());
}

}  // namespace
