// SPDX-License-Identifier: Apache-2.0
// The webhooks' parts: the signature, receiver URLs, the delays between
// attempts, which marks are new after each run (judged by the pages'
// histories on a real database), and one delivery attempt against a
// loopback receiver.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "history.hpp"
#include "json.hpp"
#include "notifier.hpp"
#include "server/seed.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/tls_server.hpp"
#include "webhook.hpp"

namespace {

using namespace std::chrono;

TEST(WebhookSignature, IsHmacSha256OfTheBody) {
  // RFC 4231, test case 2.
  EXPECT_EQ(webhookSignature("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_NE(webhookSignature("Jefe", "what do ya want for nothing!"),
            webhookSignature("Jefe", "what do ya want for nothing?"));
  const std::string id = newDeliveryId();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, newDeliveryId());
}

TEST(WebhookUrl, ParsesHttpAndHttpsAndRefusesTheRest) {
  const struct {
    const char* url;
    bool ok, tls = false;
    const char *host = "", *port = "", *target = "";
  } cases[] = {
      {"http://hooks.example.com/x/y?z=1", true, false, "hooks.example.com", "80", "/x/y?z=1"},
      {"https://hooks.example.com", true, true, "hooks.example.com", "443", "/"},
      {"https://hooks.example.com:8443?a=b#frag", true, true, "hooks.example.com", "8443", "/?a=b"},
      {"http://[::1]:9000/hook", true, false, "::1", "9000", "/hook"},
      {"http://127.0.0.1:0/", false},
      {"http://127.0.0.1:99999/", false},
      {"http://:80/", false},
      {"http://user:pass@example.com/", false},
      {"ftp://example.com/", false},
      {"example.com/hook", false},
      {"http://example.com/a b", false},
      {"http://[::1/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parseWebhookUrl(c.url);
    ASSERT_EQ(!u.err, c.ok) << u.err.message();
    if (!c.ok) continue;
    EXPECT_EQ(u.value.Tls, c.tls);
    EXPECT_EQ(u.value.Host, c.host);
    EXPECT_EQ(u.value.Port, c.port);
    EXPECT_EQ(u.value.Target, c.target);
  }
}

TEST(WebhookRetries, GrowUpToTheLongestDelayAndLastOverAnHour) {
  WebhookConfig c;
  EXPECT_EQ(retryDelay(c, 1), c.FirstRetry);
  EXPECT_EQ(retryDelay(c, 2), 2 * c.FirstRetry);
  EXPECT_EQ(retryDelay(c, 3), 4 * c.FirstRetry);
  EXPECT_EQ(retryDelay(c, 60), c.LongestRetry);
  milliseconds total{0};
  int attempts = 0;
  while (total < c.GiveUpAfter) total += retryDelay(c, ++attempts);
  EXPECT_GE(c.GiveUpAfter, hours(1));
  EXPECT_GT(attempts, 10);
  EXPECT_LT(attempts, 100);
}

// One stored run of a host: the triad as given, the compute stage disturbed
// when asked (steal over its limit).
void store(Store& s, int night, double triad, bool disturbed) {
  Report r = seed::base("node-1", "Test CPU 9000", sys_days{2026y / 10 / 1} + days(night));
  r.Memory.TriadMiBPerSecond = triad;
  if (disturbed) {
    r.Conditions = RunConditions{};
    r.Conditions->Compute = StageConditions{60, 2, 20, {}, {}};
  }
  ReportRow row = summarize(r);
  row.Slug = "night" + std::to_string(100 + night);
  row.ReceivedNs = row.GeneratedNs;
  row.ClientAddr = "192.0.2.1";
  auto put = s.put(row, encodeReport(r, JsonStyle::Compact).value, "");
  ASSERT_FALSE(put.err) << put.err.message();
}

// Runs arriving one at a time in a real database: each arrival judged from
// itself on, as the notifier asks, must yield each confirmed mark once, on
// the run that started the step, and together exactly the confirmed marks
// that the host page shows.
TEST(NewConfirmedMarks, EachStepOnceOnTheRunWhereItStartsAsThePageShowsIt) {
  const size_t triad = *figureIndex("triad_mib_s");
  const struct {
    const char* name;
    std::vector<double> series;
    std::vector<bool> disturbed;
    std::vector<std::pair<size_t, MarkKind>> marks;  // run, kind
  } cases[] = {
      {"step down", {48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 30, 30, 30}, {}, {{10, MarkKind::Regression}}},
      {"step up", {48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 60, 60}, {}, {{10, MarkKind::Improvement}}},
      {"one low run", {48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 30, 48, 48}, {}, {}},
      {"too little history", {48, 48, 48, 30, 30}, {}, {}},
      {"a disturbed run between",
       {48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 30, 10, 30},
       {false, false, false, false, false, false, false, false, false, false, false, true, false},
       {{10, MarkKind::Regression}}},
  };
  const auto dir = std::filesystem::temp_directory_path() / ("torvane-notify-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  int db = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = openStore((dir / (std::to_string(++db) + ".db")).string(), 1);
    ASSERT_FALSE(s.err) << s.err.message();
    Histories histories(*s.value, RegressionSettings{});
    std::vector<std::pair<size_t, MarkKind>> got;
    for (size_t n = 0; n < c.series.size(); ++n) {
      store(*s.value, static_cast<int>(n), c.series[n] * 1000, n < c.disturbed.size() && c.disturbed[n]);
      auto marks = histories.newConfirmedMarks("node-1", s.value->list(ListQuery{}).value.at(0).Row.ReceivedNs);
      ASSERT_FALSE(marks.err) << marks.err.message();
      for (const auto& m : marks.value) {
        EXPECT_EQ(m.Mark.Figure, triad);
        EXPECT_TRUE(m.Mark.Confirmed);
        got.emplace_back(std::stoul(m.Run.Slug.substr(5)) - 100, m.Mark.Kind);
      }
    }
    EXPECT_EQ(got, c.marks);
    // Judging the whole history again at once finds the same marks, and
    // they are the page's confirmed ones.
    auto whole = histories.newConfirmedMarks("node-1", 0);
    ASSERT_FALSE(whole.err);
    auto page = histories.host("node-1", kHistoryRuns);
    ASSERT_FALSE(page.err);
    std::vector<std::pair<size_t, MarkKind>> all, shown;
    for (const auto& m : whole.value) all.emplace_back(std::stoul(m.Run.Slug.substr(5)) - 100, m.Mark.Kind);
    for (size_t k = 0; k < page.value.Runs.size(); ++k)
      for (const auto& m : page.value.Verdicts[k].Marks)
        if (m.Confirmed) shown.emplace_back(k, m.Kind);
    EXPECT_EQ(all, c.marks);
    EXPECT_EQ(shown, c.marks);
  }
  std::filesystem::remove_all(dir);
}

TEST(WebhookText, OneLineWithTheChangeAndWhatChanged) {
  WebhookFacts f;
  f.Id = "0123456789abcdef0123456789abcdef";
  f.Host = "node-3\n<b>";
  f.Slug = "abcdefghijkl";
  f.PublicURL = "https://perf.example.com";
  f.Mark.Figure = *figureIndex("triad_mib_s");
  f.Mark.Kind = MarkKind::Regression;
  f.Mark.Value = 45120.5;
  f.Mark.Baseline = 57300;
  f.Mark.Change = 45120.5 / 57300 - 1;
  f.Mark.PlatformChanges = {{"kernel", "6.1.0-18-amd64", "6.1.0-21-amd64"}};
  EXPECT_EQ(webhookText(f),
            "Regression on node-3 <b>: STREAM triad \xE2\x88\x92"
            "21.3% (45120 MiB/s against 57300) since kernel 6.1.0-18-amd64 \xE2\x86\x92 6.1.0-21-amd64 "
            "https://perf.example.com/r/abcdefghijkl");
  const auto j = nlohmann::json::parse(webhookBody(f));
  EXPECT_EQ(j["host"], "node-3\n<b>");  // the JSON keeps the host as it is
  EXPECT_EQ(j["host_url"], "https://perf.example.com/host/node-3%0A%3Cb%3E");
  EXPECT_EQ(j["text"], webhookText(f));
}

// One attempt: the status of a receiver that answers, an error for one
// that refuses, never answers, or answers with more than the limit.
TEST(WebhookDelivery, ReturnsTheStatusOrAnErrorWithinItsLimits) {
  HttpServer ok([](const HttpRequest& req, int) {
    return HttpServer::reply(req.header("X-Check") == "yes" && req.body == "{}" ? "202 Accepted" : "400 Bad", "");
  });
  DeliveryLimits limits;
  limits.Attempt = milliseconds(1500);
  auto url = parseWebhookUrl(ok.base() + "/hook");
  ASSERT_FALSE(url.err);
  auto r = postWebhook(url.value, "{}", {{"X-Check", "yes"}}, limits);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, 202);
  ASSERT_EQ(ok.requests().size(), 1u);
  EXPECT_EQ(ok.requests()[0].method, "POST");
  EXPECT_EQ(ok.requests()[0].target, "/hook");
  EXPECT_EQ(ok.requests()[0].header("Content-Type"), "application/json");

  // Never answers (until the test ends).
  std::atomic<bool> done{false};
  HttpServer silent([&](const HttpRequest&, int) {
    while (!done) std::this_thread::sleep_for(milliseconds(10));
    return HttpServer::reply("200 OK", "");
  });
  url = parseWebhookUrl(silent.base() + "/");
  const auto start = steady_clock::now();
  r = postWebhook(url.value, "{}", {}, limits);
  EXPECT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("no reply"), std::string::npos) << r.err.message();
  // Bounded: well under the 10 s a default attempt may take.
  EXPECT_LT(steady_clock::now() - start, seconds(8));
  done = true;

