// SPDX-License-Identifier: Apache-2.0
// Signed webhooks against a real torvane-server and a loopback receiver, once
// per storage back-end: a confirmed regression built from real submissions
// arrives once, signed with the secret, again after the receiver's 500 (and
// /metrics counts both attempts), after a crash of the server between the
// first attempt and the delivery, and after a restart of a server that
// stored the runs but had not queued their event. On a seeded fleet the
// events are exactly the confirmed marks the history API shows. Two servers
// on one PostgreSQL database send each event once, and one stopping loses
// none. A receiver that never answers holds up no submission.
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
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backends.hpp"
#include "json.hpp"
#include "seed.hpp"
#include "server_harness.hpp"
#include "store_fixture.hpp"
#include "support/http_server.hpp"
#include "support/promtool.hpp"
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

std::string metricsText(const ServerProcess& s) { return rawExchange(s.port(), httpRequest("GET", "/metrics")).body; }

// One series' value on the server's /metrics ("name{labels}"), -1 when it
// is not there.
double metric(const std::string& text, const std::string& series) {
  for (size_t at = 0; (at = text.find(series + " ", at)) != std::string::npos; at += series.size())
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
  return -1;
}

// The series' value once it is `want` (counters move after the attempt
// ends), or the last one read within 10 s.
double awaitMetric(const ServerProcess& s, const std::string& series, double want) {
  const auto deadline = steady_clock::now() + 10s;
  double v = metric(metricsText(s), series);
  while (v != want && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    v = metric(metricsText(s), series);
  }
  return v;
}

std::string deliveries(const std::string& outcome) {
  return "torvane_server_webhook_deliveries_total{outcome=\"" + outcome + "\"}";
}
const std::string kWaiting = "torvane_server_webhook_events_waiting";

// What an event or a mark is about: the run's slug, the figure, the kind.
using Mark = std::tuple<std::string, std::string, std::string>;

Mark markOfEvent(const HttpRequest& req) {
  const json e = json::parse(req.body);
  return {e["report"]["slug"], e["figure"]["key"], e["event"]};
}

// The confirmed regressions (and improvements) on the host's page, as
// GET /api/hosts/{host}/history gives them.
std::vector<Mark> confirmedMarks(const ServerProcess& s, const std::string& host, bool improvements) {
  const RawReply r = rawExchange(s.port(), httpRequest("GET", "/api/hosts/" + urlEncode(host) + "/history"));
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<Mark> out;
  const json h = json::parse(r.body, nullptr, false);
  if (!h.is_object()) return out;
  for (const auto& run : h["runs"])
    for (const auto& m : run["marks"])
      if (m["confirmed"] == true && (m["kind"] == "regression" || (improvements && m["kind"] == "improvement")))
        out.emplace_back(run["slug"], m["figure"], m["kind"]);
  return out;
}

