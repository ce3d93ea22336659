// SPDX-License-Identifier: Apache-2.0
// The AI stage with shell-script helper images: every image goes through the
// real extract, run and cleanup path, inside a private TMPDIR.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ai_internal.hpp"
#include "fixtures/temp_tree.hpp"
#include "json.hpp"
#include "support/scoped_env.hpp"

namespace {

// Each case turns up to two Script values into executable image bytes, hands them to
// runAIBenchmark as the cuda and vulkan helpers, and checks the surviving record, the warnings and
// the order of the runs. The scripts report back through a log file, which shows which helper ran
// and whether an earlier helper's directory was still there. Records are compared by their compact
// encoding, so the expected JSON takes the same decode and encode path as the real output. TMPDIR
// has to be set before the stage runs, because both the extraction and the scripts depend on it.
const char* const kCudaNone =
    R"j({"available": false, "backend": "cuda", "device": "unknown",
         "notes": "NVIDIA driver not found (libcuda.so.1)"})j";
// The memory size does not fit in 32 bits, and the second gemm entry has no iterations, so
// decoding this record also covers a wide integer and an absent key.
const char* const kCudaOk =
    R"j({"available": true, "backend": "cuda", "device": "Test GPU", "compute_capability": "8.9",
        "cuda_version": "13.0", "memory_total_bytes": 25769803776, "gemm_n": 8192,
        "gemm": [{"precision": "fp32", "tflops": 19.5, "iterations": 12}, {"precision": "int8", "tflops": 300}],
        "d2d_gb_s": 800.5, "h2d_gb_s": 25, "d2h_gb_s": 26.25, "duration_seconds": 4.5,
        "notes": "int8 via cublasLt (TN)"})j";
const char* const kVkOk =
    R"({"available": true, "backend": "vulkan-coopmat", "device": "Coop GPU", "gemm_n": 4096,
        "gemm": [{"precision": "fp16", "tflops": 50.25, "iterations": 64}]})";
// The note differs from the one in kCudaNone, which lets the "neither available" case tell whose
// record was kept.
const char* const kVkNone =
    R"({"available": false, "backend": "vulkan-coopmat", "notes": "no cooperative-matrix device"})";

// One helper image: what it prints on standard output and its exit status.
struct Script {
  // Printed through a quoted here-document, so the shell expands nothing in it.
  std::string out;
  // A negative value makes the script end by SIGKILL instead of exiting.
  int status = 0;
};

// A private TMPDIR for extraction and a separate log that every helper
// appends its file-name stem and the number of helper directories present
// while it runs.
class AIStage : public ::testing::Test {
 protected:
  // The log lies beside "tmp", not inside it, so leftovers() sees only what the stage itself left
  // behind.
  void SetUp() override {
    tmp_.mkdir("tmp");
    tmpdir_.emplace("TMPDIR", tmp_.path("tmp"));
  }
  // Brings back the TMPDIR from before SetUp, even when a test has overwritten the variable with
  // setenv in between.
  void TearDown() override { tmpdir_.reset(); }

  // Builds the helper as a shell script. No Script gives an empty image, which the stage treats as
  // a helper that is not embedded.
  std::vector<std::byte> image(const std::optional<Script>& s) {
    if (!s) return {};
    std::string text = "#!/bin/sh\n";
    // Counted while the script runs, so its own directory makes 1; a directory left by the helper
    // before it would make 2.
    text += "n=$(ls -d \"$TMPDIR\"/torvane-helper-* | wc -l)\n";
    // Deleting the digits removes the varying part of the file name: torvane-ai-123 is logged as
    // "torvane-ai-", which the cases can compare exactly.
    text += "echo \"$(basename \"$0\" | tr -d 0-9) $n\" >> '" + tmp_.path("log") + "'\n";
    // Would break the JSON if the stage mixed standard error into the output it parses.
    text += "echo 'noise on stderr' >&2\n";
    // The output is complete before the script fails, so a case such as kCudaOk with status 3
    // proves that a bad exit status outweighs a valid record.
    text += "cat <<'EOF_JSON'\n" + s->out + "\nEOF_JSON\n";
    if (s->status < 0) text += "kill -KILL $$\n";
    text += "exit " + std::to_string(s->status < 0 ? 0 : s->status) + "\n";
    std::vector<std::byte> bytes(text.size());
    for (size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<std::byte>(text[i]);
    return bytes;
  }

  // Gives "" when no helper ran and the file does not exist, which is what the case without images
  // expects.
  std::string log() {
    std::ifstream f(tmp_.path("log"));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Entries left in the extraction directory.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path("tmp"))) names.push_back(e.path().string());
    return names;
  }

  // Declared before tmpdir_, so the variable is restored before the tree it points into is
  // destroyed.
  TempTree tmp_;
  std::optional<ScopedEnv> tmpdir_;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value.