  // A head larger than the reply limit.
  HttpServer huge([](const HttpRequest&, int) {
    return HttpServer::reply("200 OK", "", "X-Filler: " + std::string(100000, 'x') + "\r\n");
  });
  url = parseWebhookUrl(huge.base() + "/");
  r = postWebhook(url.value, "{}", {}, limits);
  EXPECT_TRUE(r.err);

  // Nothing listens: a port just released.
  int port;
  {
    HttpServer gone([](const HttpRequest&, int) { return std::string(); });
    port = gone.port();
  }
  url = parseWebhookUrl("http://127.0.0.1:" + std::to_string(port) + "/");
  r = postWebhook(url.value, "{}", {}, limits);
  EXPECT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("connect"), std::string::npos) << r.err.message();
}

// HTTPS: the peer's certificate must be signed by an authority the system
// trusts (SSL_CERT_FILE names the test's own here) and carry the URL's
// host; the reply comes through the TLS stream.
TEST(WebhookDelivery, HttpsChecksTheCertificateAndItsName) {
  DeliveryLimits limits;
  limits.Attempt = milliseconds(5000);
  const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  {
    TlsServer untrusted(reply);
    ASSERT_TRUE(untrusted.listening());
    auto r = postWebhook(parseWebhookUrl(untrusted.base() + "/").value, "{}", {}, limits);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.message().find("certificate"), std::string::npos) << r.err.message();
  }
  {
    TlsServer trusted(reply);
    ASSERT_TRUE(trusted.listening());
    ScopedEnv ca("SSL_CERT_FILE", trusted.cert());
    auto r = postWebhook(parseWebhookUrl(trusted.base() + "/hook").value, "{}", {}, limits);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value, 204);
  }
  {
    // Trusted, but made out to 127.0.0.1, not to the name asked for.
    TlsServer misnamed(reply);
    ASSERT_TRUE(misnamed.listening());
    ScopedEnv ca("SSL_CERT_FILE", misnamed.cert());
    std::string url = misnamed.base();
    url.replace(url.find("127.0.0.1"), 9, "localhost");
    auto r = postWebhook(parseWebhookUrl(url + "/").value, "{}", {}, limits);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.message().find("certificate"), std::string::npos) << r.err.message();
  }
}

}  // namespace
