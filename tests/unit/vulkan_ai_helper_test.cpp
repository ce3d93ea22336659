// The Vulkan cooperative-matrix AI helper run as a program: with the system's
// loader, and with the project's fake loader in its scenarios.
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
