// SPDX-License-Identifier: Apache-2.0
// Signed webhooks against a real torvane-server and a loopback receiver, once
// per storage back-end: a confirmed regression built from real submissions
// arrives once, signed with the secret, again after the receiver's 500,
// after a crash of the server between the first attempt and the delivery,
// and after a restart of a server that stored the runs but had not queued
// their event. A receiver that never answers holds up no submission.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backends.hpp"
#include "json.hpp"
#include "server_harness.hpp"
#include "support/http_server.hpp"
#include "support/schema_check.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono;
namespace fs = std::filesystem;

const std::string kSecret = "a webhook secret that must never be shown";

// Independent of the server's code: OpenSSL's HMAC over the bytes received.
std::string expectedSignature(const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &n);
  std::string out = "sha256=";
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", mac[i]);
    out += b;
  }
  return out;
}

// One run of a host: every figure steady, the triad as given.
Report run(const std::string& host, int night, double triad) {
  Report r;
  r.Name = "torvane";
  r.Version = "2026.09.07-2";
  r.GeneratedAt = sys_days{2026y / 10 / 1} + days(night) + 2h;
  r.DurationSeconds = 61.5;
  r.Platform.Hostname = host;
  r.Platform.OS = "linux";
  r.Platform.Arch = "amd64";
  r.Platform.Chip = "Test CPU 9000";
  r.Platform.Distribution = "Debian GNU/Linux 12 (bookworm)";
  r.Platform.LogicalCores = 8;
  r.Platform.MemoryBytes = 16ull << 30;
  // The step comes with a new kernel: the event names it.
  r.Platform.Kernel = triad < 40000 ? "6.1.0-21-amd64" : "6.1.0-18-amd64";
  r.Platform.WorkingDirectory = "/data";
  r.CPU = {12.5, 80.25, 40.0, 8, "avx2-fma", "avx2-int", 10.0, ""};
  r.Memory = {20000, triad, 95.25, 268435456, 8, "native", 20, ""};
  r.Disk = {"/data", 268435456, 1500, 2500, 80.5, 900.25, "O_DIRECT", true, 12};
  return r;
}

// Ten steady nights of the triad around 48000, then two at 30000: the
// detector suspects the first low run and confirms it with the second.
constexpr int kSteady = 10;
double triadOf(int night) {
  if (night >= kSteady) return 30000;
  return 48000 * (1 + 0.002 * ((night % 3) - 1));
}

// A receiver whose answer the test sets; it can be told to hold a request
// until released.
class Receiver {
 public:
  Receiver()
      : server_([this](const HttpRequest&, int) {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return !hold_; });
          return HttpServer::reply(status_, "");
        }) {}
  ~Receiver() { release(); }
  void answer(const std::string& status) {
    std::lock_guard lk(mu_);
    status_ = status;
  }
  void hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  std::string url() const { return server_.base() + "/hooks/torvane?channel=perf"; }
  std::vector<HttpRequest> requests() { return server_.requests(); }
  // The requests once there are at least n, or what came in 30 s.
  std::vector<HttpRequest> await(size_t n) {
    const auto deadline = steady_clock::now() + 30s;
    while (steady_clock::now() < deadline) {
      auto r = server_.requests();
      if (r.size() >= n) return r;
      std::this_thread::sleep_for(20ms);
    }
    return server_.requests();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::string status_ = "204 No Content";
  HttpServer server_;
};

class WebhookTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    be_ = backend(GetParam());
    ASSERT_NE(be_, nullptr);
    ASSERT_EQ(be_->unavailable(), "");
    db_ = be_->freshDatabase();
    dir_ = fs::temp_directory_path() / ("torvane-webhook-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    secretFile_ = (dir_ / "secret").string();
    std::ofstream(secretFile_) << kSecret << "\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<ServerProcess> start(const std::vector<std::string>& hooks) {
    auto s = std::make_unique<ServerProcess>();
    std::vector<std::string> args = {"--database", db_, "--rate-limit", "0"};
    for (const auto& h : hooks) args.insert(args.end(), {"--webhook", h});
    if (!hooks.empty()) args.insert(args.end(), {"--webhook-secret-file", secretFile_});
    EXPECT_TRUE(s->start(args)) << s->stderrText();
    return s;
  }
  static std::string submit(const ServerProcess& s, const Report& r) {
    const RawReply reply =
        rawExchange(s.port(), httpRequest("POST", "/api/submit", encodeReport(r, JsonStyle::Compact).value));
    EXPECT_EQ(reply.status, 201) << reply.body;
    return json::parse(reply.body, nullptr, false).value("slug", "");
  }
  // The nights of one host; the slugs in order.
  static std::vector<std::string> history(const ServerProcess& s, const std::string& host, int nights,
                                          double (*triad)(int)) {
    std::vector<std::string> slugs;
    for (int n = 0; n < nights; ++n) slugs.push_back(submit(s, run(host, n, triad(n))));
    return slugs;
  }
  std::string validate(const std::string& body) {
    const fs::path file = dir_ / "event.json";
    std::ofstream(file, std::ios::binary) << body;
    return schemaErrors(kOpenAPIPath,
                        {"--base", "http://localhost/api/openapi.json", "--resource",
                         "http://localhost/api/schema/report.json=" + kReportSchemaPath,
                         "#/webhooks/regression/post/requestBody/content/application~1json/schema::" + file.string()});
  }

  Backend* be_ = nullptr;
  std::string db_;
  fs::path dir_;
  std::string secretFile_;
};

