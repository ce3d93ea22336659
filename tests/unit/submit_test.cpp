// SPDX-License-Identifier: Apache-2.0
#include "submit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "http_client.hpp"
#include "json.hpp"
#include "support/child.hpp"
#include "support/http_server.hpp"
#include "support/tls_server.hpp"
#include "version.hpp"

namespace {

// Each call builds a fresh report, so a test can spoil one field without touching the others. The
// host name holds <, & and > so that the comparison of the sent body with the encoder's text
// covers characters that some JSON writers escape.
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
  // Each value is copied into saved_ before unsetenv, because the pointer from getenv need not
  // stay valid after the environment changes. A variable that was not set is not recorded, so
  // TearDown leaves it unset; one set to an empty text is recorded and comes back empty.
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      unsetenv(v);
    }
  }
  // http_proxy is removed first because a test may have set it while the machine had none, in
  // which case saved_ holds no entry to overwrite it. If the machine did have one, the loop puts
  // the old value back.
  void TearDown() override {
    unsetenv("http_proxy");
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  // Name and value of each proxy variable found by SetUp, in the order of its list.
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
  EXPECT_EQ(r.value.URL, "https://example.test/r/abc");

  // The server records what arrived, so the checks below see the request as it was on the wire and
  // not as the client meant to send it.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/submit");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), std::string("torvane/") + programVersion);
  EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(reqs[0].body.size()));
  // The body must equal the compact encoding byte for byte, with no newline at its end. The parsed
  // comparison further down then shows that the indented form holds the same document and differs
  // in white space only.
  auto compact = encodeReport(report, JsonStyle::Compact);
  ASSERT_FALSE(compact.err);
  EXPECT_EQ(reqs[0].body, compact.value);
  EXPECT_NE(reqs[0].body.back(), '\n');
  auto indented = encodeReport(report, JsonStyle::Indented);
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body), nlohmann::json::parse(indented.value));
}

TEST_F(SubmitTest, BaseURLPathAndTrailingSlashes) {
  HttpServer server([](const HttpRequest&, int) { return okReply("u"); });
  // Slashes at the end of the base must collapse before the API path is added: without that, a
  // base ending in \"///\" would ask for \"////api/submit\". The second address of each round
  // shows that a path inside the base survives the trimming.
  for (const std::string suffix : {"", "/", "///"}) {
    ASSERT_FALSE(submitReport(server.base() + suffix, sampleReport()).err);
    ASSERT_FALSE(submitReport(server.base() + "/results/v1" + suffix, sampleReport()).err);
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 6u);
  // Each suffix sent two posts, first to the bare base and then to the one with a path, so even
  // indexes hold the former and odd ones the latter: 3 suffixes give 6 requests.
  for (size_t i = 0; i < reqs.size(); i += 2) {
    EXPECT_EQ(reqs[i].target, "/api/submit");
    EXPECT_EQ(reqs[i + 1].target, "/results/v1/api/submit");
  }
}

TEST_F(SubmitTest, RepliesMapToURLOrError) {
  // Each case fills either url or error, and an empty error marks a success. An error reply gives
  // the status line, plus a colon and the error member if the body parses and has one: a 400 with
  // \"report too old\" does, while the 500 with HTML keeps its status line only.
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
      // A 3xx without Location is the final reply, not a redirect.
      {"302 without Location", HttpServer::reply("302 Found", ""), "", "server did not return a URL"},
      {"303 without Location, url given", HttpServer::reply("303 See Other", R"({"url":"https://x/4"})"), "https://x/4",
       ""},
      // Cut after the head, or inside the body: what arrived is used.
      {"cut after the head", "HTTP/1.1 200 OK\r\nContent-Length: 400\r\nConnection: close\r\n\r\n", "",
       "server did not return a URL"},
      {"error reply cut after the head", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 400\r\n\r\n", "",
       "502 Bad Gateway"},
      {"cut after a whole document", "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n{\"url\":\"https://x/5\"}",
       "https://x/5", ""},
      {"cut inside the document", "HTTP/1.1 400 Bad Request\r\nContent-Length: 400\r\n\r\n{\"error\":\"half", "",
       "400 Bad Request"},
  };
  // Each case gets its own server, which sends the same bytes whatever is asked. Replies written
  // out by hand can therefore announce 400 bytes and deliver 21, as the one with a whole document
  // does.
  for (const auto& c : cases) {
    HttpServer server([&](const HttpRequest&, int) { return c.reply; });
    auto r = submitReport(server.base(), sampleReport());
    if (c.error.empty()) {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.message();
      EXPECT_EQ(r.value.URL, c.url) << c.name;
    } else {
      ASSERT_TRUE(r.err) << c.name;
      EXPECT_EQ(r.err.message(), c.error) << c.name;
      // A failed submit must leave no URL behind that a caller could take for a stored report.
      EXPECT_EQ(r.value.URL, "") << c.name;
    }
  }
}

