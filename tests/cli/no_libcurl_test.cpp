// SPDX-License-Identifier: Apache-2.0
// Without a loadable libcurl the run still completes and prints its report;
// only the submission fails, naming the library.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/temp_tree.hpp"
#include "support/spawn.hpp"

namespace {

TEST(CliWithoutLibcurl, ReportPrintedThenSubmissionFailsNamingTheLibrary) {
  TempTree libs, work;
  libs.write("libcurl.so.4", "");  // found first, and not a library
  Spawned p = spawnWithPipes(
      {TORVANE_BIN, "-skip-gpu", "-skip-ai", "-submit", "-server", "http://127.0.0.1:9", "-workdir", work.root()},
      {"LD_LIBRARY_PATH=" + libs.root()});
  ASSERT_GT(p.pid, 0);
  auto [out, err, status] = finish(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(out.rfind("torvane 2026.09.07-2\n", 0), 0u) << out;
  EXPECT_NE(out.find("=== Summary ==="), std::string::npos);
  EXPECT_EQ(out.find("Submitted:"), std::string::npos);
  EXPECT_EQ(err, "submit failed: load libcurl.so.4: " + libs.path("libcurl.so.4") + ": file too short\n");
}

}  // namespace
