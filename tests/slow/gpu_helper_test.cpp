// SPDX-License-Identifier: Apache-2.0
// The Vulkan transfer helper against the real loader and llvmpipe, against a
// missing loader, and through the test shim libvulkan.so.1 that presents
// llvmpipe as a GPU so that the copy path runs for real.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "fixtures/temp_tree.hpp"
#include "gpu.hpp"
#include "json.hpp"
#include "process.hpp"
#include "report.hpp"
#include "support/scoped_env.hpp"

namespace {

// Starts the transfer helper as a child process and checks its JSON, its stderr and its closing
// note; some tests go through the benchmark stage and the reports built from its result. The
// environment steers each run: the library path picks the real loader, the shim or a broken
// library, the ICD variable pins the driver, and a scenario string tells the shim what to fail,
// hide or present. Children inherit these settings, so a guard must be alive when the child
// starts. The fixture's temporary tree holds the shim log, the broken libraries and the stage's
// directories.
const std::string kHelper = std::string(TORVANE_BINARY_DIR) + "/tools/vulkan_gpu_bench";
const std::string kShimDir = std::string(TORVANE_BINARY_DIR) + "/fakes/vulkan_shim";
const std::string kAsanHelper = kShimDir + "/vulkan_gpu_bench_asan";
// Only Mesa's software driver, so the outcome does not depend on this machine's GPUs.
const std::string kLvpIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// Sets environment variables for the helpers started in its lifetime
// (nullopt unsets), restoring the old values afterwards.
class EnvGuard {
 public:
  // Each old value is copied into a string before the variable changes, because the pointer from
  // getenv may not survive the setenv that follows.
  explicit EnvGuard(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }
  // Guards may nest on the same variable as long as they end in reverse order, which scoping
  // ensures: the inner one puts back the outer one's value, then the outer one the original.
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }

 private:
  // nullopt marks a variable that did not exist. It differs from an empty string, since restoring
  // must unset the one and set the other.
  std::map<std::string, std::optional<std::string>> saved_;
};

// The sanitizer options are a member, so they are in place before SetUp and stay until the test
// object is destroyed. Helpers started directly, through the shim or by the benchmark stage
// therefore all inherit them.
class GPUHelper : public ::testing::Test {
 protected:
  // Mesa's software driver keeps a small allocation of its own start-up for
  // the life of the process (seen with Debian 12's Mesa 22.3 on some
  // processors); the loader unloads the driver before the leak check, so the
  // report can only be told apart by the loader in its full stack. Leaks of
  // the helper's own code have no loader frame and are still reported.
  EnvGuard sanitizerOptions_{{{"ASAN_OPTIONS", "fast_unwind_on_malloc=0"},
                              {"LSAN_OPTIONS", "print_suppressions=0:suppressions=" + std::string(TORVANE_SOURCE_DIR) +
                                                   "/tests/slow/vulkan_driver.supp"}}};

  void SetUp() override {
    // A build without the helper skips the test, while a missing driver or shim fails it. Either
    // way the test body does not run.
    if (!std::filesystem::exists(kHelper)) GTEST_SKIP() << "GPU helper not part of this build";
    ASSERT_TRUE(std::filesystem::exists(kLvpIcd)) << "mesa-vulkan-drivers is needed";
    ASSERT_TRUE(std::filesystem::exists(kShimDir + "/libvulkan.so.1"));
  }

  // Runs the helper binary with the shim first in the library path.
  ProcessResult runThroughShim(const std::string& scenario, const std::string& program = kHelper) {
    // The guard ends with this function, after the child's result has been collected, so the shim
    // settings do not carry over to later runs in the same test.
    EnvGuard env({{"LD_LIBRARY_PATH", kShimDir},
                  {"VK_ICD_FILENAMES", kLvpIcd},
                  {"TORVANE_VK_SHIM", scenario},
                  {"TORVANE_VK_SHIM_LOG", tmp_.path("shim.log")}});
    return runProcess(program, {});
  }