TEST_F(SubmitTest, RedirectsKeepOrDropThePost) {
  // 307 repeats the POST with its body; 302 continues with a GET without one.
  for (int code : {307, 308, 302, 301, 303}) {
    // Only the submit address redirects. The request for /final gets a normal reply, so each chain
    // is exactly two requests long and the second one shows what the client made of the status
    // code.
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
    // 307 and 308 demand that method and body stay as they were. For the other three codes the
    // client turns the POST into a GET, and the report must not travel along as its body.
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
  // Each reply names a new address, so the chain never returns to an earlier one: a client that
  // merely looked for loops would go on for ever, and only a limit on the count ends it.
  HttpServer server([](const HttpRequest&, int i) {
    return HttpServer::reply("302 Found", "", "Location: /hop" + std::to_string(i) + "\r\n");
  });
  auto r = submitReport(server.base(), sampleReport());
  ASSERT_TRUE(r.err);
  // An rfind of the frame from position 0 that returns 0 means the message starts with it. The
  // text after the frame is the HTTP client's own wording, so the test does not pin it down.
  const std::string frame = "Post \"" + server.base() + "/api/submit\": ";
  EXPECT_EQ(r.err.message().rfind(frame, 0), 0u) << r.err.message();
  EXPECT_EQ(server.requests().size(), 11u);  // the first request and ten redirects
}

TEST_F(SubmitTest, ConnectionRefusedIsFramedClientError) {
  // The probe server exists only to obtain a port number. When the inner block ends it is gone,
  // and the submit finds nobody listening there.
  int port;
  {
    HttpServer probe([](const HttpRequest&, int) { return std::string(); });
    port = probe.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto r = submitReport(base, sampleReport());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().rfind("Post \"" + base + "/api/submit\": ", 0), 0u) << r.err.message();
}

TEST_F(SubmitTest, ProxyFromEnvironmentSeesTheRequest) {
  HttpServer proxy([](const HttpRequest&, int) { return okReply("https://via/proxy"); });
  // This must come after SetUp, which clears the variable; TearDown removes it again, so later
  // tests do not go through a proxy that no longer exists.
  setenv("http_proxy", proxy.base().c_str(), 1);
  // The .invalid domain is reserved and never resolves, so a reply can only have come through the
  // proxy.
  auto r = submitReport("http://results.invalid", sampleReport());
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.URL, "https://via/proxy");
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // A client talking to a proxy puts the whole address in the request line, not just the path; the
  // proxy needs it to know where to forward.
  EXPECT_EQ(reqs[0].target, "http://results.invalid/api/submit");
}

TEST_F(SubmitTest, UnencodableReportIsNeverSent) {
  HttpServer server([](const HttpRequest&, int) { return okReply("u"); });
  Report report = sampleReport();
  // JSON has no way to write NaN, so the encoder fails, and it must do so before a connection is
  // opened.
  report.Memory.PointerChaseNS = std::nan("");
  auto r = submitReport(server.base(), report);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().rfind("encode report: ", 0), 0u) << r.err.message();
  // The server accepts connections on its own time. The pause gives a wrongly opened one the
  // chance to be counted; a check made at once could read 0 too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(SubmitTest, UnparsableURLFailsToBuildRequest) {
  // The bracket of the IPv6 address is never closed, so the address cannot be parsed. The prefix
  // \"build request: \" sets this apart from failures while sending, which carry the Post frame.
  auto r = submitReport("http://[::1", sampleReport());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().rfind("build request: ", 0), 0u) << r.err.message();
}

TEST(HttpStatusText, ServerPhraseElseStandard) {
  // An empty phrase falls back on the standard text for the code; a phrase that was sent wins even
  // when it is not the standard one, as with 500 \"Kaputt\".
  EXPECT_EQ(httpStatusText(422, ""), "422 Unprocessable Entity");
  EXPECT_EQ(httpStatusText(500, "Kaputt"), "500 Kaputt");
  EXPECT_EQ(httpStatusText(404, ""), "404 Not Found");
}

// The shell's command -v exits with 0 only if it finds the program. The tests that need a TLS
// server skip themselves when it does not.
bool haveOpenssl() { return system("command -v openssl >/dev/null 2>&1") == 0; }

