// SPDX-License-Identifier: Apache-2.0
// The compute stage's driver, run through the real extract/run/cleanup path
// with small shell-script images standing in for the native helper.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "compute.hpp"
#include "fixtures/temp_tree.hpp"
#include "support/scoped_env.hpp"
#include "util.hpp"

namespace {

// Each char is cast by value, so bytes outside ASCII keep their bit pattern. Empty text gives an
// empty vector.
std::vector<std::byte> bytesOf(const std::string& text) {
  std::vector<std::byte> v(text.size());
  for (size_t i = 0; i < text.size(); ++i) v[i] = static_cast<std::byte>(text[i]);
  return v;
}

// The interpreter line has to be the very first bytes of the image, because that is where the
// kernel looks when it executes a text file. The bodies passed in hold just the shell commands.
std::vector<std::byte> script(const std::string& body) { return bytesOf("#!/bin/sh\n" + body); }

// The helper's object: the report's cpu and memory sections.
const std::string goodObject = R"({
  "cpu": {
    "single_core_fp_gflops": 101.500000,
    "all_core_fp_gflops": 190.250000,
    "all_core_int_gops": 40.125000,
    "workers": 2,
    "kernel": "avx2_fma_fp32",
    "integer_kernel": "avx2_int32",
    "duration_seconds": 4.001
  },
  "memory": {
    "copy_mib_s": 12345.678901,
    "triad_mib_s": 13000.500000,
    "pointer_chase_ns": 97.500000,
    "buffer_bytes": 268435456,
    "workers": 3,
    "method": "stream_copy_triad_pointer_chase",
    "duration_seconds": 31.999
  }
}
)";

// Prints text verbatim on standard output.
std::string printOut(const std::string& text) { return "cat <<'JSON_END'\n" + text + "JSON_END\n"; }

// Points TMPDIR at a fresh directory for the test, so that leftovers can be
// counted without seeing other runs.
class NativeDriver : public ::testing::Test {
 protected:
  // The override is built here rather than as a plain member because it needs the root of tmp_,
  // which is constructed first.
  void SetUp() override { tmpdir_.emplace("TMPDIR", tmp_.root()); }
  // Dropped here, before the members are destroyed, so TMPDIR stops being overridden while the
  // directory still exists.
  void TearDown() override { tmpdir_.reset(); }
  // Counts by name prefix, so other entries in the directory do not matter. The tests expect 0
  // after a run, whether it succeeded or failed.
  size_t helperDirs() const { return listEntries(tmp_.root(), "torvane-helper-").size(); }

  TempTree tmp_;
  std::optional<ScopedEnv> tmpdir_;
};

TEST_F(NativeDriver, ReadsAGoodObjectAndIgnoresExtraKeysAndStderr) {
  std::string extra = goodObject;
  // goodObject opens with a brace and a newline, so offset 2 is the start of its second line. The
  // new keys join the top-level object, and their trailing comma separates them from "cpu".
  extra.insert(2, "\"gpu_name\": \"not ours\", \"nested\": {\"x\": [1, 2.5]},\n");
  // The search runs on the text already lengthened above. The match is 8 characters long and a
  // newline follows it, so adding 9 lands on the first line inside the cpu section.
  extra.insert(extra.find("\"cpu\": {") + 9, "\"turbo\": [\"on\"],\n");
  // The second body also writes to standard error and exits with 0. It passes only if that text is
  // kept out of the JSON and is not taken as a failure.
  for (const std::string& body : {printOut(goodObject), printOut(extra) + "echo 'note on stderr' >&2\n"}) {
    const auto image = script(body);
    const auto r = runEmbeddedNativeHelper(image);
    ASSERT_FALSE(r.err) << r.err.message();
    const CPUResult& c = r.value.CPU;
    EXPECT_EQ(c.SingleCoreFPGFLOPS, 101.5);
    EXPECT_EQ(c.AllCoreFPGFLOPS, 190.25);
    EXPECT_EQ(c.AllCoreIntGops, 40.125);
    EXPECT_EQ(c.Workers, 2);
    EXPECT_EQ(c.Kernel, "avx2_fma_fp32");
    EXPECT_EQ(c.IntegerKernel, "avx2_int32");
    EXPECT_EQ(c.DurationSeconds, 4.001);
    // The object has no key for notes, so the field keeps its default. The same holds for the
    // memory section.
    EXPECT_EQ(c.Notes, "");
    const MemoryResult& m = r.value.Memory;
    // The comparison is exact: the reader has to turn the decimal text into the same double that
    // the compiler makes of this literal.
    EXPECT_EQ(m.CopyMiBPerSecond, 12345.678901);
    EXPECT_EQ(m.TriadMiBPerSecond, 13000.5);
    EXPECT_EQ(m.PointerChaseNS, 97.5);
    EXPECT_EQ(m.BufferBytes, 268435456);
    EXPECT_EQ(m.Workers, 3);
    EXPECT_EQ(m.Method, "stream_copy_triad_pointer_chase");
    EXPECT_EQ(m.DurationSeconds, 31.999);
    EXPECT_EQ(m.Notes, "");
    EXPECT_EQ(helperDirs(), 0u);
  }
}

