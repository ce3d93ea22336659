// SPDX-License-Identifier: Apache-2.0
// The real client submitting to the real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "backends.hpp"
#include "json.hpp"
#include "server_harness.hpp"

namespace {

TEST(EndToEnd, TorvaneSubmitsAndTheServerKeepsItsCompactJson) {
  Backend* be = backend("sqlite");
  ServerProcess server;
  ASSERT_TRUE(server.start({"--database", be->freshDatabase()})) << server.stderrText();

  const auto work = std::filesystem::temp_directory_path() / ("torvane-e2e-" + std::to_string(getpid()));
  std::filesystem::create_directories(work);
  Spawned client = spawnWithPipes(
      {TORVANE_BIN, "-skip-gpu", "-skip-ai", "-workdir", work.string(), "-submit", "-server", server.base() + "/"});
  Finished done = finish(client);
  std::filesystem::remove_all(work);
  ASSERT_TRUE(WIFEXITED(done.status) && WEXITSTATUS(done.status) == 0) << done.err;

  const std::string marker = "Submitted: ";
  const size_t at = done.out.rfind(marker);
  ASSERT_NE(at, std::string::npos) << done.out;
  const std::string url = done.out.substr(at + marker.size(), done.out.find('\n', at) - at - marker.size());
  const std::string prefix = server.base() + "/r/";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const std::string slug = url.substr(prefix.size());

  RawReply r = rawExchange(server.port(), httpRequest("GET", "/api/reports/" + slug));
  ASSERT_EQ(r.status, 200) << r.body;
  // The stored text is the client's compact encoding, byte for byte: reading
  // it back and encoding it again gives the same text.
  auto decoded = decodeReport(r.body);
  ASSERT_FALSE(decoded.err) << decoded.err.message();
  EXPECT_EQ(decoded.value.Platform.WorkingDirectory, work.string());
  auto again = encodeReport(decoded.value, JsonStyle::Compact);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(r.body, again.value);
  EXPECT_NE(server.stderrText().find("POST \"/api/submit\" 201"), std::string::npos) << server.stderrText();
}

// The client stays glibc-only: none of the server's libraries reach it.
TEST(EndToEnd, TheClientNeedsOnlyTheCLibrary) {
#ifdef TORVANE_SANITIZED
  GTEST_SKIP() << "a sanitized client links the sanitizers' runtimes";
#endif
  Spawned p = spawnWithPipes({"/usr/bin/ldd", TORVANE_BIN});
  Finished f = finish(p);
  ASSERT_EQ(f.status, 0) << f.err;
  size_t pos = 0;
  int libs = 0;
  while (pos < f.out.size()) {
    const size_t end = f.out.find('\n', pos);
    std::string line = f.out.substr(pos, end - pos);
    pos = end == std::string::npos ? f.out.size() : end + 1;
    line.erase(0, line.find_first_not_of(" \t"));
    if (line.empty() || line.rfind("linux-vdso", 0) == 0) continue;
    const std::string name = line.substr(0, line.find_first_of(" \t"));
    ++libs;
    const bool glibc =
        name.rfind("libc.so", 0) == 0 || name.rfind("libm.so", 0) == 0 || name.find("ld-linux") != std::string::npos;
    EXPECT_TRUE(glibc) << "torvane needs " << name;
  }
  EXPECT_GT(libs, 0) << f.out;
}

}  // namespace