TEST_P(WebhookTest, ConfirmedRegressionArrivesOnceSignedAndAgainAfterA500) {
  Receiver receiver;
  receiver.answer("500 Internal Server Error");
  auto server = start({receiver.url()});
  // A host that got faster: no event without --webhook-improvements.
  history(*server, "faster", kSteady + 2, [](int n) { return n >= kSteady ? 60000.0 : triadOf(n); });
  const auto slugs = history(*server, "slower", kSteady + 2, triadOf);

  auto first = receiver.await(1);
  ASSERT_EQ(first.size(), 1u) << server->stderrText();
  receiver.answer("204 No Content");
  auto got = receiver.await(2);
  ASSERT_EQ(got.size(), 2u) << server->stderrText();

  for (const auto& req : got) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/hooks/torvane?channel=perf");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("X-Torvane-Signature-256"), expectedSignature(req.body));
    EXPECT_EQ(req.header("X-Torvane-Event"), "regression");
  }
  // The retry is the same event: same bytes, same delivery id.
  EXPECT_EQ(got[0].body, got[1].body);
  EXPECT_EQ(got[0].header("X-Torvane-Delivery"), got[1].header("X-Torvane-Delivery"));

  const json e = json::parse(got[1].body);
  EXPECT_EQ(e["id"], got[1].header("X-Torvane-Delivery"));
  EXPECT_EQ(e["event"], "regression");
  EXPECT_EQ(e["host"], "slower");
  EXPECT_EQ(e["figure"]["key"], "triad_mib_s");
  EXPECT_EQ(e["figure"]["label"], "STREAM triad");
  EXPECT_EQ(e["value"], 30000.0);
  EXPECT_NEAR(e["baseline"].get<double>(), 48000, 100);
  EXPECT_NEAR(e["change"].get<double>(), 30000.0 / e["baseline"].get<double>() - 1, 1e-9);
  // The mark belongs to the first low night, which the second confirmed.
  EXPECT_EQ(e["report"]["slug"], slugs[kSteady]);
  EXPECT_EQ(e["report"]["url"], server->base() + "/r/" + slugs[kSteady]);
  EXPECT_EQ(e["host_url"], server->base() + "/host/slower");
  EXPECT_EQ(e["platform_changes"],
            json::parse(R"([{"field":"kernel","from":"6.1.0-18-amd64","to":"6.1.0-21-amd64"}])"));
  const std::string text = e["text"];
  EXPECT_NE(text.find("slower"), std::string::npos) << text;
  EXPECT_NE(text.find("STREAM triad \xE2\x88\x92"), std::string::npos) << text;
  EXPECT_NE(text.find("kernel 6.1.0-18-amd64 \xE2\x86\x92 6.1.0-21-amd64"), std::string::npos) << text;
  EXPECT_NE(text.find(server->base() + "/r/" + slugs[kSteady]), std::string::npos) << text;
  EXPECT_EQ(validate(got[1].body), "");

  // A third steady-low night confirms nothing new: nothing more arrives.
  submit(*server, run("slower", kSteady + 2, 30000));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(receiver.requests().size(), 2u);
  EXPECT_EQ(server->stderrText().find(kSecret), std::string::npos);
}

TEST_P(WebhookTest, EventSurvivesACrashAndRunsStoredBeforeWebhooksAreJudgedAtStart) {
  Receiver receiver;
  std::string slug;
  {
    // Stored by a server that queued nothing, as if it had died between the
    // report and its events.
    auto plain = start({});
    slug = history(*plain, "slower", kSteady + 2, triadOf)[kSteady];
    plain->signal(SIGTERM);
    plain->wait();
  }
  receiver.answer("503 Service Unavailable");
  std::string id;
  {
    auto server = start({receiver.url()});
    auto first = receiver.await(1);
    ASSERT_EQ(first.size(), 1u) << server->stderrText();
    id = first[0].header("X-Torvane-Delivery");
    EXPECT_EQ(json::parse(first[0].body)["report"]["slug"], slug);
    // Killed once the refusal is on record, so that the event is due again
    // soon rather than when its claim runs out.
    EXPECT_NE(server->stderrWith("next attempt in").find("next attempt in"), std::string::npos);
    server->kill9();
  }
  receiver.answer("200 OK");
  {
    auto server = start({receiver.url()});
    auto got = receiver.await(2);
    ASSERT_EQ(got.size(), 2u) << server->stderrText();
    EXPECT_EQ(got[1].header("X-Torvane-Delivery"), id);
    EXPECT_EQ(got[1].header("X-Torvane-Signature-256"), expectedSignature(got[1].body));
    server->signal(SIGTERM);
    server->wait();
  }
  // Delivered: judged again at the next start, the event is not sent twice.
  auto again = start({receiver.url()});
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(receiver.requests().size(), 2u);
}