TEST_F(NativeDriver, MissingKeysStayZero) {
  // Both texts end in a newline because printOut puts the here-document's closing word straight
  // after them, and the shell wants that word on a line of its own. The first text lacks the
  // memory section and has blanks around the object; the second has the section but leaves it
  // empty.
  for (const char* text : {"  {\"cpu\": {\"workers\": 4}}  \n\n", "{\"cpu\": {\"workers\": 4}, \"memory\": {}}\n"}) {
    const auto r = runEmbeddedNativeHelper(script(printOut(text)));
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value.CPU.Workers, 4) << text;
    EXPECT_EQ(r.value.CPU.SingleCoreFPGFLOPS, 0) << text;
    EXPECT_EQ(r.value.CPU.Kernel, "") << text;
    EXPECT_EQ(r.value.Memory.BufferBytes, 0) << text;
    EXPECT_EQ(r.value.Memory.Method, "") << text;
  }
}

// Every failure: the error text, and nothing left in the temporary directory.
TEST_F(NativeDriver, FailuresGiveTheirErrorsAndLeaveNothingBehind) {
  // Works on a copy, so goodObject stays intact for the next case. The searched text must occur,
  // since std::string::replace throws on the npos that a failed find returns. Just the first match
  // changes: "workers": 2 is found in the cpu section, while the memory section has 3.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::vector<std::byte> image;
    std::string wantPrefix;  // the whole text when wantExact
    // False where the text goes on with details of the parser or the start error, which the table
    // does not pin down.
    bool wantExact;
  } cases[] = {
      {"object then exit 1", script(printOut(goodObject) + "exit 1\n"), "helper failed: exit status 1 (stderr=)", true},
      {"exit 3 with stderr", script("printf 'boom\\n  ' >&2\nexit 3\n"),
       "helper failed: exit status 3 (stderr=boom\n  )", true},
      {"killed by a signal", script("kill -KILL $$\n"), "helper failed: signal: killed (stderr=)", true},
      {"not JSON", script("echo 'cpu 1.0 GFLOPS'\n"), "invalid helper output: ", false},
      {"empty output", script("true\n"), "invalid helper output: ", false},
      {"two values", script(printOut(goodObject + "{}\n")), "invalid helper output: ", false},
      {"an array", script("echo '[1, 2]'\n"), "invalid helper output: ", false},
      {"integer field as 8.0", script(printOut(replace(goodObject, "\"workers\": 2", "\"workers\": 8.0"))),
       "invalid helper output: json: cannot read number into field \"cpu.workers\" of type int64", true},
      {"integer field with exponent",
       script(printOut(replace(goodObject, "\"buffer_bytes\": 268435456", "\"buffer_bytes\": 2e8"))),
       "invalid helper output: json: cannot read number into field \"memory.buffer_bytes\" of type int64", true},
      {"string field as number", script(printOut(replace(goodObject, "\"avx2_int32\"", "32"))),
       "invalid helper output: json: cannot read number into field \"cpu.integer_kernel\" of type string", true},
      {"number field as string", script(printOut(replace(goodObject, "97.500000", "\"97.5\""))),
       "invalid helper output: json: cannot read string into field \"memory.pointer_chase_ns\" of type float64", true},
      {"a section as a number", script(printOut("{\"cpu\": 1}\n")),
       "invalid helper output: json: cannot read number into field \"cpu\" of type object", true},
      {"a section as a string",
       script(printOut(replace(goodObject, "\"memory\": {", "\"memory\": \"fast\", \"x\": {"))),
       "invalid helper output: json: cannot read string into field \"memory\" of type object", true},
      {"cannot be executed",
       bytesOf("\x7f"
               "ELF but not really"),
       "helper failed: ", false},
      {"empty image", {}, "native helper not embedded for this build", true},
  };
  for (const auto& c : cases) {
    const auto r = runEmbeddedNativeHelper(c.image);
    ASSERT_TRUE(r.err) << c.name;
    // For the other cases, rfind with position 0 can match at the very start and nowhere else, so
    // it works as a starts-with test.
    if (c.wantExact)
      EXPECT_EQ(r.err.message(), c.wantPrefix) << c.name;
    else
      EXPECT_EQ(r.err.message().rfind(c.wantPrefix, 0), 0u) << c.name << ": " << r.err.message();
    // A failed run hands back defaults, not what was read so far. In "string field as number" the
    // workers and kernel values stand before the bad key and are valid, and in "object then exit
    // 1" the whole object is good, yet neither reaches the result.
    EXPECT_EQ(r.value.CPU.Workers, 0) << c.name;
    EXPECT_EQ(r.value.CPU.Kernel, "") << c.name;
    EXPECT_EQ(helperDirs(), 0u) << c.name;
  }
}

