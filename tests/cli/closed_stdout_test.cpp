// SPDX-License-Identifier: Apache-2.0
// Standard output closed: the JSON report cannot be delivered, so the run
// fails with status 1 and says why; the text report ignores write errors.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/temp_tree.hpp"
#include "process.hpp"

namespace {

struct ClosedStdoutCase {
  const char* name;
  const char* format;  // extra flag, or "" for text
  int exitStatus;
  std::string err;
};

void PrintTo(const ClosedStdoutCase& c, std::ostream* os) { *os << c.name; }

class CliClosedStdout : public ::testing::TestWithParam<ClosedStdoutCase> {};

TEST_P(CliClosedStdout, ExitStatusAndMessage) {
  const auto& c = GetParam();
  TempTree work;
  ProcessOptions o;
  o.timeout = std::chrono::minutes(10);  // only a guard against a hang
  // The shell closes descriptor 1 before it starts torvane.
  ProcessResult r = runProcess(
      "/bin/sh", {"-c", "exec \"$0\" -skip-gpu -skip-ai $1 -workdir \"$2\" >&-", TORVANE_BIN, c.format, work.root()},
      o);
  EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
  EXPECT_EQ(r.err, c.err);
  EXPECT_TRUE(std::filesystem::is_empty(work.root()));
}

INSTANTIATE_TEST_SUITE_P(Formats, CliClosedStdout,
                         ::testing::Values(ClosedStdoutCase{"json", "-json", 1,
                                                            "write /dev/stdout: Bad file descriptor\n"},
                                           ClosedStdoutCase{"text", "", 0, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
