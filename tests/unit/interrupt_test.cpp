#include "interrupt.hpp"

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

Spawned startProbe(const std::string& root) { return spawnWithPipes({INTERRUPT_PROBE, root}); }

// Reads the probe's "ready" line, then waits until its sleeping child runs.
pid_t waitForChild(const Spawned& p) {
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && read(p.out, &c, 1) == 1) line += c;
  if (line != "ready\n") return -1;
  for (int i = 0; i < 5000; ++i) {
    auto kids = childrenOf(p.pid);
    if (!kids.empty()) return kids.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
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
  Spawned p = startProbe(tree.root());
  ASSERT_GT(p.pid, 0);
  pid_t child = waitForChild(p);
  ASSERT_GT(child, 0) << "probe did not start its child";
  ASSERT_TRUE(std::filesystem::exists(tree.path("tracked-file")));
  ASSERT_TRUE(std::filesystem::exists(tree.path("tracked-dir/inside")));

  for (int i = 0; i < count; ++i) kill(p.pid, sig);
  const auto [out, err, status] = finish(p);

  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << ", stdout: " << out;
  EXPECT_EQ(WTERMSIG(status), sig);
  EXPECT_EQ(out, "");  // nothing after "ready"
  EXPECT_EQ(err, "interrupted\n");
  EXPECT_FALSE(std::filesystem::exists(tree.path("tracked-file")));
  EXPECT_FALSE(std::filesystem::exists(tree.path("tracked-dir")));
  EXPECT_FALSE(processExists(child)) << "the child survived";
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest,
                         ::testing::Values(SignalCase{SIGINT, 1}, SignalCase{SIGTERM, 1}, SignalCase{SIGHUP, 1},
                                           SignalCase{SIGINT, 3}),
                         [](const auto& info) {
                           return std::string(sigabbrev_np(info.param.sig)) + "x" + std::to_string(info.param.count);
                         });

TEST(InterruptRegistry, CreateTrackedRegistersOnlyWhatWasMade) {
  TempTree tree;
  const std::string dir = tree.path("made");
  EXPECT_FALSE(interrupt::createTracked(dir, [] { return false; }));
  EXPECT_TRUE(interrupt::createTracked(dir, [&] { return ::mkdir(dir.c_str(), 0700) == 0; }));
  tree.write("made/file", "x");
  interrupt::removeTracked(dir);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
