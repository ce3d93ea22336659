// The API against a real torvane-server on loopback, once per storage
// back-end.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "backends.hpp"
#include "json.hpp"
#include "server_harness.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono;

Report sampleReport(const std::string& host = "box", const std::string& chip = "Test CPU 9000") {
  Report r;
  r.Name = "torvane";
  r.Version = "2026.09.07-2";
  r.GeneratedAt = sys_days{2026y / 9 / 7} + 8h + 15min + 30s + 500ms;
  r.DurationSeconds = 61.5;
  r.Platform.Hostname = host;
  r.Platform.OS = "linux";
  r.Platform.Arch = "amd64";
  r.Platform.Chip = chip;
  r.Platform.Distribution = "Debian GNU/Linux 12 (bookworm)";
  r.Platform.LogicalCores = 8;
  r.Platform.MemoryBytes = 16ull << 30;
  r.Platform.Kernel = "6.1.0-18-amd64";
  r.Platform.WorkingDirectory = "/data";
  r.CPU = {12.5, 80.25, 40.0, 8, "avx2-fma", "avx2-int", 10.0, ""};
  r.Memory = {20000, 18000.5, 95.25, 268435456, 8, "native", 20, ""};
  r.Disk = {"/data", 268435456, 1500, 2500, 80.5, 900.25, "O_DIRECT", true, 12};
  return r;
}

std::string compact(const Report& r) {
  auto e = encodeReport(r, JsonStyle::Compact);
  EXPECT_FALSE(e.err) << e.err.message();
  return e.value;
}

class ApiTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    be_ = backend(GetParam());
    if (!be_) GTEST_SKIP() << GetParam() << " unavailable: " << postgresUnavailable();
  }

  // A server on a fresh database; extra flags appended.
  std::unique_ptr<ServerProcess> startServer(const std::vector<std::string>& flags = {}, std::string db = "") {
    if (db.empty()) db = be_->freshDatabase();
    db_ = db;
    auto s = std::make_unique<ServerProcess>();
    std::vector<std::string> args = {"--database", db};
    args.insert(args.end(), flags.begin(), flags.end());
    EXPECT_TRUE(s->start(args)) << s->stderrText();
    return s;
  }

  static RawReply submit(const ServerProcess& s, const std::string& body,
                         const std::string& type = "application/json") {
    return rawExchange(s.port(), httpRequest("POST", "/api/submit", body, type));
  }
  static RawReply get(const ServerProcess& s, const std::string& target) {
    return rawExchange(s.port(), httpRequest("GET", target));
  }
  static std::string slugOf(const RawReply& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("slug") ? j["slug"].get<std::string>() : "";
  }
  static json listOf(const ServerProcess& s, const std::string& query) {
    RawReply r = get(s, "/api/reports" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  Backend* be_ = nullptr;
  std::string db_;
};

TEST_P(ApiTest, StoresTheExactBodyAndListsIt) {
  auto s = startServer({"--public-url", "https://results.example/base/"});
  const std::string body = compact(sampleReport());
  RawReply r = submit(*s, body);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/json");
  const json reply = json::parse(r.body);
  const std::string slug = reply["slug"];
  EXPECT_EQ(slug.size(), 12u);
  EXPECT_EQ(slug.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos) << slug;
  EXPECT_EQ(reply["url"], "https://results.example/base/r/" + slug);

  RawReply back = get(*s, "/api/reports/" + slug);
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, body);
  EXPECT_EQ(get(*s, "/api/reports/" + slug + "x").status, 404);
  EXPECT_EQ(get(*s, "/api/reports/aaaaaaaaaaaa").status, 404);

  const json list = listOf(*s, "");
  ASSERT_EQ(list["reports"].size(), 1u) << list.dump();
  const json& item = list["reports"][0];
  EXPECT_EQ(item["slug"], slug);
  EXPECT_EQ(item["url"], "https://results.example/base/r/" + slug);
  EXPECT_EQ(item["host"], "box");
  EXPECT_EQ(item["chip"], "Test CPU 9000");
  EXPECT_EQ(item["generated_at"], "2026-09-07T08:15:30.5Z");
  EXPECT_EQ(item["single_core_fp_gflops"], 12.5);
  EXPECT_EQ(item["triad_mib_s"], 18000.5);
  EXPECT_EQ(item["sync_write_us"], 900.25);
  // Not measured is null, never zero.
  EXPECT_TRUE(item["gpu_device_copy_gb_s"].is_null());
  EXPECT_TRUE(item["ai_fp16_tflops"].is_null());
  EXPECT_FALSE(list.contains("next_cursor"));

  RawReply health = get(*s, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
}

TEST_P(ApiTest, EveryReplyCarriesTheSecurityHeaders) {
  auto s = startServer();
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"unknown path (the library's own 404)", httpRequest("GET", "/no/such/page")},
      {"unknown method", httpRequest("DELETE", "/api/submit")},
      {"malformed request line", "NONSENSE\r\n\r\n"},
      {"health", httpRequest("GET", "/healthz")},
      {"list", httpRequest("GET", "/api/reports")},
      {"csv", httpRequest("GET", "/api/reports.csv")},
      {"missing report", httpRequest("GET", "/api/reports/zzzzzzzzzzzz")},
      {"refused submission", httpRequest("POST", "/api/submit", "[]")},
  };
  for (const auto& [what, request] : requests) {
    RawReply r = rawExchange(s->port(), request);
    EXPECT_NE(r.status, 0) << what;
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << what;
    EXPECT_EQ(r.headers["x-frame-options"], "DENY") << what;
    EXPECT_EQ(r.headers["referrer-policy"], "no-referrer") << what;
    EXPECT_NE(r.headers["content-security-policy"].find("default-src 'none'"), std::string::npos) << what;
    if (r.status >= 400) {
      const json j = json::parse(r.body, nullptr, false);
      EXPECT_TRUE(j.is_object() && j.contains("error") && j["error"].is_string() && !j["error"].empty())
          << what << ": " << r.body;
    }
  }
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Backends, ApiTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });
