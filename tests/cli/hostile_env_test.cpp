// SPDX-License-Identifier: Apache-2.0
// A run where nothing can be executed from TMPDIR and the work directory is
// read-only still completes: stages fall back or report, the run exits 0.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "fixtures/temp_tree.hpp"
#include "process.hpp"

namespace {

// Mounts a noexec tmpfs on $1 and a read-only tmpfs on $2 in a private user
// and mount namespace, then runs torvane with TMPDIR=$1 and, as the work
// directory, $4: a symlink to $2.
const char* kScript = R"(set -e
mount -t tmpfs -o noexec tmpfs "$1"
mount -t tmpfs -o ro tmpfs "$2"
ln -s "$2" "$4"
TMPDIR="$1" exec "$3" -json -workdir "$4"
)";

TEST(CliHostileEnvironment, NoexecTempAndReadOnlyWorkDirectory) {
  if (runProcess("unshare", {"-rm", "true"}).error) GTEST_SKIP() << "no private user and mount namespaces here";
  TempTree tmp, work, links;
  ProcessOptions o;
  o.timeout = std::chrono::minutes(10);  // only a guard against a hang
  ProcessResult r = runProcess(
      "unshare", {"-rm", "sh", "-c", kScript, "sh", tmp.root(), work.root(), TORVANE_BIN, links.path("work")}, o);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto doc = nlohmann::json::parse(r.out);
  const auto warnings = doc.value("warnings", nlohmann::json::array());
  std::string all;
  for (const auto& w : warnings) all += w.get<std::string>() + "\n";

  EXPECT_NE(doc["cpu"].value("notes", "").find("native helper unavailable; using "), std::string::npos) << all;
  EXPECT_GT(doc["cpu"]["all_core_fp_gflops"].get<double>(), 0);
  EXPECT_NE(all.find("native helper: helper failed: fork/exec " + tmp.root() + "/torvane-helper-"), std::string::npos)
      << all;
  EXPECT_EQ(doc["disk"]["file_size_bytes"], 0);
  EXPECT_NE(all.find("disk benchmark: open " + links.path("work") + " (unnamed file): Read-only file system"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("Read-only file system"), std::string::npos) << all;
  EXPECT_FALSE(doc["gpu"]["available"].get<bool>());
  EXPECT_FALSE(doc["ai"]["available"].get<bool>());
}

}  // namespace