std::string compact(const AIResult& r) {
  auto enc = encodeAIResult(r, JsonStyle::Compact);
  EXPECT_FALSE(enc.err) << enc.err.message();
  return enc.value;
}

// Normalises the expected text: whitespace, unknown keys and defaults drop out, so {"notes": "n"}
// equals a record that also says "available": false.
std::string decodedCompact(const std::string& text) {
  auto d = decodeAIResult(text);
  EXPECT_FALSE(d.err) << d.err.message();
  return compact(d.value);
}

AIResult noteOnly(const std::string& note) {
  AIResult r;
  r.Notes = note;
  return r;
}

// Vulkan is tried only when cuda yields no available record. An available vulkan record wins and
// drops the cuda warnings; otherwise the cuda record stays, or a note about the cuda failure,
// never the vulkan record.
TEST_F(AIStage, ChoosesRecordAndWarnings) {
  // A warning given as "prefix*" only needs to start with prefix.
  struct Case {
    const char* name;
    // std::nullopt stands for a helper that is not embedded, unlike Script{""}, which runs and
    // prints only an empty line.
    std::optional<Script> cuda, vk;
    // The output of the helper whose record survives, or (not starting
    // with "{") the note of the record the stage makes itself.
    std::string want;
    std::vector<std::string> warnings;
    std::string log;
  } cases[] = {
      {"cuda available: vulkan not tried", Script{kCudaOk}, Script{kVkOk}, {kCudaOk}, {}, "torvane-ai- 1\n"},
      {"cuda unavailable, vulkan available",
       Script{kCudaNone},
       Script{kVkOk},
       {kVkOk},
       {},
       "torvane-ai- 1\ntorvane-ai-vk- 1\n"},
      {"neither available", Script{kCudaNone}, Script{kVkNone}, {kCudaNone}, {}, "torvane-ai- 1\ntorvane-ai-vk- 1\n"},
      {"cuda unavailable, vulkan exits 3",
       Script{kCudaNone},
       Script{kVkOk, 3},
       kCudaNone,
       {"ai benchmark: exit status 3"},
       "torvane-ai- 1\ntorvane-ai-vk- 1\n"},
      {"cuda unavailable, vulkan not embedded", Script{kCudaNone}, std::nullopt, kCudaNone, {}, "torvane-ai- 1\n"},
      {"cuda exits 3, vulkan unavailable",
       Script{kCudaOk, 3},
       Script{kVkNone},
       "AI helper failed",
       {"ai benchmark: exit status 3"},
       "torvane-ai- 1\ntorvane-ai-vk- 1\n"},
      {"cuda killed, vulkan not embedded",
       Script{kCudaOk, -1},
       std::nullopt,
       "AI helper failed",
       {"ai benchmark: signal: *"},
       "torvane-ai- 1\n"},
      {"cuda truncated object",
       Script{R"({"available": true, "backend": "cu)"},
       std::nullopt,
       "invalid AI helper output",
       {"ai benchmark: *"},
       "torvane-ai- 1\n"},
      {"cuda wrong type",
       Script{R"({"available": "yes"})"},
       std::nullopt,
       "invalid AI helper output",
       {"ai benchmark: *"},
       "torvane-ai- 1\n"},
      {"cuda wrong type inside gemm",
       Script{R"({"available": true, "gemm": [{"precision": "fp32", "tflops": "9"}]})"},
       std::nullopt,
       "invalid AI helper output",
       {"ai benchmark: *"},
       "torvane-ai- 1\n"},
      {"cuda text after the object",
       Script{std::string(kCudaOk) + "\ndone"},
       std::nullopt,
       "invalid AI helper output",
       {"ai benchmark: *"},
       "torvane-ai- 1\n"},
      {"cuda empty output",
       Script{""},
       std::nullopt,
       "invalid AI helper output",
       {"ai benchmark: *"},
       "torvane-ai- 1\n"},
      {"unknown keys ignored",
       Script{R"({"available": false, "later_key": [1, {"x": 2}], "notes": "n"})"},
       std::nullopt,
       R"({"notes": "n"})",
       {},
       "torvane-ai- 1\n"},
      {"both failing: warnings of both in order",
       Script{"{", 0},
       Script{kVkOk, 7},
       "invalid AI helper output",
       {"ai benchmark: *", "ai benchmark: exit status 7"},
       "torvane-ai- 1\ntorvane-ai-vk- 1\n"},
      {"cuda failing, vulkan succeeds: only its warnings",
       Script{kCudaOk, 3},
       Script{kVkOk},
       {kVkOk},
       {},
       "torvane-ai- 1\ntorvane-ai-vk- 1\n"},
      {"vulkan available but invalid after cuda unavailable",
       Script{kCudaNone},
       Script{R"({"available": true} x)"},
       kCudaNone,
       {"ai benchmark: *"},
       "torvane-ai- 1\ntorvane-ai-vk- 1\n"},
      {"cuda not embedded, vulkan available", std::nullopt, Script{kVkOk}, {kVkOk}, {}, "torvane-ai-vk- 1\n"},
      {"cuda not embedded, vulkan unavailable",
       std::nullopt,
       Script{kVkNone},
       "AI helper not embedded for this build",
       {},
       "torvane-ai-vk- 1\n"},
      {"cuda not embedded, vulkan failing",
       std::nullopt,
       Script{kVkOk, 2},
       "AI helper not embedded for this build",
       {"ai benchmark: exit status 2"},
       "torvane-ai-vk- 1\n"},
      {"no image at all", std::nullopt, std::nullopt, "AI helper not embedded for this build", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripts append, so lines of the previous case would otherwise be compared too.
    std::filesystem::remove(tmp_.path("log"));
    const auto cudaImage = image(c.cuda);
    const auto vkImage = image(c.vk);

    StageResult<AIResult> got = runAIBenchmark(cudaImage, vkImage);

    const std::string want = c.want.starts_with('{') ? decodedCompact(c.want) : compact(noteOnly(c.want));
    EXPECT_EQ(compact(got.value), want);
    // Must stop here on a mismatch, since the loop below indexes both lists by the same position.
    ASSERT_EQ(got.warnings.size(), c.warnings.size());
    for (size_t i = 0; i < c.warnings.size(); ++i) {
      const std::string& w = c.warnings[i];
      if (w.ends_with('*')) {
        EXPECT_TRUE(got.warnings[i].starts_with(w.substr(0, w.size() - 1))) << got.warnings[i];
        // "ai benchmark: *" leaves a prefix of 14 characters, so the warning needs at least 15.
        EXPECT_GT(got.warnings[i].size(), w.size() - 1) << "no error text after the prefix";
      } else {
        EXPECT_EQ(got.warnings[i], w);
      }
    }
    // One helper directory at a time, and none left afterwards.
    EXPECT_EQ(log(), c.log);
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(AIStage, ExtractionFailureOfBothHelpers) {
  // The directory is never created, so extraction fails before either script can start.
  setenv("TMPDIR", tmp_.path("missing").c_str(), 1);
  const auto cudaImage = image(Script{kCudaOk});
  const auto vkImage = image(Script{kVkOk});

  StageResult<AIResult> got = runAIBenchmark(cudaImage, vkImage);

  EXPECT_EQ(compact(got.value), compact(noteOnly("failed to extract AI helper")));
  // One warning for each helper: the failure of cuda does not keep vulkan from being tried.
  ASSERT_EQ(got.warnings.size(), 2u);
  for (const auto& w : got.warnings) {
    EXPECT_TRUE(w.starts_with("ai benchmark: ")) << w;
    EXPECT_NE(w.find(tmp_.path("missing")), std::string::npos) << w;
  }
  EXPECT_EQ(log(), "");
  // The stage must not create a missing TMPDIR by itself.
  EXPECT_FALSE(std::filesystem::exists(tmp_.path("missing")));
}

// Calls the single-helper step directly. An empty image is no error, which is why the "not
// embedded" cases above expect no warning for it.
TEST_F(AIStage, HelperWithoutImageReturnsNothing) {
  AIHelperOutcome out = runAIHelper("torvane-ai-*", {});
  EXPECT_FALSE(out.record);
  EXPECT_TRUE(out.warnings.empty());
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
