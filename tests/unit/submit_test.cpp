#include "submit.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

#include "json.hpp"
#include "support/http_server.hpp"
#include "version.hpp"

namespace {

Report sampleReport() {
  Report r;
  r.Name = "torvane";
  r.Version = programVersion;
  r.Platform.Hostname = "box <&>";
  r.CPU.SingleCoreFPGFLOPS = 12.5;
  r.Warnings = {"a warning"};
  return r;
}

// Proxy variables of the machine running the tests must not reroute loopback.
class SubmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      unsetenv(v);
    }
  }
  void TearDown() override {
    unsetenv("http_proxy");
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

std::string okReply(const std::string& url) {
  return HttpServer::reply("200 OK", R"({"slug":"abc","url":")" + url + R"("})", "Content-Type: application/json\r\n");
}

}  // namespace

TEST_F(SubmitTest, PostsCompactReportWithHeaders) {
  HttpServer server([](const HttpRequest&, int) { return okReply("https://example.test/r/abc"); });
  Report report = sampleReport();
  auto r = submitReport(server.base(), report);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, "https://example.test/r/abc");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/submit");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), std::string("torvane/") + programVersion);
  EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(reqs[0].body.size()));
  auto compact = encodeReport(report, JsonStyle::Compact);
  ASSERT_FALSE(compact.err);
  EXPECT_EQ(reqs[0].body, compact.value);
  EXPECT_NE(reqs[0].body.back(), '\n');
  auto indented = encodeReport(report, JsonStyle::Indented);
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body), nlohmann::json::parse(indented.value));
}

TEST_F(SubmitTest, BaseURLPathAndTrailingSlashes) {
  HttpServer server([](const HttpRequest&, int) { return okReply("u"); });
  for (const std::string suffix : {"", "/", "///"}) {
    ASSERT_FALSE(submitReport(server.base() + suffix, sampleReport()).err);
    ASSERT_FALSE(submitReport(server.base() + "/results/v1" + suffix, sampleReport()).err);
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 6u);
  for (size_t i = 0; i < reqs.size(); i += 2) {
    EXPECT_EQ(reqs[i].target, "/api/submit");
    EXPECT_EQ(reqs[i + 1].target, "/results/v1/api/submit");
  }
}

