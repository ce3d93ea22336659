// SPDX-License-Identifier: Apache-2.0
// The Vulkan cooperative-matrix AI helper run as a program: with the system's
// loader, and with the project's fake loader in its scenarios.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json.hpp"
#include "process.hpp"

namespace {

const std::string kHelper = std::string(TORVANE_BINARY_DIR) + "/tools/vulkan_ai_bench";

// On this project's machines the loader and Mesa know no KHR cooperative
// matrices, so the helper stops before looking at any device.
TEST(VulkanAIHelper, SystemLoaderWithoutCooperativeMatrices) {
  if (access("/usr/lib/x86_64-linux-gnu/libvulkan.so.1", F_OK) != 0) GTEST_SKIP() << "no Vulkan loader installed";
  auto r = runProcess(kHelper, {});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto ai = decodeAIResult(r.out);
  ASSERT_FALSE(ai.err) << ai.err.message() << "\n" << r.out;
  EXPECT_FALSE(ai.value.Available);
  EXPECT_EQ(ai.value.Backend, "vulkan-coopmat");
  EXPECT_EQ(ai.value.Device, "unknown");
  EXPECT_EQ(ai.value.Notes, "VK_KHR_cooperative_matrix not supported by driver");
  EXPECT_TRUE(ai.value.Gemm.empty());
}

// Which of the three copy rates the helper measured.
enum class Copies { kNone, kAll, kDeviceOnly };

// One scenario of the fake loader and what the helper must report for it.
struct Case {
  const char* name;
  const char* variant;   // full, gipa_only or empty
  const char* scenario;  // TORVANE_FAKE_VULKAN
  bool available;
  const char* device;
  const char* notes;
  int64_t iterations = 0;  // of the one gemm entry, when available
  double tflops = 0;
  Copies copies = Copies::kNone;
  const char* env = nullptr;         // one more NAME=value for the helper
  const char* apiVersion = nullptr;  // the printed "api_version", checked when given
};

const char* kNormalEnd = "Vulkan cooperative-matrix (RADV/WMMA), hand-tiled kernel";

// Default timings of the fake: estimate 0.002 s (200 dispatches), timed run
// 0.4 s, each copy run 0.05 s.
const Case kCases[] = {
    {"entry points only by proc address", "gipa_only", "", true, "Fake GPU", kNormalEnd, 200, 68.72, Copies::kAll},
    {"no loader entry points", "gipa_only", "no_entry_points", false, "unknown",
     "required Vulkan loader entry points unavailable"},
    {"no vkGetInstanceProcAddr", "empty", "", false, "unknown", "vkGetInstanceProcAddr not found"},
    {"instance version 1.0", "full", "v10", false, "unknown", "Vulkan 1.1+ required"},
    {"instance creation fails", "full", "instance_fail", false, "unknown", "vkCreateInstance failed"},
    {"no cooperative-matrix function", "full", "no_coopmat_fn,no_devices", false, "unknown",
     "VK_KHR_cooperative_matrix not supported by driver"},
    {"no devices", "full", "no_devices", false, "unknown", "no Vulkan physical devices"},
    {"only a CPU device", "full", "cpu_only", false, "unknown", "no compute-capable Vulkan GPU"},
    {"discrete after integrated", "full", "igpu_then_dgpu", true, "Fake dGPU", kNormalEnd, 200, 68.72, Copies::kAll},
    {"two non-discrete devices", "full", "two_non_discrete", true, "Fake second", kNormalEnd, 200, 68.72, Copies::kAll},
    {"no configurations", "full", "no_configs", false, "Fake GPU", "no cooperative matrix configurations"},
    {"only float16 results", "full", "fp16_result_only", false, "Fake GPU",
     "no fp16x16x16->fp32 subgroup coopmat config"},
    {"device creation fails", "full", "device_fail", false, "Fake GPU", "vkCreateDevice failed (coopmat features)"},
    {"a device function missing", "full", "no_dispatch_fn", false, "Fake GPU",
     "required Vulkan compute functions unavailable"},
    {"shader module fails", "full", "shader_fail", false, "Fake GPU", "vkCreateShaderModule failed"},
    {"pipeline creation fails", "full", "pipeline_fail", false, "Fake GPU", "vkCreateComputePipelines failed"},
    {"buffer allocation fails", "full", "alloc_fail", false, "Fake GPU", "GEMM buffer allocation failed"},
    {"warm-up fails", "full", "warmup_fail", false, "Fake GPU", "GEMM dispatch failed"},
    {"C element not 4096", "full", "wrong_result", false, "Fake GPU", "GEMM correctness check failed"},
    {"estimate 0.004 s", "full", "est=0.004", true, "Fake GPU", kNormalEnd, 100, 34.36, Copies::kAll},
    {"estimate 0.001 s", "full", "est=0.001", true, "Fake GPU", kNormalEnd, 200, 68.72, Copies::kAll},
    {"estimate 0.5 s", "full", "est=0.5", true, "Fake GPU", kNormalEnd, 1, 0.34, Copies::kAll},
    {"50 dispatches in 0.4 s", "full", "est=0.008", true, "Fake GPU", kNormalEnd, 50, 17.18, Copies::kAll},
    {"timed run fails", "full", "timed_fail", false, "Fake GPU", kNormalEnd, 0, 0, Copies::kAll},
    // The fake checks the required subgroup size and constant 0: 32 from
    // the subgroup-size properties, else 64.
    {"no vkGetPhysicalDeviceProperties2", "full", "no_props2", true, "Fake GPU", kNormalEnd, 200, 68.72, Copies::kAll},
    {"maximum subgroup size 0", "full", "props2_zero", true, "Fake GPU", kNormalEnd, 200, 68.72, Copies::kAll},
    {"device name with a tab", "full", "tab_name", true, "Fake\tGPU", kNormalEnd, 200, 68.72, Copies::kAll},
    // Without host-visible staging memory only the device copy is timed.
    {"staging buffer fails", "full", "staging_fail", true, "Fake GPU", kNormalEnd, 200, 68.72, Copies::kDeviceOnly},
    {"no loader at all", "full", "", false, "unknown", "libvulkan.so.1 not found", 0, 0, Copies::kNone,
     "TORVANE_FAKE_VULKAN_HIDE=1", ""},
};

const std::string kFakeDir = std::string(TORVANE_BINARY_DIR) + "/fakes/vulkan_coopmat";

ProcessResult runWithFake(const std::string& helper, const std::string& variant, const std::string& scenario,
                          const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> args = {
      "LD_LIBRARY_PATH=" + kFakeDir + "/" + variant, "LD_PRELOAD=" + kFakeDir + "/libfake_vulkan_preload.so",
      "TORVANE_FAKE_VULKAN=" + scenario,
      // The preloaded clock comes before the sanitizer runtime.
      "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"};
  args.insert(args.end(), extraEnv.begin(), extraEnv.end());
  args.push_back(helper);
  return runProcess("env", args);
}

void checkCases(const std::string& helper) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = runWithFake(helper, c.variant, c.scenario,
                         c.env ? std::vector<std::string>{c.env} : std::vector<std::string>{});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto decoded = decodeAIResult(r.out);
    ASSERT_FALSE(decoded.err) << decoded.err.message() << "\n" << r.out;
    const AIResult& ai = decoded.value;
    EXPECT_EQ(ai.Available, c.available);
    EXPECT_EQ(ai.Backend, "vulkan-coopmat");
    EXPECT_EQ(ai.Device, c.device);
    EXPECT_EQ(ai.Notes, c.notes);
    EXPECT_GT(ai.DurationSeconds, 0);
    if (c.iterations > 0) {
      ASSERT_EQ(ai.Gemm.size(), 1u) << r.out;
      EXPECT_EQ(ai.Gemm[0].Precision, "fp16");
      EXPECT_EQ(ai.Gemm[0].Iterations, c.iterations);
      EXPECT_DOUBLE_EQ(ai.Gemm[0].TFLOPS, c.tflops);
      EXPECT_EQ(ai.GemmN, 4096);
    } else {
      EXPECT_TRUE(ai.Gemm.empty()) << r.out;
      EXPECT_EQ(ai.GemmN, 0);
      EXPECT_NE(r.out.find("\n  \"gemm\": [],\n"), std::string::npos) << r.out;
    }
    // Copy rates of the fake's 0.05 s runs: A -> B counts bytes twice.
    const bool host = c.copies == Copies::kAll;
    EXPECT_DOUBLE_EQ(ai.DeviceCopyGBps, c.copies != Copies::kNone ? 85.90 : 0);
    EXPECT_DOUBLE_EQ(ai.UploadGBps, host ? 21.47 : 0);
    EXPECT_DOUBLE_EQ(ai.DownloadGBps, host ? 21.47 : 0);
    if (c.apiVersion) {
      EXPECT_NE(r.out.find("\"api_version\": \"" + std::string(c.apiVersion) + "\",\n"), std::string::npos) << r.out;
    }
    // The device's memory is known once the logical device exists.
    const bool deviceMade = ai.Available || c.copies != Copies::kNone || std::string(c.notes).find("GEMM") == 0 ||
                            std::string(c.notes).find("vkCreateShader") == 0 ||
                            std::string(c.notes).find("vkCreateCompute") == 0;
    EXPECT_EQ(ai.MemoryTotalBytes, deviceMade ? 8ull << 30 : 0) << r.out;
    EXPECT_EQ(ai.ComputeCapability, "");
    EXPECT_EQ(r.out.find("compute_capability"), std::string::npos);
  }
}

