// SPDX-License-Identifier: Apache-2.0
// The GPU stage driven by small shell-script helpers that go through the real
// extract, run and cleanup path.
#include "gpu.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/temp_tree.hpp"
#include "json.hpp"
#include "support/scoped_env.hpp"

namespace {

// std::as_bytes yields a view into text, so the string has to outlive the helper run. A temporary
// from script() does, because it lives until the end of the full expression that contains the
// runGPUBenchmark call.
HelperImage imageOf(const std::string& text) { return std::as_bytes(std::span(text.data(), text.size())); }

// The quoted 'EOF' keeps the shell from expanding dollar signs, backquotes or backslashes, so
// stdoutText is printed as given plus one newline. extra runs before anything is printed and must
// end in its own newline, or it would join the cat line. With "x" and 3 the script prints x and
// exits with status 3.
std::string script(const std::string& stdoutText, int status, const std::string& extra = "") {
  return "#!/bin/sh\n" + extra + "cat <<'EOF'\n" + stdoutText + "\nEOF\nexit " + std::to_string(status) + "\n";
}

// Points TMPDIR at a private directory so the helper directories of one test
// can be counted without seeing anyone else's.
class GPUStage : public ::testing::Test {
 protected:
  // The directory is made first, so TMPDIR names an existing place by the time a test body runs.
  void SetUp() override {
    tmp_.mkdir("tmp");
    tmpdir_.emplace("TMPDIR", tmp_.path("tmp"));
  }
  void TearDown() override { tmpdir_.reset(); }
  // Lists the direct entries of the private directory, whatever TMPDIR says at that moment. An
  // empty result after a run means the stage removed what it extracted there.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path("tmp"))) out.push_back(e.path().string());
    return out;
  }
  // The work directory is the parent of "tmp", so a file a helper wrote here would not be counted
  // by leftovers().
  const std::string& workDir() const { return tmp_.root(); }

  TempTree tmp_;

 private:
  // Optional because the override can only begin in SetUp, once the directory exists, and has to
  // end in TearDown.
  std::optional<ScopedEnv> tmpdir_;
};

// Leaves out approx_gflops on purpose: MissingGflopsStaysOutOfTheReport depends on its absence.
const char* kFull = R"({
  "available": true,
  "backend": "vulkan",
  "device": "Test GPU",
  "device_type": "discrete_gpu",
  "api_version": "1.3.280",
  "device_copy_gb_s": 250.5,
  "upload_gb_s": 12.25,
  "download_gb_s": 13.125,
  "duration_seconds": 1.5,
  "notes": "Vulkan transfer benchmark"
})";

TEST_F(GPUStage, CopiesEveryFieldOfAValidObject) {
  // The four small numbers differ, so two swapped fields would show up. All values, 4096.5
  // included, are exact in binary floating point, which lets the checks below use plain equality.
  const std::string withGflops = R"({"available": true, "backend": "vulkan", "approx_gflops": 4096.5,
    "device": "D", "device_type": "integrated_gpu", "api_version": "1.2.3", "device_copy_gb_s": 1,
    "upload_gb_s": 2, "download_gb_s": 3, "duration_seconds": 4, "notes": "n"})";
  auto r = runGPUBenchmark(workDir(), imageOf(script(withGflops, 0)));
  EXPECT_TRUE(r.warnings.empty());
  const GPUResult& g = r.value;
  EXPECT_TRUE(g.Available);
  EXPECT_EQ(g.Backend, "vulkan");
  EXPECT_EQ(g.Device, "D");
  EXPECT_EQ(g.DeviceType, "integrated_gpu");
  EXPECT_EQ(g.APIVersion, "1.2.3");
  EXPECT_EQ(g.ApproxGFLOPS, 4096.5);
  EXPECT_EQ(g.DeviceCopyGBps, 1);
  EXPECT_EQ(g.UploadGBps, 2);
  EXPECT_EQ(g.DownloadGBps, 3);
  EXPECT_EQ(g.DurationSeconds, 4);
  EXPECT_EQ(g.Notes, "n");
  EXPECT_TRUE(leftovers().empty());
}