// A receiver whose answer the test sets; it can be told to hold a request
// until released.
class Receiver {
 public:
  Receiver()
      : server_([this](const HttpRequest&, int) {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return !hold_; });
          const auto delay = delay_;
          const std::string status = status_;
          lk.unlock();
          std::this_thread::sleep_for(delay);
          return HttpServer::reply(status, "");
        }) {}
  ~Receiver() { release(); }
  void answer(const std::string& status) {
    std::lock_guard lk(mu_);
    status_ = status;
  }
  // Each answer this long after its request.
  void slow(milliseconds delay) {
    std::lock_guard lk(mu_);
    delay_ = delay;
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
  std::vector<HttpRequest> await(size_t n, seconds limit = 30s) {
    const auto deadline = steady_clock::now() + limit;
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
  milliseconds delay_{0};
  std::string status_ = "204 No Content";
  HttpServer server_;
};

class WebhookTest : public DatabaseOnBackend {
 protected:
  void SetUp() override {
    DatabaseOnBackend::SetUp();
    if (HasFatalFailure()) return;
    dir_ = fs::temp_directory_path() / ("torvane-webhook-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    secretFile_ = (dir_ / "secret").string();
    std::ofstream(secretFile_) << kSecret << "\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<ServerProcess> start(const std::vector<std::string>& hooks,
                                       const std::vector<std::string>& more = {}) {
    auto s = std::make_unique<ServerProcess>();
    std::vector<std::string> args = {"--database", db_, "--rate-limit", "0", "--read-limit", "0"};
    args.insert(args.end(), more.begin(), more.end());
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
  EXPECT_EQ(metric(metricsText(*server), kWaiting), 1);
  receiver.answer("204 No Content");
  auto got = receiver.await(2);
  ASSERT_EQ(got.size(), 2u) << server->stderrText();
  // Both attempts are counted, by outcome, and nothing waits any more.
  EXPECT_EQ(awaitMetric(*server, deliveries("delivered"), 1), 1);
  EXPECT_EQ(awaitMetric(*server, kWaiting, 0), 0);
  const std::string metrics = metricsText(*server);
  EXPECT_EQ(metric(metrics, deliveries("failed")), 1) << metrics;
  EXPECT_EQ(metric(metrics, deliveries("given_up")), 0) << metrics;
  EXPECT_EQ(promtoolFindings(metrics), "");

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

// A seeded fleet where the noise of machines alike decides: on a chip whose
// other hosts are noisy, a 12% step of a quiet host is within the chip's
// noise and the pages do not mark it, while the same step on a quiet chip is
// marked. A run is judged with its chip's noise as known on the day it was
// received, so the runs before the steps are stored first and moved two
// days back. The events are exactly the confirmed marks of the history API.
TEST_P(WebhookTest, EventsAreTheConfirmedMarksThePagesShow) {
  const char* noisyChip = seed::kChips[0].Name;
  const char* quietChip = seed::kChips[1].Name;
  const struct {
    const char* host;
    const char* chip;
    double spread;  // each run's triad within this fraction of 48000
    double step;    // the last two runs' triad, as a share of 48000
  } fleet[] = {
      {"mate-1", noisyChip, 0.2, 1},      {"mate-2", noisyChip, 0.2, 1},     {"mate-3", noisyChip, 0.2, 1},
      {"quiet", noisyChip, 0.002, 0.88},  {"slower", noisyChip, 0.002, 0.4}, {"lone", quietChip, 0.002, 0.88},
      {"faster", quietChip, 0.002, 1.12},
  };
  std::mt19937_64 rng(20261017);
  const auto submitNight = [&](const ServerProcess& s, int night) {
    for (const auto& h : fleet) {
      std::uniform_real_distribution<double> spread(1 - h.spread, 1 + h.spread);
      Report r = seed::base(h.host, h.chip, sys_days{2026y / 10 / 1} + days(night) + 2h);
      r.Memory.TriadMiBPerSecond = 48000 * (night >= kSteady ? h.step : spread(rng));
      submit(s, r);
    }
  };
  {
    auto plain = start({});
    for (int n = 0; n < kSteady; ++n) submitNight(*plain, n);
    plain->signal(SIGTERM);
    plain->wait();
  }
  be_->sql(db_, "UPDATE reports SET received_ns = received_ns - 172800000000000");
  Receiver receiver;
  auto server = start({receiver.url()}, {"--webhook-improvements"});
  for (int n = kSteady; n < kSteady + 2; ++n) submitNight(*server, n);

  std::vector<Mark> shown;
  for (const auto& h : fleet) {
    const auto marks = confirmedMarks(*server, h.host, true);
    shown.insert(shown.end(), marks.begin(), marks.end());
    // The fleet does what it is meant to: the chip's noise hides the quiet
    // host's step, not the lone one's on a quiet chip nor the large one.
    const std::string host = h.host;
    const bool marked = host == "slower" || host == "lone" || host == "faster";
    EXPECT_EQ(marks.size(), marked ? 1u : 0u) << host;
  }
  auto got = receiver.await(shown.size());
  std::this_thread::sleep_for(2s);  // nothing more comes
  got = receiver.requests();
  std::vector<Mark> sent;
  for (const auto& req : got) sent.push_back(markOfEvent(req));
  std::sort(shown.begin(), shown.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, shown) << server->stderrText();
  EXPECT_EQ(awaitMetric(*server, deliveries("delivered"), static_cast<double>(shown.size())),
            static_cast<double>(shown.size()));
}

INSTANTIATE_TEST_SUITE_P(Backends, WebhookTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// Two servers on one PostgreSQL database with the same receiver, each given
// half of every host's runs: every event arrives, none twice, and when one
// server stops mid-way the other sends what it had claimed and not sent.
// The receiver is slow, so that after its first attempt each server claims
// a full batch; the stopped one's must come well before its claim (a
// minute) runs out.
TEST(Webhooks, TwoServersOnOneDatabaseSendEachEventOnce) {
  Backend* pg = backend("postgres");
  ASSERT_EQ(pg->unavailable(), "");
  const std::string db = pg->freshDatabase();
  const fs::path secret = fs::temp_directory_path() / ("torvane-webhook-pair-" + std::to_string(getpid()));
  std::ofstream(secret) << kSecret;
  Receiver receiver;
  receiver.slow(300ms);
  const std::vector<std::string> args = {
      "--database", db, "--rate-limit", "0", "--webhook", receiver.url(), "--webhook-secret-file", secret.string()};
  ServerProcess one, two;
  ASSERT_TRUE(one.start(args)) << one.stderrText();
  ASSERT_TRUE(two.start(args)) << two.stderrText();
  constexpr int kHosts = 20;
  for (int n = 0; n < kSteady + 2; ++n)
    for (int h = 0; h < kHosts; ++h) {
      const RawReply r = rawExchange(
          (n + h) % 2 ? one.port() : two.port(),
          httpRequest("POST", "/api/submit",
                      encodeReport(run("host-" + std::to_string(h), n, triadOf(n)), JsonStyle::Compact).value));
      ASSERT_EQ(r.status, 201) << r.body;
    }
  std::vector<Mark> shown;
  for (int h = 0; h < kHosts; ++h) {
    const auto marks = confirmedMarks(two, "host-" + std::to_string(h), false);
    shown.insert(shown.end(), marks.begin(), marks.end());
  }
  ASSERT_EQ(shown.size(), static_cast<size_t>(kHosts));

  // A few delivered, then one server stops while events wait.
  ASSERT_GE(receiver.await(3).size(), 3u) << one.stderrText() << two.stderrText();
  one.signal(SIGTERM);
  one.wait();
  const size_t atStop = receiver.requests().size();
  EXPECT_LT(atStop, shown.size()) << "the stop came after every delivery";

  receiver.await(shown.size(), 30s);
  std::this_thread::sleep_for(2s);  // nothing more comes
  const auto got = receiver.requests();
  std::vector<Mark> sent;
  std::set<std::string> ids;
  for (const auto& req : got) {
    sent.push_back(markOfEvent(req));
    ids.insert(req.header("X-Torvane-Delivery"));
    EXPECT_EQ(req.header("X-Torvane-Signature-256"), expectedSignature(req.body));
  }
  EXPECT_EQ(ids.size(), got.size()) << "an event was sent twice";
  std::sort(shown.begin(), shown.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, shown) << one.stderrText() << two.stderrText();
  EXPECT_EQ(pg->sql(db, "SELECT state || ' ' || count(*) FROM webhook_outbox GROUP BY state"),
            "delivered " + std::to_string(kHosts) + "\n");
  // The one still running sent at least the rest.
  EXPECT_GE(metric(metricsText(two), deliveries("delivered")), static_cast<double>(shown.size() - atStop));
  fs::remove(secret);
}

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