  // Gives an empty string when the log does not exist, because inserting from an unopened stream
  // adds no characters. The device table relies on this for scenarios in which no device is
  // created.
  std::string shimLog() const {
    std::ifstream in(tmp_.path("shim.log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempTree tmp_;
};

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure the
// caller still gets a value and carries on with its own checks.
nlohmann::json parsed(const ProcessResult& r) {
  EXPECT_FALSE(r.error) << r.error.message();
  auto obj = parseOneObject(r.out);
  EXPECT_FALSE(obj.err) << obj.err.message() << "\n" << r.out;
  return obj.value;
}

TEST_F(GPUHelper, RealLoaderOffersOnlyTheCPUDevice) {
  // The library path is left alone here, so the normal search finds the real loader and no shim
  // relabels the CPU device.
  EnvGuard env({{"VK_ICD_FILENAMES", kLvpIcd}});
  auto r = runGPUBenchmark(tmp_.root());
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_FALSE(r.value.Available);
  EXPECT_EQ(r.value.Backend, "vulkan");
  EXPECT_EQ(r.value.Notes, "only CPU Vulkan devices were available");
  EXPECT_EQ(r.value.Device, "");
  EXPECT_EQ(r.value.DurationSeconds, 0);

  Report report;
  report.GPU = r.value;
  // Searching for the heading and both lines as one string also proves that nothing is printed
  // between them, such as an empty device name or a zero rate.
  EXPECT_NE(textReport(report).find("=== GPU ===\n" + formatKV("Status", "unavailable") +
                                    formatKV("Notes", "only CPU Vulkan devices were available")),
            std::string::npos)
      << textReport(report);
  auto json = encodeReport(report, JsonStyle::Compact);
  ASSERT_FALSE(json.err);
  // The closing brace is part of the match: empty strings and zero numbers must be left out of the
  // object, not written as blanks.
  EXPECT_NE(json.value.find(
                R"("gpu":{"available":false,"backend":"vulkan","notes":"only CPU Vulkan devices were available"})"),
            std::string::npos)
      << json.value;
}

TEST_F(GPUHelper, MissingLoaderStillPrintsEveryKey) {
  // Unloadable stand-ins first in the search path hide the real loader.
  tmp_.write("lib/libvulkan.so.1", "not a library\n");
  // The second file name is covered as well, so that looking for the unversioned library cannot
  // reach the real loader either.
  tmp_.write("lib/libvulkan.so", "not a library\n");
  EnvGuard env({{"LD_LIBRARY_PATH", tmp_.path("lib")}});
  auto r = runProcess(kHelper, {});
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.err, "");
  // Compared as raw text, since parsing would hide the key order, the indentation and the six
  // decimals.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"available\": false,\n"
            "  \"backend\": \"vulkan\",\n"
            "  \"device\": \"\",\n"
            "  \"device_type\": \"\",\n"
            "  \"api_version\": \"\",\n"
            "  \"device_copy_gb_s\": 0.000000,\n"
            "  \"upload_gb_s\": 0.000000,\n"
            "  \"download_gb_s\": 0.000000,\n"
            "  \"duration_seconds\": 0.000000,\n"
            "  \"notes\": \"libvulkan.so.1 not found\"\n"
            "}\n");

  // The guard above is still alive, so the stage meets the same broken library. It must pass the
  // helper's note on without adding a warning.
  auto stage = runGPUBenchmark(tmp_.root());
  EXPECT_TRUE(stage.warnings.empty());
  EXPECT_FALSE(stage.value.Available);
  EXPECT_EQ(stage.value.Notes, "libvulkan.so.1 not found");
}

TEST_F(GPUHelper, ShimPresentsAnIntegratedGPUAndTheCopiesRun) {
  // The scenario variable is unset explicitly, so that a value from the calling shell cannot alter
  // what the shim presents.
  EnvGuard env({{"LD_LIBRARY_PATH", kShimDir}, {"VK_ICD_FILENAMES", kLvpIcd}, {"TORVANE_VK_SHIM", std::nullopt}});
  auto r = runGPUBenchmark(tmp_.root());
  EXPECT_TRUE(r.warnings.empty());
  const GPUResult& g = r.value;
  EXPECT_TRUE(g.Available);
  EXPECT_EQ(g.Backend, "vulkan");
  EXPECT_EQ(g.DeviceType, "integrated_gpu");
  // The driver's own name must come through even though the reported type is changed to an
  // integrated GPU.
  EXPECT_NE(g.Device.find("llvmpipe"), std::string::npos) << g.Device;
  EXPECT_TRUE(std::regex_match(g.APIVersion, std::regex(R"(1\.\d+\.\d+)"))) << g.APIVersion;
  EXPECT_GT(g.DeviceCopyGBps, 0);
  EXPECT_GT(g.UploadGBps, 0);
  EXPECT_GT(g.DownloadGBps, 0);
  EXPECT_GT(g.DurationSeconds, 0);
  EXPECT_EQ(g.ApproxGFLOPS, 0);
  EXPECT_EQ(g.Notes, "Vulkan transfer benchmark");

  Report report;
  report.GPU = g;
  const std::string text = textReport(report);
  for (const auto& line :
       {formatKV("Type", "integrated_gpu"), formatKV("Device copy", formatFixed(g.DeviceCopyGBps, 2) + " GB/s"),
        formatKV("Host -> GPU", formatFixed(g.UploadGBps, 2) + " GB/s"),
        formatKV("GPU -> Host", formatFixed(g.DownloadGBps, 2) + " GB/s")})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // Only transfers are measured, so the compute figure stays 0 and the text report must have no
  // line for it.
  EXPECT_EQ(text.find("Compute"), std::string::npos) << text;
}

TEST_F(GPUHelper, RelativeTmpdirWithTheShimStillMeasures) {
  tmp_.mkdir("tmp");
  tmp_.mkdir("work");
  // The relative TMPDIR below resolves against this directory, so "tmp" means the one just
  // created. The stage is given a different directory, "work", to show whether the two get mixed
  // up.
  ScopedCwd cwd(tmp_.root());
  EnvGuard env({{"LD_LIBRARY_PATH", kShimDir},
                {"VK_ICD_FILENAMES", kLvpIcd},
                {"TORVANE_VK_SHIM", std::nullopt},
                {"TMPDIR", "tmp"}});
  auto r = runGPUBenchmark(tmp_.path("work"));
  // Indexing the first warning is fine here: gtest evaluates the streamed message only on failure,
  // which means the list is not empty.
  EXPECT_TRUE(r.warnings.empty()) << r.warnings[0];
  EXPECT_TRUE(r.value.Available) << r.value.Notes;
  EXPECT_GT(r.value.DeviceCopyGBps, 0);
  EXPECT_GT(r.value.UploadGBps, 0);
  EXPECT_GT(r.value.DownloadGBps, 0);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path("tmp")));
}