// The image is neither a known binary format nor a script with an interpreter line, so the kernel
// refuses to execute it. Falling back to a shell, as execvp does, would run the text and end in an
// exit status instead.
TEST_F(NativeDriver, AHelperThatCannotStartIsNotReportedAsAnExit) {
  const auto r = runEmbeddedNativeHelper(bytesOf("plain text, no interpreter line\n"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().rfind("helper failed: ", 0), 0u) << r.err.message();
  // No process ran, so the message has no captured stderr and no status to quote.
  EXPECT_EQ(r.err.message().find("stderr="), std::string::npos) << r.err.message();
  EXPECT_EQ(r.err.message().find("exit status"), std::string::npos) << r.err.message();
  EXPECT_TRUE(r.err.cause()) << "the start error stays attached";
  EXPECT_EQ(helperDirs(), 0u);
}

TEST_F(NativeDriver, TmpdirPointingNowhereFailsExtraction) {
  const std::string nowhere = tmp_.path("missing/dir");
  // Replaces the value that SetUp installed. The image itself is a good one, so the error can come
  // just from the directory that does not exist.
  setenv("TMPDIR", nowhere.c_str(), 1);
  const auto r = runEmbeddedNativeHelper(script(printOut(goodObject)));
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message().find(nowhere), std::string::npos) << r.err.message();
  EXPECT_EQ(r.err.cause(), std::errc::no_such_file_or_directory);
}

