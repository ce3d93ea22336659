// SPDX-License-Identifier: Apache-2.0
// A run at a terminal shows a status line that leaves nothing behind, and a
// run on busy processors says so. Two full runs, compared with each other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_tree.hpp"
#include "support/pty.hpp"
#include "support/spawn.hpp"

namespace {

using nlohmann::ordered_json;
const std::string bin = TORVANE_BIN;

// Keeps every processor busy until destroyed.
class Spinners {
 public:
  Spinners() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        for (;;) asm volatile("");  // spins until killed
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Spinners() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }
  size_t count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// Standard output from a pipe, standard error into a file.
struct PlainRun {
  std::string out, err;
  int status = -1;
};

PlainRun runWithStderrInFile(const std::vector<std::string>& argv, const std::string& errFile) {
  PlainRun r;
  int o[2];
  if (pipe(o) != 0) return r;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    if (e < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(o[1], 1);
    dup2(e, 2);
    close(o[0]), close(o[1]);
    execv(args[0], args.data());
    _exit(127);
  }
  close(o[1]);
  r.out = readAll(o[0]);
  close(o[0]);
  waitpid(pid, &r.status, 0);
  std::ifstream in(errFile, std::ios::binary);
  r.err.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

// The status line's drawings ("\r" text "ESC[K") and erasures ("\r" "ESC[K").
const std::regex kFrame("\r([^\r\n\x1b]*)\x1b\\[K");

// Stage and phase names in the order the status line showed them, each once.
std::vector<std::string> shownSteps(const std::string& raw) {
  std::vector<std::string> steps;
  for (std::sregex_iterator it(raw.begin(), raw.end(), kFrame), end; it != end; ++it) {
    const std::string text = (*it)[1];
    if (text.empty()) continue;
    std::smatch m;
    // spinner, stage[: phase], seconds in it, seconds in the run
    static const std::regex line(R"([|/\\-] (.+?)  \d+s  \(total \d+s\))");
    if (!std::regex_match(text, m, line)) {
      steps.push_back("<malformed: " + text + ">");
      continue;
    }
    if (steps.empty() || steps.back() != m[1]) steps.push_back(m[1]);
  }
  return steps;
}

TEST(ConditionsCli, TerminalRunThenRunOnBusyProcessors) {
  TempTree work;
  const std::vector<std::string> args = {bin, "-json", "-skip-gpu", "-skip-ai", "-workdir", work.root()};

  // At a terminal: the status line runs through the stages and is gone
  // before the report.
  const PtyRun tty = runOnPty(args, {"TERM=xterm"});
  ASSERT_TRUE(tty.started);
  ASSERT_TRUE(WIFEXITED(tty.status) && WEXITSTATUS(tty.status) == 0) << tty.raw;
  EXPECT_EQ(shownSteps(tty.raw),
            (std::vector<std::string>{"platform", "disk", "disk: sequential write", "disk: sequential read",
                                      "disk: random read", "disk: sync write", "CPU and memory", "I/O"}));
  const size_t report = tty.raw.find("{\r\n  \"name\"");
  ASSERT_NE(report, std::string::npos) << tty.raw;
  EXPECT_EQ(tty.raw.rfind("\r\x1b[K", report), report - 4) << "the line was not erased just before the report";
  EXPECT_EQ(tty.raw.find('\x1b', report), std::string::npos) << "status drawn after the report";

  std::string unexpected;
  const std::string screen = renderScreen(tty.raw, &unexpected);
  EXPECT_EQ(unexpected, "");
  // What the terminal shows is the report alone, line for line.
  std::string withoutFrames = std::regex_replace(tty.raw, kFrame, "");
  withoutFrames = std::regex_replace(withoutFrames, std::regex("\r\n"), "\n");
  EXPECT_EQ(screen, withoutFrames);
  EXPECT_EQ(screen, std::regex_replace(tty.raw.substr(report), std::regex("\r\n"), "\n"));
  ordered_json quiet;
  ASSERT_NO_THROW(quiet = ordered_json::parse(screen)) << screen;

  // On busy processors, standard error redirected to a file: nothing extra
  // there, and the compute stage is flagged.
  TempTree errDir;
  PlainRun busy;
  {
    Spinners spin;
    ASSERT_GT(spin.count(), 0u);
    busy = runWithStderrInFile(args, errDir.path("stderr"));
  }
  ASSERT_TRUE(WIFEXITED(busy.status) && WEXITSTATUS(busy.status) == 0) << busy.err;
  EXPECT_EQ(busy.err, "");
  ordered_json loaded;
  ASSERT_NO_THROW(loaded = ordered_json::parse(busy.out)) << busy.out;

  // The two reports have the same shape: same members, in the same order
  // (warnings aside, which differ by design).
  const auto keys = [](const ordered_json& o) {
    std::vector<std::string> k;
    for (const auto& [key, v] : o.items())
      if (key != "warnings") k.push_back(key);
    return k;
  };
  EXPECT_EQ(keys(quiet), keys(loaded));
  ASSERT_EQ(keys(loaded).back(), "conditions");
  EXPECT_EQ(keys(quiet["conditions"]), keys(loaded["conditions"]));

  const double quietShare = quiet["conditions"]["compute"].value("other_load_percent", -1.0);
  const double busyShare = loaded["conditions"]["compute"].value("other_load_percent", -1.0);
  ASSERT_GE(quietShare, 0) << quiet["conditions"];
  EXPECT_GT(busyShare, 10) << loaded["conditions"];
  // The machine may be busy anyway; the spinners must still show.
  EXPECT_GT(busyShare, quietShare) << quiet["conditions"] << loaded["conditions"];

  bool warned = false;
  for (const auto& w : loaded.value("warnings", ordered_json::array())) {
    const std::string text = w.get<std::string>();
    warned |= std::regex_match(text, std::regex("compute: other processes used [0-9]+% of the processors during the "
                                                "measurement; the CPU and memory figures are probably low"));
  }
  EXPECT_TRUE(warned) << loaded.value("warnings", ordered_json::array());
}

// Interrupted at a terminal: the status line is erased before "interrupted".
TEST(ConditionsCli, InterruptAtATerminalErasesTheStatusLineFirst) {
  TempTree work;
  bool sent = false;
  const PtyRun tty = runOnPty({bin, "-skip-gpu", "-skip-ai", "-workdir", work.root()}, {"TERM=xterm"},
                              [&](const std::string& raw, pid_t pid) {
                                if (!sent && raw.find(" disk") != std::string::npos) {
                                  kill(pid, SIGINT);
                                  sent = true;
                                }
                              });
  ASSERT_TRUE(tty.started);
  ASSERT_TRUE(sent) << tty.raw;
  ASSERT_TRUE(WIFSIGNALED(tty.status)) << tty.raw;
  EXPECT_EQ(WTERMSIG(tty.status), SIGINT);
  std::string unexpected;
  EXPECT_EQ(renderScreen(tty.raw, &unexpected), "interrupted\n") << tty.raw;
  EXPECT_EQ(unexpected, "");
  const std::string tail = "\r\x1b[Kinterrupted\r\n";
  ASSERT_GE(tty.raw.size(), tail.size());
  EXPECT_EQ(tty.raw.substr(tty.raw.size() - tail.size()), tail);
  EXPECT_TRUE(std::filesystem::is_empty(work.root()));
}

}  // namespace