// 64 MiB is 67108864 bytes, above the limit of 50000000, and 32 MiB is 33554432, below it. The
// retry then measures normally, yet the note of the first attempt has to remain beside the good
// rates.
TEST_F(GPUHelper, SmallerBuffersAfterAFailedAllocationKeepItsNote) {
  // 64 MiB allocations fail, 32 MiB ones succeed.
  auto obj = parsed(runThroughShim("alloc_max=50000000"));
  EXPECT_EQ(obj["available"], true);
  EXPECT_EQ(obj["notes"], "vkAllocateMemory failed: -2");
  EXPECT_GT(obj["device_copy_gb_s"].get<double>(), 0);
  EXPECT_GT(obj["upload_gb_s"].get<double>(), 0);
  EXPECT_GT(obj["download_gb_s"].get<double>(), 0);
}

// With three warm-ups and the upload fifth, the fourth submission is the device copy. The limit of
// 20000000 bytes rejects 32 MiB and admits 16 MiB (16777216). One failed submission must not stop
// the download that follows it.
TEST_F(GPUHelper, AFailedTimedSubmissionZeroesOnlyItsRate) {
  // Submissions 1-3 are warm-ups; the 5th is the timed upload. 16 MiB keeps it short.
  auto r = runThroughShim("fail_submit=5,alloc_max=20000000");
  auto obj = parsed(r);
  EXPECT_EQ(obj["available"], true);
  EXPECT_GT(obj["device_copy_gb_s"].get<double>(), 0);
  EXPECT_NE(r.out.find("\"upload_gb_s\": 0.000000,"), std::string::npos) << r.out;
  EXPECT_GT(obj["download_gb_s"].get<double>(), 0);
}