TEST_F(SubmitTest, RepliesMapToURLOrError) {
  struct Case {
    const char* name;
    std::string reply;
    std::string url;    // expected on success
    std::string error;  // expected on failure
  } cases[] = {
      {"201 with url", HttpServer::reply("201 Created", R"({"url":"https://x/1"})"), "https://x/1", ""},
      {"key in capitals", HttpServer::reply("200 OK", R"({"URL":"https://x/2"})"), "https://x/2", ""},
      {"wrong-typed member skipped", HttpServer::reply("200 OK", R"({"slug":5,"url":"https://x/3"})"), "https://x/3",
       ""},
      {"empty url", HttpServer::reply("200 OK", R"({"url":""})"), "", "server did not return a URL"},
      {"empty body", HttpServer::reply("200 OK", ""), "", "server did not return a URL"},
      {"500 not json", HttpServer::reply("500 Internal Server Error", "<html>oops</html>"), "",
       "500 Internal Server Error"},
      {"400 with error", HttpServer::reply("400 Bad Request", R"({"error":"report too old"})"), "",
       "400 Bad Request: report too old"},
      {"server's own phrase", HttpServer::reply("422 Nope", R"({"Error":"bad"})"), "", "422 Nope: bad"},
      {"phrase missing", "HTTP/1.1 503\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "",
       "503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    HttpServer server([&](const HttpRequest&, int) { return c.reply; });
    auto r = submitReport(server.base(), sampleReport());
    if (c.error.empty()) {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.message();
      EXPECT_EQ(r.value, c.url) << c.name;
    } else {
      ASSERT_TRUE(r.err) << c.name;
      EXPECT_EQ(r.err.message(), c.error) << c.name;
      EXPECT_EQ(r.value, "") << c.name;
    }
  }
}

TEST_F(SubmitTest, RedirectsKeepOrDropThePost) {
  // 307 repeats the POST with its body; 302 continues with a GET without one.
  for (int code : {307, 308, 302, 301, 303}) {
    HttpServer server([&](const HttpRequest& req, int) {
      if (req.target == "/api/submit")
        return HttpServer::reply(std::to_string(code) + " Moved", "", "Location: /final\r\n");
      return okReply("https://x/final");
    });
    auto r = submitReport(server.base(), sampleReport());
    ASSERT_FALSE(r.err) << code << ": " << r.err.message();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u) << code;
    EXPECT_EQ(reqs[1].target, "/final");
    if (code == 307 || code == 308) {
      EXPECT_EQ(reqs[1].method, "POST") << code;
      EXPECT_EQ(reqs[1].body, reqs[0].body) << code;
    } else {
      EXPECT_EQ(reqs[1].method, "GET") << code;
      EXPECT_EQ(reqs[1].body, "") << code;
    }
  }
}

TEST_F(SubmitTest, TooManyRedirectsFail) {
  HttpServer server([](const HttpRequest&, int i) {
    return HttpServer::reply("302 Found", "", "Location: /hop" + std::to_string(i) + "\r\n");
  });
  auto r = submitReport(server.base(), sampleReport());
  ASSERT_TRUE(r.err);
  const std::string frame = "Post \"" + server.base() + "/api/submit\": ";
  EXPECT_EQ(r.err.message().rfind(frame, 0), 0u) << r.err.message();
  EXPECT_EQ(server.requests().size(), 11u);  // the first request and ten redirects
}

TEST_F(SubmitTest, ConnectionRefusedIsFramedClientError) {
  int port;
  { HttpServer probe([](const HttpRequest&, int) { return std::string(); }); port = probe.port(); }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto r = submitReport(base, sampleReport());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().rfind("Post \"" + base + "/api/submit\": ", 0), 0u) << r.err.message();
}

TEST_F(SubmitTest, ProxyFromEnvironmentSeesTheRequest) {
  HttpServer proxy([](const HttpRequest&, int) { return okReply("https://via/proxy"); });
  setenv("http_proxy", proxy.base().c_str(), 1);
  auto r = submitReport("http://results.invalid", sampleReport());
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, "https://via/proxy");
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "http://results.invalid/api/submit");
}

TEST_F(SubmitTest, UnencodableReportIsNeverSent) {
  HttpServer server([](const HttpRequest&, int) { return okReply("u"); });
  Report report = sampleReport();
  report.Memory.LatencyNS = std::nan("");
  auto r = submitReport(server.base(), report);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().rfind("encode report: ", 0), 0u) << r.err.message();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(SubmitTest, UnparsableURLFailsToBuildRequest) {
  auto r = submitReport("http://[::1", sampleReport());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().rfind("build request: ", 0), 0u) << r.err.message();
}

TEST(HttpStatusText, ServerPhraseElseStandard) {
  EXPECT_EQ(httpStatusText(422, ""), "422 Unprocessable Entity");
  EXPECT_EQ(httpStatusText(500, "Kaputt"), "500 Kaputt");
  EXPECT_EQ(httpStatusText(404, ""), "404 Not Found");
}

// A TLS server whose certificate no system authority signed: verification
// must fail before anything is sent.
TEST_F(SubmitTest, SelfSignedCertificateFailsVerification) {
  if (system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
  char dirTemplate[] = "/tmp/torvane-tls-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string gen = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + dir +
                          "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  ASSERT_EQ(system(gen.c_str()), 0);
  int port;
  { HttpServer probe([](const HttpRequest&, int) { return std::string(); }); port = probe.port(); }
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execlp("openssl", "openssl", "s_server", "-quiet", "-accept", std::to_string(port).c_str(), "-cert",
           (dir + "/cert.pem").c_str(), "-key", (dir + "/key.pem").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait until it listens.
  for (int i = 0; i < 100; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  auto r = submitReport(base, sampleReport());
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  system(("rm -rf " + dir).c_str());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().rfind("Post \"" + base + "/api/submit\": ", 0), 0u) << r.err.message();
}