// The stage: one warning and the portable records on failure, the helper's
// figures and no warning on success; the helper's directory is gone before
// the portable path starts.
TEST_F(NativeDriver, StageFallsBackWithOneWarningAfterCleanup) {
  int calls = 0;
  uint64_t seenMemory = 0;
  // A start value that differs from the expected 0, so the check below passes only if the fallback
  // ran and took its own count.
  size_t dirsDuringFallback = 99;
  auto fallback = [&](uint64_t memoryBytes) {
    ++calls;
    seenMemory = memoryBytes;
    // Counted inside the callback because a count taken after the stage returns could not tell
    // whether cleanup came before or after the portable path.
    dirsDuringFallback = helperDirs();
    ComputeResult p;
    p.CPU.Kernel = portableFPKernel;
    p.CPU.Notes = portableNote();
    p.Memory.Method = portableMemoryMethod;
    p.Memory.Notes = portableNote();
    return p;
  };
  struct Case {
    const char* name;
    std::vector<std::byte> image;
    std::string warning;
  } cases[] = {
      {"exit 3", script("echo partial\nexit 3\n"), "native helper: helper failed: exit status 3 (stderr=)"},
      {"bad JSON", script("echo '{\"cpu\": {\"workers\": 8.0}}'\n"), ""},
      {"empty image", {}, "native helper: native helper not embedded for this build"},
  };
  for (const auto& c : cases) {
    // The counter is shared by all cases through the lambda's reference capture, so each case
    // starts it again from 0.
    calls = 0;
    // The memory size is an arbitrary figure; finding it in seenMemory shows that the stage passes
    // its argument on unchanged.
    const StageResult<ComputeResult> s = runComputeBenchmarks(123456789, c.image, fallback);
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(seenMemory, 123456789u) << c.name;
    EXPECT_EQ(dirsDuringFallback, 0u) << c.name;
    // An assertion, not an expectation, because the next lines read warnings[0].
    ASSERT_EQ(s.warnings.size(), 1u) << c.name;
    // An empty warning in the table marks the case whose message ends in parser detail, so just
    // its fixed beginning is compared.
    if (c.warning.empty())
      EXPECT_EQ(s.warnings[0].rfind("native helper: invalid helper output: ", 0), 0u) << s.warnings[0];
    else
      EXPECT_EQ(s.warnings[0], c.warning) << c.name;
    EXPECT_EQ(s.value.CPU.Kernel, portableFPKernel) << c.name;
    EXPECT_EQ(s.value.CPU.Notes, portableNote()) << c.name;
    EXPECT_EQ(s.value.Memory.Method, portableMemoryMethod) << c.name;
    EXPECT_EQ(s.value.Memory.Notes, portableNote()) << c.name;
    EXPECT_EQ(helperDirs(), 0u) << c.name;
  }

  // Reset once more, so that the 0 checked below means the fallback stayed unused in this run.
  calls = 0;
  const StageResult<ComputeResult> ok = runComputeBenchmarks(0, script(printOut(goodObject)), fallback);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(ok.warnings.empty());
  EXPECT_EQ(ok.value.CPU.SingleCoreFPGFLOPS, 101.5);
  EXPECT_EQ(ok.value.CPU.AllCoreFPGFLOPS, 190.25);
  EXPECT_EQ(ok.value.CPU.AllCoreIntGops, 40.125);
  EXPECT_EQ(ok.value.CPU.Workers, 2);
  EXPECT_EQ(ok.value.CPU.Kernel, "avx2_fma_fp32");
  EXPECT_EQ(ok.value.CPU.IntegerKernel, "avx2_int32");
  EXPECT_EQ(ok.value.CPU.DurationSeconds, 4.001);
  EXPECT_EQ(ok.value.CPU.Notes, "");
  EXPECT_EQ(ok.value.Memory.CopyMiBPerSecond, 12345.678901);
  EXPECT_EQ(ok.value.Memory.TriadMiBPerSecond, 13000.5);
  EXPECT_EQ(ok.value.Memory.PointerChaseNS, 97.5);
  EXPECT_EQ(ok.value.Memory.BufferBytes, 268435456);
  EXPECT_EQ(ok.value.Memory.Workers, 3);
  EXPECT_EQ(ok.value.Memory.Method, "stream_copy_triad_pointer_chase");
  EXPECT_EQ(ok.value.Memory.DurationSeconds, 31.999);
  EXPECT_EQ(ok.value.Memory.Notes, "");
  EXPECT_EQ(helperDirs(), 0u);
}

// A figure of 0 in a well-formed object is a valid answer and does not send the stage to the
// fallback. Keys left out, such as the other cpu figures, are no reason for it either.
TEST_F(NativeDriver, ZeroFiguresFromTheHelperAreTakenAsTheyCome) {
  const std::string zeros =
      R"({"cpu": {"single_core_fp_gflops": 0, "kernel": "sse_fp32"}, "memory": {"copy_mib_s": 0.000000,
    "buffer_bytes": 0, "workers": 0, "method": "stream_copy_triad_pointer_chase"}})";
  int calls = 0;
  // The added newline puts printOut's closing word on its own line. The fallback returns an empty
  // record, so its use would show in the Kernel and Method checks as well as in the counter.
  const StageResult<ComputeResult> s = runComputeBenchmarks(0, script(printOut(zeros + "\n")), [&](uint64_t) {
    ++calls;
    return ComputeResult{};
  });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(s.warnings.empty());
  EXPECT_EQ(s.value.CPU.Kernel, "sse_fp32");
  EXPECT_EQ(s.value.Memory.Method, "stream_copy_triad_pointer_chase");
  EXPECT_EQ(s.value.Memory.BufferBytes, 0);
}

}  // namespace
