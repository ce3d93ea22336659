// SPDX-License-Identifier: Apache-2.0
// A whole run on a machine without CUDA whose Vulkan loader offers
// cooperative matrices (the project's fake loader): the AI section is the
// Vulkan helper's record, reached through the embedded image and the AI
// stage's fallback from the CUDA helper.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "fixtures/temp_tree.hpp"
#include "process.hpp"

namespace {

TEST(CliAIOnVulkan, CooperativeMatrixRecordReplacesTheUnavailableCUDAOne) {
  TempTree work;
  ProcessOptions o;
  o.timeout = std::chrono::minutes(10);  // a full run takes minutes on a busy machine
  // The GPU stage's helper needs calls this fake does not offer, so it is skipped.
  ProcessResult r =
      runProcess("env",
                 {"LD_LIBRARY_PATH=" + std::string(TORVANE_BINARY_DIR) + "/fakes/vulkan_coopmat/full",
                  "TORVANE_FAKE_VULKAN=tab_name", TORVANE_BIN, "-json", "-skip-gpu", "-workdir", work.root()},
                 o);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  auto report = nlohmann::json::parse(r.out);
  ASSERT_TRUE(report.contains("ai")) << r.out;
  const auto& ai = report["ai"];
  EXPECT_EQ(ai["available"], true);
  EXPECT_EQ(ai["backend"], "vulkan-coopmat");
  EXPECT_EQ(ai["device"], "Fake\tGPU");
  EXPECT_EQ(ai["gemm_n"], 4096);
  ASSERT_EQ(ai["gemm"].size(), 1u);
  EXPECT_EQ(ai["gemm"][0]["precision"], "fp16");
  // Real time here: the fake finishes at once, so only the bounds are known.
  EXPECT_GE(ai["gemm"][0]["iterations"].get<int>(), 1);
  EXPECT_LE(ai["gemm"][0]["iterations"].get<int>(), 200);
  EXPECT_EQ(ai["notes"], "Vulkan cooperative-matrix (RADV/WMMA), hand-tiled kernel");
  EXPECT_FALSE(ai.contains("api_version"));
  for (const auto& w : report.value("warnings", nlohmann::json::array()))
    EXPECT_EQ(w.get<std::string>().rfind("ai benchmark: ", 0), std::string::npos) << w;
}

}  // namespace