// In the scenarios each letter after "devices=" is one device in enumeration order, and slashes
// separate queue families. The cases fix the ranking: discrete wins over an earlier integrated
// device, integrated over an earlier virtual one, and the first wins a tie. For families, transfer
// alone beats compute with transfer, which beats a family that also has graphics; so "gct/ct/t"
// picks index 2 and "gct/ct" index 1.
TEST_F(GPUHelper, DeviceAndQueueFamilyChoice) {
  // alloc_max=0 makes every buffer fail, so the run ends right after the
  // device has been described and created.
  struct Case {
    std::string scenario;
    // An empty type means that no device was chosen. An empty device with a type set means that
    // the name is only required to be non-empty. The log holds the indexes of the device and
    // family used for creation.
    std::string device, type, notes, log;
  } cases[] = {
      {"devices=id", "shim d1", "discrete_gpu", "vkAllocateMemory failed: -2", "device 1 family 0\n"},
      {"devices=dd", "shim d0", "discrete_gpu", "vkAllocateMemory failed: -2", "device 0 family 0\n"},
      {"devices=ci", "shim i1", "integrated_gpu", "vkAllocateMemory failed: -2", "device 1 family 0\n"},
      {"devices=ovi", "shim i2", "integrated_gpu", "vkAllocateMemory failed: -2", "device 2 family 0\n"},
      {"devices=cvo", "shim v1", "virtual_gpu", "vkAllocateMemory failed: -2", "device 1 family 0\n"},
      {"devices=co", "shim o1", "other", "vkAllocateMemory failed: -2", "device 1 family 0\n"},
      {"devices=c", "", "", "only CPU Vulkan devices were available", ""},
      {"devices=", "", "", "no Vulkan physical devices found", ""},
      {"families=gct/ct/t", "", "integrated_gpu", "vkAllocateMemory failed: -2", "device 0 family 2\n"},
      {"families=gct/ct", "", "integrated_gpu", "vkAllocateMemory failed: -2", "device 0 family 1\n"},
      {"families=gc/t/ct", "", "integrated_gpu", "vkAllocateMemory failed: -2", "device 0 family 1\n"},
      {"families=t/t", "", "integrated_gpu", "vkAllocateMemory failed: -2", "device 0 family 0\n"},
      {"families=gct/gc", "", "integrated_gpu", "vkAllocateMemory failed: -2", "device 0 family 0\n"},
      // Graphics and compute imply transfer in Vulkan, but only the reported bit counts.
      {"families=gc/c", "", "", "only CPU Vulkan devices were available", ""},
      {"families=", "", "", "only CPU Vulkan devices were available", ""},
      {"devices=id,families=g/ct", "shim d1", "discrete_gpu", "vkAllocateMemory failed: -2", "device 1 family 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // The cases share one log path, so a leftover line could be taken for the result of a case
    // that creates no device.
    std::filesystem::remove(tmp_.path("shim.log"));
    auto r = runThroughShim(c.scenario + ",alloc_max=0");
    EXPECT_EQ(r.err, "");
    auto obj = parsed(r);
    EXPECT_EQ(obj["available"], false);
    if (!c.device.empty()) {
      EXPECT_EQ(obj["device"], c.device);
    }
    if (c.type.empty()) {
      EXPECT_EQ(obj["device"], "");
      EXPECT_EQ(obj["api_version"], "");
    } else {
      EXPECT_NE(obj["device"], "");
      EXPECT_NE(obj["api_version"], "");
    }
    EXPECT_EQ(obj["device_type"], c.type);
    EXPECT_EQ(obj["notes"], c.notes);
    EXPECT_NE(r.out.find("\"duration_seconds\": 0.000000,"), std::string::npos);
    EXPECT_EQ(shimLog(), c.log);
  }
}

// A printed control character must be escaped, while letters outside ASCII pass through unchanged.
// The raw output shows the escaping, and the parsed value shows that it reverses to the same name.
TEST_F(GPUHelper, DeviceNameEscapingAndVersionDecoding) {
  auto r = runThroughShim("odd_name,alloc_max=0");
  EXPECT_NE(r.out.find("  \"device\": \"GPU \\\"Quote\\\"\\tTab\\u0001Ctl \\\\ \u00dcnic\u00f8de\",\n"),
            std::string::npos)
      << r.out;
  auto obj = parsed(r);
  // The octal escape ends after three digits, so the C of "Ctl" stays a letter. A hexadecimal
  // escape would absorb it as another digit.
  EXPECT_EQ(obj["device"], "GPU \"Quote\"\tTab\001Ctl \\ \u00dcnic\u00f8de");
  // A patch number of 280 does not fit in 8 bits, so this also checks that the wider patch field
  // of Vulkan's packed version is decoded.
  EXPECT_EQ(obj["api_version"], "1.3.280");
}

// The cases cover successive stages of a run. From device creation onwards the type and version
// must be kept although the result is unavailable. The late failures need buffers first, so their
// limit lets the 16 MiB attempt succeed, and their own note must replace the one from the larger
// attempts.
TEST_F(GPUHelper, EveryFailureEndsWithItsNote) {
  // Under AddressSanitizer where built, so that every release path is checked too.
  const std::string helper = std::filesystem::exists(kAsanHelper) ? kAsanHelper : kHelper;
  const std::string fakes = std::string(TORVANE_BINARY_DIR) + "/fakes/";
  struct Case {
    std::string libDir, scenario, notes;
    bool described;  // the device was chosen before the failure
  } cases[] = {
      {fakes + "vulkan_no_gipa", "", "vkGetInstanceProcAddr not found", false},
      {fakes + "vulkan_gipa_only", "", "required Vulkan loader entry points unavailable", false},
      {kShimDir, "fail=vkCreateInstance", "vkCreateInstance failed: -1", false},
      {kShimDir, "hide=vkGetPhysicalDeviceMemoryProperties", "required Vulkan instance functions unavailable", false},
      {kShimDir, "fail=vkEnumeratePhysicalDevices", "vkEnumeratePhysicalDevices failed: -1", false},
      {kShimDir, "fail=vkCreateDevice", "vkCreateDevice failed: -1", true},
      {kShimDir, "hide=vkResetFences", "required Vulkan device functions unavailable", true},
      {kShimDir, "fail=vkCreateBuffer", "vkCreateBuffer failed: -1", true},
      {kShimDir, "fail=vkGetBufferMemoryRequirements", "no suitable Vulkan memory type", true},
      {kShimDir, "fail=vkBindBufferMemory", "vkBindBufferMemory failed: -1", true},
      {kShimDir, "fail=vkMapMemory", "vkMapMemory failed: -1", true},
      {kShimDir, "fail=vkCreateCommandPool,alloc_max=20000000", "vkCreateCommandPool failed: -1", true},
      {kShimDir, "fail=vkAllocateCommandBuffers,alloc_max=20000000", "vkAllocateCommandBuffers failed: -1", true},
      {kShimDir, "fail=vkCreateFence,alloc_max=20000000", "vkCreateFence failed: -1", true},
      // Without its destroy function the device is left to process exit.
      {kShimDir, "hide=vkDestroyDevice", "required Vulkan device functions unavailable", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario.empty() ? c.libDir : c.scenario);
    // The library directory varies by case, which runThroughShim does not allow for, so the
    // environment is built here.
    EnvGuard env({{"LD_LIBRARY_PATH", c.libDir}, {"VK_ICD_FILENAMES", kLvpIcd}, {"TORVANE_VK_SHIM", c.scenario}});
    auto r = runProcess(helper, {});
    // Sanitizer reports go to stderr by default, so with the sanitizer build this check also
    // catches leaks and bad accesses on the failure path.
    EXPECT_EQ(r.err, "");
    auto obj = parsed(r);
    EXPECT_EQ(obj["available"], false);
    EXPECT_EQ(obj["backend"], "vulkan");
    EXPECT_EQ(obj["notes"], c.notes);
    EXPECT_EQ(obj["device_type"], c.described ? "integrated_gpu" : "");
    EXPECT_EQ(obj["api_version"] != "", c.described);
    EXPECT_NE(r.out.find("\"duration_seconds\": 0.000000,"), std::string::npos);
  }
}

TEST_F(GPUHelper, RunsCleanUnderAddressSanitizer) {
  if (!std::filesystem::exists(kAsanHelper)) GTEST_SKIP() << "no sanitizer build of the helper";
  // The measuring path with a failed 64 and 32 MiB attempt, then the CPU-only
  // and no-loader paths: each must exit 0 with nothing on stderr.
  auto measured = runThroughShim("alloc_max=20000000", kAsanHelper);
  EXPECT_EQ(measured.err, "");
  EXPECT_EQ(parsed(measured)["available"], true);

  {
    // The inner scope drops this guard before the broken libraries are set up for the last run.
    EnvGuard env({{"VK_ICD_FILENAMES", kLvpIcd}});
    auto cpuOnly = runProcess(kAsanHelper, {});
    EXPECT_EQ(cpuOnly.err, "");
    EXPECT_EQ(parsed(cpuOnly)["notes"], "only CPU Vulkan devices were available");
  }

  tmp_.write("lib/libvulkan.so.1", "not a library\n");
  tmp_.write("lib/libvulkan.so", "not a library\n");
  EnvGuard env({{"LD_LIBRARY_PATH", tmp_.path("lib")}});
  auto noLoader = runProcess(kAsanHelper, {});
  EXPECT_EQ(noLoader.err, "");
  EXPECT_EQ(parsed(noLoader)["notes"], "libvulkan.so.1 not found");
}

}  // namespace