// A TLS server whose certificate no system authority signed: verification
// must fail before anything is sent, and say why.
TEST_F(SubmitTest, SelfSignedCertificateFailsVerification) {
  if (!haveOpenssl()) GTEST_SKIP() << "openssl not installed";
  TlsServer server;
  // Without this check a server that never started would also give an error with the Post frame,
  // and the test would blame the wrong cause.
  ASSERT_TRUE(server.listening()) << "the TLS server did not come up";
  auto r = submitReport(server.base(), sampleReport());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().rfind("Post \"" + server.base() + "/api/submit\": ", 0), 0u) << r.err.message();
  // The frame alone would fit any network error; the word \"certificate\" shows that verification
  // was what failed.
  EXPECT_NE(r.err.message().find("certificate"), std::string::npos) << r.err.message();
}

// An https server that redirects to http: the report must not follow in
// clear text. The client trusts the test's certificate through a private
// mount namespace in which it stands in for the system's authorities.
TEST_F(SubmitTest, NoRedirectFromHttpsToHttp) {
  if (!haveOpenssl()) GTEST_SKIP() << "openssl not installed";
  // The plain server has to exist first, because its address becomes part of the TLS server's
  // fixed reply.
  HttpServer plain([](const HttpRequest&, int) { return okReply("https://x/in-clear"); });
  TlsServer server("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + plain.base() +
                   "/taken\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(server.listening()) << "the TLS server did not come up";
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  // The work is done in a child process so that the changed mounts end with it. Its result comes
  // back as one string whose first letter says what happened: S for a failed setup, E for an error
  // from the submit, V for a URL.
  const std::string got = outputOfChild([&] {
    // The order matters: the bind mount is tried only once the private namespace has been entered.
    // Otherwise it would cover the certificates of the whole machine and not just those the child
    // sees.
    if (!enterPrivateMountNamespace() || mount(server.cert().c_str(), bundle.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return std::string("S") + strerror(errno);
    auto r = submitReport(server.base(), sampleReport());
    return (r.err ? "E" : "V") + (r.err ? r.err.message() : r.value.URL);
  });
  // An empty text means that the child gave no result; it must be ruled out before the first
  // letter is read.
  ASSERT_FALSE(got.empty());
  // Setting up the namespace or the mount can be forbidden where the tests run. That says nothing
  // about the client, so the test is skipped and shows the system's reason.
  if (got[0] == 'S') GTEST_SKIP() << "cannot replace the trusted certificates here: " << got.substr(1);
  EXPECT_EQ(got, "EPost \"" + server.base() + "/api/submit\": redirect from https to http refused");
  // The error text alone would not prove that nothing was sent. No connection at the plain server
  // shows that the redirect was refused before the client contacted it.
  EXPECT_EQ(plain.connections(), 0);
}

// Redirects lead only to http or https, and a chain ends like a direct reply.
TEST_F(SubmitTest, RedirectTargetsAndChains) {
  // The two foreign schemes stop after the first request. The chain takes three: 307 from the
  // submit address, 308 from /hop, then 404 from /final.
  struct Case {
    const char* name;
    std::string location;       // where /api/submit sends the client
    size_t requests;            // what the server saw
    std::string error;          // expected error text after the frame, or empty
    std::string errorContains;  // a part of it, when the client words it
  } cases[] = {
      {"ftp target", "ftp://127.0.0.1/x", 1, "", "ftp"},
      {"file target", "file:///etc/passwd", 1, "", "file"},
      {"chain ending in 404", "/hop", 3, "404 Not Found: no such report", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server([&](const HttpRequest& req, int) {
      if (req.target == "/api/submit")
        return HttpServer::reply("307 Temporary Redirect", "", "Location: " + c.location + "\r\n");
      if (req.target == "/hop") return HttpServer::reply("308 Permanent Redirect", "", "Location: /final\r\n");
      return HttpServer::reply("404 Not Found", R"({"error":"no such report"})");
    });
    auto r = submitReport(server.base(), sampleReport());
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.value.URL, "");
    // A chain that ends in a reply gives that reply's error alone, without the Post frame, so the
    // whole message is compared. A refused target is a client error: it has the frame, and only
    // the scheme's name is looked for in the rest.
    if (!c.error.empty()) {
      EXPECT_EQ(r.err.message(), c.error);
    } else {
      const std::string frame = "Post \"" + server.base() + "/api/submit\": ";
      EXPECT_EQ(r.err.message().rfind(frame, 0), 0u) << r.err.message();
      EXPECT_NE(r.err.message().find(c.errorContains), std::string::npos) << r.err.message();
    }
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

TEST_F(SubmitTest, OnlyHttpAndHttpsBaseURLs) {
  for (const std::string base : {"ftp://127.0.0.1", "file:///tmp", "gopher://127.0.0.1:1", "127.0.0.1:8080"}) {
    auto r = submitReport(base, sampleReport());
    ASSERT_TRUE(r.err) << base;
    const std::string scheme = base.substr(0, base.find("://") == std::string::npos ? 0 : base.find("://"));
    EXPECT_EQ(r.err.message(), "Post \"" + base + "/api/submit\": unsupported protocol scheme \"" + scheme + "\"");
  }
  // Scheme names are not case-sensitive.
  HttpServer server([](const HttpRequest&, int) { return okReply("https://x/ok"); });
  // Only the first 7 characters are replaced, so host and port still lead to the running server.
  const std::string upper = "HTTP://" + server.base().substr(std::string("http://").size());
  auto r = submitReport(upper, sampleReport());
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.URL, "https://x/ok");
}

// Nothing a server sends can reach the terminal as a control sequence: the
// URL, the error member and the reason phrase are printed with their
// control characters escaped.
TEST_F(SubmitTest, ControlCharactersFromTheServerAreEscaped) {
  struct Case {
    const char* name;
    std::string reply;
    std::string url, error;
  } cases[] = {
      {"url", okReply(R"(https://x/r\u001b]0;pwned\u0007\u001b[2K\r\u009b1A)"),
       "https://x/r\\x1b]0;pwned\\x07\\x1b[2K\\x0d\\x9b1A", ""},
      {"error member",
       HttpServer::reply("400 Bad Request",
                         R"({"error":"bad\u001b[1A\nSubmitted: https://evil\u001b]52;c;eA==\u0007"})"),
       "", "400 Bad Request: bad\\x1b[1A\\x0aSubmitted: https://evil\\x1b]52;c;eA==\\x07"},
      {"reason phrase", "HTTP/1.1 418 Tea\x1b[2J\x1b]0;title\x07pot\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "", "418 Tea\\x1b[2J\\x1b]0;title\\x07pot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server([&](const HttpRequest&, int) { return c.reply; });
    auto r = submitReport(server.base(), sampleReport());
    if (c.error.empty()) {
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.value.URL, c.url);
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.message(), c.error);
    }
  }
}

// A reply body is read up to 1 MiB; what arrived by then is used.
TEST_F(SubmitTest, HugeReplyBodyIsCut) {
  // White space after a JSON document is allowed, so the 100 MiB of blanks can be cut anywhere and
  // what remains still parses as a whole reply with its URL.
  const std::string head = R"({"url":"https://x/big"})";
  const std::string body = head + std::string(100u << 20, ' ');
  HttpServer server([&](const HttpRequest&, int) { return HttpServer::reply("200 OK", body); });
  auto r = submitReport(server.base(), sampleReport());
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.URL, "https://x/big");
  // The client stopped reading: only what the socket buffers hold beyond
  // the first MiB was accepted.
  EXPECT_LT(server.bytesSent(), 32LL << 20);

  // Past the cap the document is cut, so a long error member is not read to its end.
  const std::string longError = R"({"error":")" + std::string(100u << 20, 'e') + R"("})";
  HttpServer second([&](const HttpRequest&, int) { return HttpServer::reply("500 Internal Server Error", longError); });
  auto e = submitReport(second.base(), sampleReport());
  ASSERT_TRUE(e.err);
  // The size is asserted first so that a failure stops here; comparing the texts straight away
  // could print a message of up to a mebibyte.
  ASSERT_LT(e.err.message().size(), 100u) << "an error member of " << e.err.message().size() << " bytes";
  EXPECT_EQ(e.err.message(), "500 Internal Server Error");
  EXPECT_LT(second.bytesSent(), 32LL << 20);
}

// The delete token of the reply is kept when it looks like one; the bearer
// token goes in the Authorization header, -unlisted in the query.
TEST_F(SubmitTest, BearerTokenAndDeleteToken) {
  const std::string token(64, 'a');
  // The reply depends on the request: with the right bearer token the client gets 64 times \"a\"
  // as its delete token, without it a text with blanks and an escape character. Two submits to one
  // server thus cover both the kept and the dropped token.
  HttpServer server([&](const HttpRequest& req, int) {
    const std::string t = req.header("Authorization") == "Bearer fleet-7" ? token : R"(not a token\u001b[2J)";
    return HttpServer::reply("201 Created", R"({"slug":"abc","url":"https://x/r/abc","delete_token":")" + t + R"("})");
  });
  auto r = submitReport(server.base(), sampleReport(), {"fleet-7", true});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.DeleteToken, token);
  auto plain = submitReport(server.base(), sampleReport());
  ASSERT_FALSE(plain.err) << plain.err.message();
  // An unusable delete token does not fail the submit: the report is stored and its URL is still
  // good, so only the token is left empty.
  EXPECT_EQ(plain.value.DeleteToken, "") << "a reply's text that is no token was kept";
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/submit?unlisted=yes");
  EXPECT_EQ(reqs[1].target, "/api/submit");
  EXPECT_EQ(reqs[1].header("Authorization"), "");
}

TEST_F(SubmitTest, DeleteAddresses) {
  // The last \"/r/CODE\" becomes \"/api/reports/CODE\" and whatever precedes it stays, such as
  // \"/base\"; an address already in the API form is returned as it is. No result comes back for
  // an empty code, a further path segment, a query or a text without a scheme.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://r.example/r/abc123", "https://r.example/api/reports/abc123"},
      {"https://r.example/base/r/abc123", "https://r.example/base/api/reports/abc123"},
      {"http://127.0.0.1:9/api/reports/abc", "http://127.0.0.1:9/api/reports/abc"},
      {"https://r.example/r/", std::nullopt},
      {"https://r.example/r/abc/x", std::nullopt},
      {"https://r.example/r/abc?x=1", std::nullopt},
      {"https://r.example/", std::nullopt},
      {"abc123", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(deleteURL(url), want) << url;
}

// Each answer of the server, and the request that asked for it: DELETE of
// the API address with the token, redirects not followed.
TEST_F(SubmitTest, DeleteOutcomes) {
  // An answer that settles the fate of the report is an outcome, even a refusal or a 404. An error
  // is kept for replies that leave it open, such as 503 or a redirect.
  struct Case {
    std::string reply;
    std::optional<DeleteOutcome> outcome;
    std::string error;  // when no outcome
  };
  const std::vector<Case> cases = {
      {HttpServer::reply("204 No Content", ""), DeleteOutcome::Deleted, ""},
      {HttpServer::reply("403 Forbidden", R"({"error":"wrong token"})"), DeleteOutcome::Refused, ""},
      {HttpServer::reply("401 Unauthorized", ""), DeleteOutcome::Refused, ""},
      {HttpServer::reply("404 Not Found", ""), DeleteOutcome::NotFound, ""},
      {HttpServer::reply("410 Gone", ""), DeleteOutcome::AlreadyDeleted, ""},
      {HttpServer::reply("503 Service Unavailable", R"({"error":"database down"})"), std::nullopt,
       "503 Service Unavailable: database down"},
      {HttpServer::reply("307 Temporary Redirect", "", "Location: http://elsewhere.invalid/api/reports/abc\r\n"),
       std::nullopt, "307 Temporary Redirect"},
  };
  for (const auto& c : cases) {
    HttpServer server([&](const HttpRequest&, int) { return c.reply; });
    // The call gets the address of the report's page, and the target checked below shows that it
    // was turned into the API address before sending.
    auto r = deleteReport(server.base() + "/r/abc", "secret-token");
    if (c.outcome) {
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.value, *c.outcome) << c.reply;
    } else {
      ASSERT_TRUE(r.err) << c.reply;
      EXPECT_EQ(r.err.message(), c.error);
    }
    auto reqs = server.requests();
    // For the 307 case this count matters most: following the redirect would hand the delete token
    // to another host.
    ASSERT_EQ(reqs.size(), 1u) << c.reply;
    EXPECT_EQ(reqs[0].method, "DELETE");
    EXPECT_EQ(reqs[0].target, "/api/reports/abc");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer secret-token");
    EXPECT_EQ(reqs[0].body, "");
  }

  // No server: the network error, framed with the address.
  std::string closed;
  {
    // As with the refused submit, the server lives just long enough to lend its address.
    HttpServer gone([](const HttpRequest&, int) { return std::string(); });
    closed = gone.base();
  }
  auto r = deleteReport(closed + "/r/abc", "t");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().rfind("Delete \"" + closed + "/api/reports/abc\": ", 0), 0u) << r.err.message();
  // This address has no report code, so the error has no Delete frame: it is about the address
  // given and not about a request.
  auto bad = deleteReport("https://r.example/", "t");
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.message(), "not the address of a report (.../r/CODE): https://r.example/");
}
