// SPDX-License-Identifier: Apache-2.0
#include "process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "fixtures/temp_tree.hpp"
#include "helpers.hpp"
#include "support/scoped_env.hpp"

namespace {

// Runs real child processes through runProcess and checks what comes back: both captured streams,
// the way the child ended, the byte limits, the deadline and the working directory. A table of
// shell scripts covers the ordinary endings, and each of those runs also compares the number of
// open descriptors before and after. The last tests write a small script out with
// extractEmbeddedBinary, run it by its path and then call its cleanup, which must take the
// directory away too.
size_t openDescriptors() {
  size_t n = 0;
  // The iterator holds a descriptor of its own while it counts. Every call includes it, so it
  // cancels out when two counts are compared.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The error field is the expected message, empty for success. A normal end has termSignal 0, and a
// death by signal has exitStatus -1.
struct ProcessCase {
  const char* name;
  std::string script;
  std::string out, err, error;
  int exitStatus, termSignal;
};

// GoogleTest finds this by argument lookup. Without it a parameter would be printed as a dump of
// the struct's bytes.
void PrintTo(const ProcessCase& c, std::ostream* os) { *os << c.name; }

class RunProcessTest : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(RunProcessTest, CapturesOutputAndReportsHowTheChildEnded) {
  const auto& c = GetParam();
  const size_t fdsBefore = openDescriptors();
  ProcessResult r = runProcess("/bin/sh", {"-c", c.script});
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.error.message(), c.error);
  EXPECT_EQ(r.exitStatus, c.exitStatus);
  EXPECT_EQ(r.termSignal, c.termSignal);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(openDescriptors(), fdsBefore);
}

// "cat" returns only if stdin is at its end, and "$$" makes the shell itself the process that
// dies. In large_output a million bytes pass between the child's own processes, while only the
// count reaches the parent.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunProcessTest,
    ::testing::Values(ProcessCase{"both_streams", "printf out; printf err >&2", "out", "err", "", 0, 0},
                      ProcessCase{"stdin_is_empty", "cat; echo done", "done\n", "", "", 0, 0},
                      ProcessCase{"exit_status", "echo partial; exit 3", "partial\n", "", "exit status 3", 3, 0},
                      ProcessCase{"killed", "kill -9 $$", "", "", "signal: killed", -1, 9},
                      ProcessCase{"large_output", "head -c 1000000 /dev/zero | tr '\\0' x | wc -c", "1000000\n", "", "",
                                  0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunProcess, KeepsAtMostTheLimitOfEachPipeAndReadsOnToTheEnd) {
  // The cut field is for stdout only. With 9 bytes and limit 10, stdout is whole but stderr,
  // limited to 5, is cut. Exactly 10 bytes at limit 10 is not a cut.
  struct Case {
    size_t written, limit;
    bool cut;
  } cases[] = {{0, 0, false},  {9, 10, false},     {10, 10, false},
               {11, 10, true}, {300000, 10, true}, {300000, 70000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.written) + " bytes, limit " + std::to_string(c.limit));
    const std::string n = std::to_string(c.written);
    ProcessOptions o;
    o.maxOutBytes = c.limit;
    o.maxErrBytes = c.limit / 2;
    // The last line runs only when both writes went through in full.
    ProcessResult r = runProcess(
        "/bin/sh",
        {"-c", "head -c " + n + " /dev/zero | tr '\\0' o && head -c " + n + " /dev/zero | tr '\\0' e >&2 && exit 7"},
        o);
    // A reader that stopped at its limit would leave tr blocked on a full pipe or killed by
    // SIGPIPE, and the shell would not reach exit 7.
    EXPECT_EQ(r.exitStatus, 7);
    EXPECT_EQ(r.out, std::string(std::min(c.written, c.limit), 'o'));
    EXPECT_EQ(r.err, std::string(std::min(c.written, c.limit / 2), 'e'));
    EXPECT_EQ(r.outCut, c.cut);
    EXPECT_EQ(r.errCut, c.written > c.limit / 2);
  }
}

TEST(RunProcess, DefaultLimitsAreSixteenMiBAndSixtyFourKiB) {
  // Both amounts lie just above the limits: 17000000 against 16777216 bytes, and 70000 against
  // 65536. Being cut does not count as an error.
  ProcessResult r = runProcess("/bin/sh", {"-c", "head -c 17000000 /dev/zero; head -c 70000 /dev/zero >&2"});
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.out.size(), size_t{16} << 20);
  EXPECT_EQ(r.err.size(), size_t{64} << 10);
  EXPECT_TRUE(r.outCut);
  EXPECT_TRUE(r.errCut);
}

TEST(RunProcess, MissingProgramIsAStartError) {
  ProcessResult r = runProcess("/nonexistent/prog", {});
  EXPECT_EQ(r.error.message(), "fork/exec /nonexistent/prog: No such file or directory");
}

TEST(RunProcess, DeadlineKillsTheChildEvenWhenItClosedItsOutputs) {
  // The second script closes both pipes at once, so end of output must not lead to a wait without
  // a deadline.
  for (const char* script : {"sleep 30", "exec >&- 2>&-; sleep 30"}) {
    auto start = std::chrono::steady_clock::now();
    ProcessOptions o;
    o.timeout = std::chrono::milliseconds(200);
    ProcessResult r = runProcess("/bin/sh", {"-c", script}, o);
    EXPECT_TRUE(r.timedOut) << script;
    EXPECT_EQ(r.termSignal, 9) << script;
    // Ten seconds leaves room for a slow machine, yet is well short of the 30 second sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << script;
  }
}

TEST(RunProcess, RunsInTheGivenDirectory) {
  TempTree tree;
  ProcessOptions o;
  o.workingDirectory = tree.root();
  ProcessResult r = runProcess("pwd", {}, o);
  // pwd prints the path with symbolic links resolved, so the expected path is made canonical too.
  EXPECT_EQ(r.out, std::filesystem::canonical(tree.root()).string() + "\n");
}

TEST(ExtractEmbeddedBinary, WritesAPrivateExecutableAndRemovesItAfterwards) {
  const std::string script = "#!/bin/sh\necho hello from $0\n";
  const HelperImage image(reinterpret_cast<const std::byte*>(script.data()), script.size());
  ExtractedHelper h = extractEmbeddedBinary("torvane-test-*", image);
  ASSERT_FALSE(h.err) << h.err.message();
  const auto file = std::filesystem::path(h.path);
  const auto dir = file.parent_path();
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(dir.filename().string().rfind("torvane-helper-", 0), 0u);
  EXPECT_EQ(file.filename().string().rfind("torvane-test-", 0), 0u);
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            static_cast<std::filesystem::perms>(0755));
  ProcessResult r = runExtractedHelper(h.path);
  EXPECT_EQ(r.out, "hello from " + h.path + "\n");
  h.cleanup();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(ExtractEmbeddedBinary, FailsCleanlyWhenTheTemporaryDirectoryIsMissing) {
  TempTree tree;
  const std::string missing = tree.path("missing");
  const std::byte b{0};
  // TMPDIR is changed only inside the lambda, so it is restored before the checks run.
  ExtractedHelper h = [&] {
    ScopedEnv tmpdir("TMPDIR", missing);
    return extractEmbeddedBinary("x-*", HelperImage(&b, 1));
  }();
  EXPECT_TRUE(h.err);
  EXPECT_EQ(h.err.message().rfind("mkdir " + missing + "/torvane-helper-", 0), 0u) << h.err.message();
  EXPECT_TRUE(h.path.empty());
  h.cleanup();  // a no-op, and safe to call
}

}  // namespace
