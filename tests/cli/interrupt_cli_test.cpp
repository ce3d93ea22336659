// SPDX-License-Identifier: Apache-2.0
// Interrupting a real run: what it made is removed, its helper is killed, and
// it ends by the signal with one line on standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_tree.hpp"
#include "support/spawn.hpp"

namespace {

bool hasEntry(const std::string& dir, const std::string& prefix) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) return true;
  return false;
}

bool isEmpty(const std::string& dir) { return std::filesystem::is_empty(dir); }

// Whether process pid holds a descriptor on a file inside dir: the disk
// stage's file has no name there when the system offers unnamed files.
bool holdsFileIn(pid_t pid, const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkEc;
    const std::string target = std::filesystem::read_symlink(e.path(), linkEc).string();
    if (!linkEc && target.rfind(dir + "/", 0) == 0) return true;
  }
  return false;
}

// The largest file process pid holds open inside dir, in bytes (0 for none).
int64_t heldFileSize(pid_t pid, const std::string& dir) {
  int64_t largest = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkEc;
    const std::string target = std::filesystem::read_symlink(e.path(), linkEc).string();
    struct stat st {};
    if (!linkEc && target.rfind(dir + "/", 0) == 0 && stat(e.path().c_str(), &st) == 0)
      largest = std::max<int64_t>(largest, st.st_size);
  }
  return largest;
}

// Bytes process pid has passed to write calls (wchar of /proc/PID/io).
int64_t bytesWritten(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  int64_t value = 0;
  while (in >> key >> value)
    if (key == "wchar:") return value;
  return -1;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

struct TorvaneRun {
  TempTree work, tmp;
  Spawned p;
  explicit TorvaneRun(std::vector<std::string> flags) {
    std::vector<std::string> argv = {TORVANE_BIN, "-workdir", work.root()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    p = spawnWithPipes(argv, {"TMPDIR=" + tmp.root()});
  }
};

void expectInterrupted(TorvaneRun& run, int sig) {
  auto [out, err, status] = finish(run.p);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\nstdout: " << out << "\nstderr: " << err;
  EXPECT_EQ(WTERMSIG(status), sig);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "interrupted\n");
  EXPECT_TRUE(isEmpty(run.work.root())) << "left in the work directory";
  EXPECT_TRUE(isEmpty(run.tmp.root())) << "left in TMPDIR";
}

TEST(CliInterrupt, DuringTheDiskStageTheTemporaryFileIsRemoved) {
  TorvaneRun run({"-skip-gpu", "-skip-ai"});
  ASSERT_GT(run.p.pid, 0);
  ASSERT_TRUE(waitFor([&] { return holdsFileIn(run.p.pid, run.work.root()); }, std::chrono::minutes(5)))
      << "the disk stage's file was never opened";
  kill(run.p.pid, SIGINT);
  expectInterrupted(run, SIGINT);
}

// A disk stage writes its file once, then 96 blocks of 4 KiB: a run that has
// written more than the largest file it held, and holds one again, is in the
// second repetition of the disk stage.
TEST(CliInterrupt, DuringTheSecondRepetitionOfTheDiskStageNothingIsLeft) {
  TorvaneRun run({"-skip-gpu", "-skip-ai", "-repeat", "2"});
  ASSERT_GT(run.p.pid, 0);
  int64_t largest = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        // Written before held is read: a file only grows, so in the first
        // repetition what was written never exceeds its size by more than
        // the sync writes.
        const int64_t written = bytesWritten(run.p.pid);
        const int64_t held = heldFileSize(run.p.pid, run.work.root());
        largest = std::max(largest, held);
        return held > 0 && written > largest + (1 << 20);
      },
      std::chrono::minutes(5)))
      << "the second repetition's file was never opened; largest file seen " << largest;
  kill(run.p.pid, SIGINT);
  expectInterrupted(run, SIGINT);
}

// Whichever helper comes first (the compute stage's, normally) is caught.
TEST(CliInterrupt, DuringAHelperRunTheHelperIsKilledAndItsDirectoryRemoved) {
  TorvaneRun run({});
  ASSERT_GT(run.p.pid, 0);
  pid_t helper = -1;
  ASSERT_TRUE(waitFor(
      [&] {
        if (!hasEntry(run.tmp.root(), "torvane-helper-")) return false;
        auto kids = childrenOf(run.p.pid);
        if (kids.empty()) return false;
        helper = kids.front();
        return true;
      },
      std::chrono::minutes(10)))
      << "no helper was started";
  kill(run.p.pid, SIGTERM);
  expectInterrupted(run, SIGTERM);
  EXPECT_FALSE(processExists(helper)) << "the helper survived";
}

}  // namespace