// A report deleted while its event waits: the event is dropped, not sent.
TEST_P(WebhookTest, EventOfADeletedReportIsNotSent) {
  Receiver receiver;
  receiver.answer("503 Service Unavailable");
  auto server = start({receiver.url()});
  std::string slug, token;
  for (int n = 0; n < kSteady + 2; ++n) {
    const RawReply reply = rawExchange(
        server->port(),
        httpRequest("POST", "/api/submit", encodeReport(run("slower", n, triadOf(n)), JsonStyle::Compact).value));
    ASSERT_EQ(reply.status, 201) << reply.body;
    if (n == kSteady) {
      const json j = json::parse(reply.body);
      slug = j["slug"];
      token = j["delete_token"];
    }
  }
  ASSERT_EQ(receiver.await(1).size(), 1u) << server->stderrText();
  EXPECT_NE(server->stderrWith("next attempt in").find("next attempt in"), std::string::npos);
  const RawReply del = rawExchange(server->port(), "DELETE /api/reports/" + slug +
                                                       " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                       "Authorization: Bearer " +
                                                       token + "\r\n\r\n");
  ASSERT_EQ(del.status, 204) << del.body;
  receiver.answer("200 OK");
  // Well past the next attempt's time.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(receiver.requests().size(), 1u);
  EXPECT_EQ(be_->sql(db_, "SELECT state FROM webhook_outbox"), "dropped\n");
}

INSTANTIATE_TEST_SUITE_P(Backends, WebhookTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// A receiver that takes the request and never answers holds up no
// submission: the reply to the next one comes while it still hangs.
TEST(Webhooks, ASubmissionDoesNotWaitForAHangingReceiver) {
  Receiver receiver;
  receiver.hold();
  ServerProcess server;
  const fs::path secret = fs::temp_directory_path() / ("torvane-webhook-secret-" + std::to_string(getpid()));
  std::ofstream(secret) << kSecret;
  ASSERT_TRUE(server.start({"--database", backend("sqlite")->freshDatabase(), "--rate-limit", "0", "--webhook",
                            receiver.url(), "--webhook-secret-file", secret.string()}))
      << server.stderrText();
  for (int n = 0; n < kSteady + 2; ++n) {
    const RawReply r = rawExchange(
        server.port(),
        httpRequest("POST", "/api/submit", encodeReport(run("slower", n, triadOf(n)), JsonStyle::Compact).value));
    ASSERT_EQ(r.status, 201) << r.body;
  }
  ASSERT_EQ(receiver.await(1).size(), 1u) << server.stderrText();
  // The receiver is inside its handler now, holding the delivery.
  const RawReply r =
      rawExchange(server.port(),
                  httpRequest("POST", "/api/submit", encodeReport(run("slower", 20, 30000), JsonStyle::Compact).value));
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(rawExchange(server.port(), httpRequest("GET", "/healthz")).status, 200);
  receiver.release();
  fs::remove(secret);
}

// Bad webhook settings stop the server at start with a reason, and the
// secret file's content is never in it.
TEST(Webhooks, RefusesBadSettingsAtStart) {
  const fs::path dir = fs::temp_directory_path() / ("torvane-webhook-flags-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "secret") << kSecret;
  std::ofstream(dir / "empty") << "\n";
  const std::string db = backend("sqlite")->freshDatabase();
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--webhook", "ftp://example.com/x", "--webhook-secret-file", (dir / "secret").string()}, "--webhook"},
      {{"--webhook", "http://example.com/x"}, "--webhook-secret-file"},
      {{"--webhook", "http://example.com/x", "--webhook-secret-file", (dir / "missing").string()}, "missing"},
      {{"--webhook", "http://example.com/x", "--webhook-secret-file", (dir / "empty").string()}, "empty"},
      {{"--webhook-improvements"}, "--webhook"},
  };
  for (const auto& c : cases) {
    ServerProcess s;
    std::vector<std::string> args = {"--database", db};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_FALSE(s.start(args)) << c.says;
    const int status = s.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << c.says;
    const std::string err = s.stderrText();
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(err.find(kSecret), std::string::npos) << err;
  }
  fs::remove_all(dir);
}

}  // namespace
