// SPDX-License-Identifier: Apache-2.0
// The real client submitting to the real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "backends.hpp"
#include "json.hpp"
#include "server_harness.hpp"

namespace {

// One full run, submitted with a fleet's token from TORVANE_TOKEN to a server
// that asks for one; then the printed delete command, run as printed.
TEST(EndToEnd, TorvaneSubmitsAndTheServerKeepsItsCompactJson) {
  Backend* be = backend("sqlite");
  ServerProcess server;
  const auto work = std::filesystem::temp_directory_path() / ("torvane-e2e-" + std::to_string(getpid()));
  std::filesystem::create_directories(work / "run");
  std::ofstream(work / "submit-tokens") << "e2e-fleet-token\n";
  ASSERT_TRUE(
      server.start({"--database", be->freshDatabase(), "--submit-token-file", (work / "submit-tokens").string()}))
      << server.stderrText();

  Spawned client = spawnWithPipes({TORVANE_BIN, "-skip-gpu", "-skip-ai", "-workdir", (work / "run").string(), "-submit",
                                   "-server", server.base() + "/"},
                                  {"TORVANE_TOKEN=e2e-fleet-token"});
  Finished done = finish(client);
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
  EXPECT_EQ(decoded.value.Platform.WorkingDirectory, (work / "run").string());
  auto again = encodeReport(decoded.value, JsonStyle::Compact);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(r.body, again.value);
  EXPECT_NE(server.stderrText().find("POST \"/api/submit\" 201"), std::string::npos) << server.stderrText();

  // The line after Submitted: tells how to delete the report, token and all.
  std::smatch m;
  const std::string rest = done.out.substr(at);
  ASSERT_TRUE(
      std::regex_search(rest, m, std::regex("\nTo delete it: TORVANE_TOKEN=([0-9a-f]{64}) (\\S+) -delete (\\S+)\n")))
      << rest;
  EXPECT_EQ(m[2], TORVANE_BIN);
  EXPECT_EQ(m[3], url);
  const std::string token = m[1];
  auto deleteWith = [&](const std::string& t, const std::string& target) {
    Spawned p = spawnWithPipes({TORVANE_BIN, "-delete", target}, {"TORVANE_TOKEN=" + t});
    Finished f = finish(p);
    return std::pair{WIFEXITED(f.status) ? WEXITSTATUS(f.status) : -1, f.out + f.err};
  };
  EXPECT_EQ(deleteWith("e2e-fleet-token", url).first, 4) << "another token deleted the report";
  EXPECT_EQ(rawExchange(server.port(), httpRequest("GET", "/api/reports/" + slug)).status, 200);
  const auto [status, said] = deleteWith(token, url);
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "Deleted: " + url + "\n");
  EXPECT_EQ(rawExchange(server.port(), httpRequest("GET", "/api/reports/" + slug)).status, 410);
  EXPECT_EQ(deleteWith(token, url).first, 6);
  EXPECT_EQ(deleteWith(token, prefix + "zzzzzzzzzzzz").first, 5);
  std::filesystem::remove_all(work);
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