// The case of the backend tells where it came from: "vulkan" was read from the helper, while
// "Vulkan" is the stage's default for an empty or missing key. A missing "available" reads as
// false, and unknown keys such as "future" are skipped without a warning.
TEST_F(GPUStage, AcceptedOutputs) {
  struct Case {
    const char* name;
    std::string out;
    std::string backend, notes;
    bool available;
  } cases[] = {
      {"as printed", kFull, "vulkan", "Vulkan transfer benchmark", true},
      {"empty backend", R"({"available": true, "backend": "", "upload_gb_s": 1})", "Vulkan", "", true},
      {"no backend", R"({"available": false, "notes": "x"})", "Vulkan", "x", false},
      {"extra keys", R"({"backend": "vulkan", "future": {"a": [1, 2]}, "notes": "ok"})", "vulkan", "ok", false},
      {"white space around", "\n\t " + std::string(kFull) + "\n\n  ", "vulkan", "Vulkan transfer benchmark", true},
      {"nothing to measure", R"({"available": false, "backend": "vulkan", "notes": "libvulkan.so.1 not found"})",
       "vulkan", "libvulkan.so.1 not found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runGPUBenchmark(workDir(), imageOf(script(c.out, 0)));
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(r.value.Backend, c.backend);
    EXPECT_EQ(r.value.Notes, c.notes);
    EXPECT_EQ(r.value.Available, c.available);
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(GPUStage, MissingGflopsStaysOutOfTheReport) {
  auto r = runGPUBenchmark(workDir(), imageOf(script(kFull, 0)));
  ASSERT_TRUE(r.warnings.empty());
  EXPECT_EQ(r.value.ApproxGFLOPS, 0);
  Report report;
  report.GPU = r.value;
  auto encoded = encodeReport(report, JsonStyle::Indented);
  ASSERT_FALSE(encoded.err) << encoded.err.message();
  // Finding the copy rate proves that the GPU section was written, so the missing approx_gflops
  // key below is a real omission and not an absent section.
  EXPECT_NE(encoded.value.find("\"device_copy_gb_s\": 250.5"), std::string::npos) << encoded.value;
  EXPECT_EQ(encoded.value.find("approx_gflops"), std::string::npos);
}

TEST_F(GPUStage, FailuresGiveANoteAndOneWarning) {
  struct Case {
    const char* name;
    std::string image;
    std::string notes;
    std::string warningStart;  // after "gpu benchmark: "
  } cases[] = {
      {"valid object then exit 1", script(kFull, 1), "GPU helper failed", "exit status 1"},
      {"exit 3 with text on stderr", script(kFull, 3, "echo 'driver exploded' >&2\n"), "GPU helper failed",
       "exit status 3"},
      {"killed", script("", 0, "kill -9 $$\n"), "GPU helper failed", ""},
      {"not an executable",
       "\x7f"
       "ELF but not really",
       "GPU helper failed", "fork/exec "},
      {"two objects", script(std::string(kFull) + "\n{}", 0), "invalid GPU helper output", "json: "},
      {"text after the object", script(std::string(kFull) + "\ndone", 0), "invalid GPU helper output", "json: "},
      {"text before the object", script("GPU: " + std::string(kFull), 0), "invalid GPU helper output", "json: "},
      {"empty output", "#!/bin/sh\nexit 0\n", "invalid GPU helper output", "json: "},
      {"an array", script("[1, 2]", 0), "invalid GPU helper output", "json: "},
      {"string for a bool", script(R"({"available": "true"})", 0), "invalid GPU helper output",
       "json: cannot read string into field \"available\" of type bool"},
      {"string for a number", script(R"({"upload_gb_s": "1.5"})", 0), "invalid GPU helper output",
       "json: cannot read string into field \"upload_gb_s\" of type float64"},
      {"number for a string", script(R"({"notes": 5})", 0), "invalid GPU helper output",
       "json: cannot read number into field \"notes\" of type string"},
      {"null for a string", script(R"({"device": null})", 0), "invalid GPU helper output",
       "json: cannot read null into field \"device\" of type string"},
  };
  // Each failure must leave the default record plus a note. The first case prints a complete
  // object and then exits with 1, so "Test GPU", 250.5 and 1.5 must all be dropped: the exit
  // status outranks valid output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runGPUBenchmark(workDir(), imageOf(c.image));
    EXPECT_FALSE(r.value.Available);
    EXPECT_EQ(r.value.Backend, "Vulkan");
    EXPECT_EQ(r.value.Notes, c.notes);
    EXPECT_EQ(r.value.Device, "");
    EXPECT_EQ(r.value.DeviceCopyGBps, 0);
    EXPECT_EQ(r.value.DurationSeconds, 0);
    // An assertion that stops the test, since the checks below index the first warning.
    ASSERT_EQ(r.warnings.size(), 1u);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.warnings[0].rfind("gpu benchmark: " + c.warningStart, 0), 0u) << r.warnings[0];
    // The killed case has an empty warningStart, so only this line requires some text after the
    // prefix.
    EXPECT_GT(r.warnings[0].size(), std::string("gpu benchmark: ").size()) << r.warnings[0];
    EXPECT_EQ(r.warnings[0].find("driver exploded"), std::string::npos);
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(GPUStage, HelperRunsInTheWorkDirectory) {
  // pwd -P prints the path with symbolic links resolved, hence canonical() on the expected side.
  const std::string img = "#!/bin/sh\nprintf '{\"notes\": \"%s\"}' \"$(pwd -P)\"\n";
  auto r = runGPUBenchmark(workDir(), imageOf(img));
  ASSERT_TRUE(r.warnings.empty()) << r.warnings[0];
  EXPECT_EQ(r.value.Notes, std::filesystem::canonical(workDir()).string());
}

TEST_F(GPUStage, RelativeTmpdirStillNamesTheHelperInTheWorkDirectory) {
  // The helper runs in the work directory, where "tmp" means something else.
  tmp_.mkdir("work");
  // From the root, the relative "tmp" is the same directory that leftovers() lists. From "work" it
  // would be work/tmp, which does not exist, so a helper path left relative could not be started.
  ScopedCwd cwd(tmp_.root());
  ScopedEnv relative("TMPDIR", "tmp");
  auto r = runGPUBenchmark(tmp_.path("work"), imageOf(script(kFull, 0)));
  EXPECT_TRUE(r.warnings.empty()) << r.warnings[0];
  EXPECT_EQ(r.value.Device, "Test GPU");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path("work")));
}

// An empty image is reported by the note alone, without a warning, unlike a helper that fails.
TEST_F(GPUStage, EmptyImageWritesNothing) {
  auto r = runGPUBenchmark(workDir(), HelperImage{});
  EXPECT_FALSE(r.value.Available);
  EXPECT_EQ(r.value.Backend, "Vulkan");
  EXPECT_EQ(r.value.Notes, "GPU helper not embedded for this build");
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(GPUStage, ExtractionFailureIsAWarning) {
  setenv("TMPDIR", tmp_.path("no/such/dir").c_str(), 1);
  auto r = runGPUBenchmark(workDir(), imageOf(script(kFull, 0)));
  EXPECT_FALSE(r.value.Available);
  EXPECT_EQ(r.value.Backend, "Vulkan");
  EXPECT_EQ(r.value.Notes, "failed to extract GPU helper");
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].rfind("gpu benchmark: ", 0), 0u);
  EXPECT_NE(r.warnings[0].find("No such file or directory"), std::string::npos) << r.warnings[0];
  // The first missing component must still be absent: extraction does not create the parents of
  // TMPDIR.
  EXPECT_FALSE(std::filesystem::exists(tmp_.path("no")));
}

// The helper sends its findings back through two ordinary string fields: its file name as the
// device and its directory's octal mode as the notes. Mode 700 gives access to the owner alone.
TEST_F(GPUStage, HelperFileNameAndPrivateDirectory) {
  // The script reports its own name and its directory's mode.
  const std::string img =
      "#!/bin/sh\nprintf '{\"device\": \"%s\", \"notes\": \"%s\"}' \"$(basename \"$0\")\" "
      "\"$(stat -c %a \"$(dirname \"$0\")\")\"\n";
  auto r = runGPUBenchmark(workDir(), imageOf(img));
  ASSERT_TRUE(r.warnings.empty()) << r.warnings[0];
  EXPECT_EQ(r.value.Device.rfind("torvane-gpu-", 0), 0u) << r.value.Device;
  EXPECT_EQ(r.value.Notes, "700");
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
