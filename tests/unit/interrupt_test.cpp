// SPDX-License-Identifier: Apache-2.0
#include "interrupt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_tree.hpp"
#include "support/spawn.hpp"

namespace {

// The probe's root holds two paths it did not make; its own creates of them fail.
Spawned startProbe(const TempTree& tree, const SpawnSetup& setup = {}) {
  tree.write("existing-file", "keep");
  tree.write("existing-dir/keep", "keep");
  return spawnWithPipes({INTERRUPT_PROBE, tree.root()}, {}, setup);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads the probe's "ready" line (into line), then waits until its sleeping
// child runs the sleep program.
pid_t waitForChild(const Spawned& p, std::string& line) {
  char c;
  while (line.find('\n') == std::string::npos && read(p.out, &c, 1) == 1) line += c;
  if (line != "ready\n") return -1;
  for (int i = 0; i < 5000; ++i) {
    auto kids = childrenOf(p.pid);
    if (!kids.empty() && readFile("/proc/" + std::to_string(kids.front()) + "/comm") == "sleep\n") return kids.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

// After the probe ended by a signal: its own paths gone, the others intact,
// its child gone.
void expectCleanedUp(Spawned& p, const TempTree& tree, pid_t child, int sig) {
  const auto [out, err, status] = finish(p);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << ", stdout: " << out;
  EXPECT_EQ(WTERMSIG(status), sig);
  EXPECT_EQ(out, "");  // nothing after "ready"
  EXPECT_EQ(err, "interrupted\n");
  EXPECT_FALSE(std::filesystem::exists(tree.path("tracked-file")));
  EXPECT_FALSE(std::filesystem::exists(tree.path("tracked-dir")));
  EXPECT_EQ(readFile(tree.path("existing-file")), "keep");
  EXPECT_EQ(readFile(tree.path("existing-dir/keep")), "keep");
  EXPECT_FALSE(processExists(child)) << "the child survived";
}

struct SignalCase {
  int sig;
  int count;  // how many times it is sent in a row
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << sigabbrev_np(c.sig) << " x" << c.count; }

class InterruptTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(InterruptTest, RemovesTrackedPathsKillsTheChildAndEndsByTheSignal) {
  const auto [sig, count] = GetParam();
  TempTree tree;
  Spawned p = startProbe(tree);
  ASSERT_GT(p.pid, 0);
  std::string line;
  pid_t child = waitForChild(p, line);
  ASSERT_GT(child, 0) << "probe did not start its child; it said: " << line;
  ASSERT_TRUE(std::filesystem::exists(tree.path("tracked-file")));
  ASSERT_TRUE(std::filesystem::exists(tree.path("tracked-dir/inside")));

  for (int i = 0; i < count; ++i) kill(p.pid, sig);
  expectCleanedUp(p, tree, child, sig);
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest,
                         ::testing::Values(SignalCase{SIGINT, 1}, SignalCase{SIGTERM, 1}, SignalCase{SIGHUP, 1},
                                           SignalCase{SIGINT, 3}),
                         [](const auto& info) {
                           return std::string(sigabbrev_np(info.param.sig)) + "x" + std::to_string(info.param.count);
                         });

// A signal the probe was started ignoring stays ignored, in the probe and in
// its child; SIGCHLD, though, is back to its default so children can be
// waited for (the probe's short child before "ready" shows that).
struct IgnoredCase {
  int ignored;
  bool childIgnores;
  int then;  // the handled signal that ends the probe afterwards
};

void PrintTo(const IgnoredCase& c, std::ostream* os) { *os << sigabbrev_np(c.ignored); }

class StartedIgnoring : public ::testing::TestWithParam<IgnoredCase> {};

TEST_P(StartedIgnoring, StaysIgnoredAndTheOthersStillCleanUp) {
  const auto [ignored, childIgnores, then] = GetParam();
  TempTree tree;
  Spawned p = startProbe(tree, {.ignored = {ignored}});
  ASSERT_GT(p.pid, 0);
  std::string line;
  pid_t child = waitForChild(p, line);
  ASSERT_GT(child, 0) << "probe did not start its child; it said: " << line;
  EXPECT_EQ(ignores(child, ignored), childIgnores);
  for (int other : {SIGINT, SIGTERM, SIGHUP}) {
    if (other == ignored) continue;
    EXPECT_FALSE(ignores(child, other)) << sigabbrev_np(other);
  }

  // Had the probe taken the first signal, it would end by it: a pending
  // SIGINT or SIGHUP is taken before a later SIGTERM.
  kill(p.pid, ignored);
  kill(p.pid, then);
  expectCleanedUp(p, tree, child, then);
}

INSTANTIATE_TEST_SUITE_P(Signals, StartedIgnoring,
                         ::testing::Values(IgnoredCase{SIGINT, true, SIGTERM}, IgnoredCase{SIGHUP, true, SIGTERM},
                                           IgnoredCase{SIGTERM, true, SIGINT}, IgnoredCase{SIGCHLD, false, SIGTERM}),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param.ignored)); });

TEST(InterruptRegistry, CreateTrackedRegistersOnlyWhatWasMade) {
  TempTree tree;
  const std::string dir = tree.path("made");
  EXPECT_FALSE(interrupt::createTracked(dir, [] { return false; }));
  EXPECT_TRUE(interrupt::createTracked(dir, [&] { return ::mkdir(dir.c_str(), 0700) == 0; }));
  tree.write("made/file", "x");
  interrupt::removeTracked(dir);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// A file tracked for removal by unlink: when its name has been replaced by
// a directory, nothing inside is deleted.
TEST(InterruptRegistry, FileRemovalNeverEntersADirectory) {
  TempTree tree;
  const std::string file = tree.path("file");
  ASSERT_TRUE(interrupt::createTracked(
      file, [&] { return ::close(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) == 0; },
      interrupt::Removal::File));
  interrupt::removeTracked(file);
  EXPECT_FALSE(std::filesystem::exists(file));

  ASSERT_TRUE(interrupt::createTracked(
      file, [&] { return ::close(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) == 0; },
      interrupt::Removal::File));
  std::filesystem::remove(file);
  tree.write("file/precious", "data");
  interrupt::removeTracked(file);
  EXPECT_TRUE(std::filesystem::exists(tree.path("file/precious")));
}

}  // namespace