TEST(VulkanAIHelper, FakeLoaderScenarios) { checkCases(kHelper); }

// The same scenarios with the helper built with AddressSanitizer and UBSan.
TEST(VulkanAIHelper, FakeLoaderScenariosUnderSanitizers) {
  const std::string asan = kFakeDir + "/vulkan_ai_bench_asan";
  if (access(asan.c_str(), X_OK) != 0) GTEST_SKIP() << "sanitizer build of the helper not present";
  checkCases(asan);
}

TEST(VulkanAIHelper, ExactOutputLayout) {
  auto r = runWithFake(kHelper, "full", "est=0.008,tab_name");
  ASSERT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out,
            "{\n"
            "  \"available\": true,\n"
            "  \"backend\": \"vulkan-coopmat\",\n"
            "  \"device\": \"Fake\\u0009GPU\",\n"
            "  \"api_version\": \"1.3.280\",\n"
            "  \"memory_total_bytes\": 8589934592,\n"
            "  \"gemm_n\": 4096,\n"
            "  \"gemm\": [\n"
            "    {\"precision\": \"fp16\", \"tflops\": 17.18, \"iterations\": 50}\n"
            "  ],\n"
            "  \"d2d_gb_s\": 85.90,\n"
            "  \"h2d_gb_s\": 21.47,\n"
            "  \"d2h_gb_s\": 21.47,\n"
            "  \"duration_seconds\": 0.05,\n"
            "  \"notes\": \"Vulkan cooperative-matrix (RADV/WMMA), hand-tiled kernel\"\n"
            "}\n");
}

}  // namespace
