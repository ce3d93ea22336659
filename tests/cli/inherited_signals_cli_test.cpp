// SPDX-License-Identifier: Apache-2.0
// Runs started the way nohup and some service managers start programs: with
// signals ignored. What was ignored stays ignored in the helpers, and an
// ignored SIGCHLD does not stop the run from waiting for them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_tree.hpp"
#include "support/spawn.hpp"

namespace {

const std::string kShimDir = std::string(TORVANE_BINARY_DIR) + "/fakes/vulkan_shim";
const std::string kLvpIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

std::string commOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The first child of pid whose program name starts with prefix, once it runs
// that program; -1 when none appears within the limit (or pid ended).
pid_t waitForChildNamed(pid_t pid, const std::string& prefix, std::chrono::minutes limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end && processExists(pid)) {
    for (pid_t kid : childrenOf(pid))
      if (commOf(kid).rfind(prefix, 0) == 0) return kid;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

// The warnings that start with one of the helper stages' prefixes.
std::string helperWarnings(const nlohmann::json& doc) {
  std::string found;
  for (const auto& w : doc.value("warnings", nlohmann::json::array())) {
    const std::string text = w.get<std::string>();
    for (const char* prefix : {"native helper: ", "gpu benchmark: ", "ai benchmark: "})
      if (text.rfind(prefix, 0) == 0) found += text + "\n";
  }
  return found;
}

TEST(CliInheritedSignals, HangupIgnoredAtStartDoesNotReachTheHelper) {
  TempTree work, tmp;
  Spawned p = spawnWithPipes({TORVANE_BIN, "-json", "-skip-gpu", "-skip-ai", "-workdir", work.root()},
                             {"TMPDIR=" + tmp.root()}, {.ignored = {SIGHUP}, .ownGroup = true});
  ASSERT_GT(p.pid, 0);
  // comm keeps 15 bytes of the name: "torvane-native-".
  const pid_t helper = waitForChildNamed(p.pid, "torvane-native", std::chrono::minutes(10));
  ASSERT_GT(helper, 0) << "the native helper never ran";
  EXPECT_TRUE(ignores(helper, SIGHUP));
  // What closing the terminal does to a nohup job.
  ASSERT_EQ(kill(-p.pid, SIGHUP), 0);

  const auto [out, err, status] = finish(p);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << err;
  const auto doc = nlohmann::json::parse(out);
  EXPECT_EQ(helperWarnings(doc), "");
  EXPECT_FALSE(doc["cpu"].contains("notes")) << doc["cpu"];
  EXPECT_GT(doc["cpu"]["all_core_fp_gflops"].get<double>(), 0);
}

TEST(CliInheritedSignals, ChildSignalIgnoredAtStartStillLetsEveryHelperSucceed) {
  ASSERT_TRUE(std::filesystem::exists(kShimDir + "/libvulkan.so.1"));
  TempTree work, tmp;
  // The shim presents llvmpipe as a GPU, so the GPU helper measures for real.
  Spawned p = spawnWithPipes({TORVANE_BIN, "-json", "-workdir", work.root()},
                             {"TMPDIR=" + tmp.root(), "LD_LIBRARY_PATH=" + kShimDir, "VK_ICD_FILENAMES=" + kLvpIcd},
                             {.ignored = {SIGCHLD}});
  ASSERT_GT(p.pid, 0);
  const auto [out, err, status] = finish(p);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << err;
  const auto doc = nlohmann::json::parse(out);
  EXPECT_EQ(helperWarnings(doc), "");
  EXPECT_NE(doc["platform"].value("kernel", ""), "") << "uname -r was not waited for";
  EXPECT_FALSE(doc["cpu"].contains("notes")) << doc["cpu"];
  const auto& gpu = doc["gpu"];
  EXPECT_TRUE(gpu["available"].get<bool>()) << gpu;
  for (const char* rate : {"device_copy_gb_s", "upload_gb_s", "download_gb_s"})
    EXPECT_GT(gpu.value(rate, 0.0), 0) << rate;
  // No accelerator here: the AI helpers ran and said so, without a warning.
  EXPECT_FALSE(doc["ai"]["available"].get<bool>());
  EXPECT_NE(doc["ai"].value("notes", ""), "");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.root()));
  EXPECT_TRUE(std::filesystem::is_empty(work.root()));
}

}  // namespace
