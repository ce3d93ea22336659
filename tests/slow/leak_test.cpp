// SPDX-License-Identifier: Apache-2.0
// A whole run, and each device stage with its real helper, gives back every
// descriptor, child process, file and directory it took.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "ai.hpp"
#include "bench.hpp"
#include "fixtures/temp_tree.hpp"
#include "gpu.hpp"
#include "support/scoped_env.hpp"
#include "support/spawn.hpp"

namespace {

std::set<std::string> openDescriptors() {
  std::set<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fds.insert(e.path().filename().string() + " -> " + std::filesystem::read_symlink(e.path(), ec).string());
  }
  return fds;
}

class NoLeaks : public ::testing::Test {
 protected:
  void SetUp() override {
    tmpdir_.emplace("TMPDIR", tmp.root());
    before_ = openDescriptors();
  }
  void TearDown() override {
    // The directory_iterator of openDescriptors itself is closed again by now.
    EXPECT_EQ(openDescriptors(), before_);
    EXPECT_TRUE(childrenOf(getpid()).empty());
    EXPECT_TRUE(std::filesystem::is_empty(tmp.root())) << "left in TMPDIR";
    EXPECT_TRUE(std::filesystem::is_empty(work.root())) << "left in the work directory";
    tmpdir_.reset();
  }
  TempTree tmp, work;

 private:
  std::optional<ScopedEnv> tmpdir_;
  std::set<std::string> before_;
};

TEST_F(NoLeaks, FullRunWithoutDeviceStages) {
  auto r = runBenchmarks({work.root(), true, true});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_GT(r.value.Disk.FileSizeBytes, 0);
}

TEST_F(NoLeaks, GPUStage) {
  auto r = runGPUBenchmark(work.root());
  EXPECT_FALSE(r.value.Notes.empty());  // no GPU here: a note says why
}

TEST_F(NoLeaks, AIStage) {
  auto r = runAIBenchmark();
  EXPECT_FALSE(r.value.Notes.empty());
}

}  // namespace
