// SPDX-License-Identifier: Apache-2.0
// The server as an operator runs it: signals, TLS, the end of a drain.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backends.hpp"
#include "json.hpp"
#include "seed.hpp"
#include "server_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A self-signed certificate for 127.0.0.1 whose subject names `cn`, made by
// the openssl program; false when it fails.
bool makeCertificate(const fs::path& dir, const std::string& cn) {
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + cn + " -keyout '" +
                          (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct TlsExchange {
  std::string subject;  // the certificate the server presented
  std::string reply;    // everything it sent back
};

// One GET over TLS (the certificate is not verified: it is the thing under
// test) on a fresh connection.
TlsExchange tlsGet(int port, const std::string& target) {
  TlsExchange out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const int fd = connectLoopback(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (fd >= 0 && SSL_connect(ssl) == 1) {
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
      char name[256];
      X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
      out.subject = name;
      X509_free(cert);
    }
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    char buf[16384];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.reply.append(buf, static_cast<size_t>(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  if (fd >= 0) close(fd);
  return out;
}

// Whether the process has exited (a zombie not yet waited for).
bool exited(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("torvane-ops-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string database() { return backend("sqlite")->freshDatabase(); }
  fs::path dir_;
};

TEST_F(Operations, SighupReloadsTheCertificateAndHstsIsSent) {
  ASSERT_TRUE(makeCertificate(dir_, "first")) << "openssl req failed";
  ServerProcess s;
  ASSERT_TRUE(s.start(
      {"--database", database(), "--tls-cert", (dir_ / "cert.pem").string(), "--tls-key", (dir_ / "key.pem").string()}))
      << s.stderrText();
  TlsExchange a = tlsGet(s.port(), "/healthz");
  EXPECT_NE(a.subject.find("CN=first"), std::string::npos) << a.subject;
  EXPECT_EQ(a.reply.rfind("HTTP/1.1 200", 0), 0u) << a.reply;
  EXPECT_NE(a.reply.find("\r\nStrict-Transport-Security: max-age="), std::string::npos) << a.reply;
  TlsExchange missing = tlsGet(s.port(), "/nowhere");
  EXPECT_NE(missing.reply.find("\r\nStrict-Transport-Security: max-age="), std::string::npos) << missing.reply;

  // A renewed certificate in the same files: served after SIGHUP, without
  // a restart.
  ASSERT_TRUE(makeCertificate(dir_, "second"));
  s.signal(SIGHUP);
  s.stderrWith("SIGHUP");
  TlsExchange b = tlsGet(s.port(), "/healthz");
  EXPECT_NE(b.subject.find("CN=second"), std::string::npos) << b.subject << "\n" << s.stderrText();
  EXPECT_EQ(b.reply.rfind("HTTP/1.1 200", 0), 0u) << b.reply;

  // Files that cannot be used leave the running certificate in place.
  { std::ofstream(dir_ / "key.pem") << "not a key\n"; }
  s.signal(SIGHUP);
  EXPECT_NE(s.stderrWith("keeping the certificate in use").find("keeping the certificate in use"), std::string::npos)
      << s.stderrText();
  TlsExchange c = tlsGet(s.port(), "/healthz");
  EXPECT_NE(c.subject.find("CN=second"), std::string::npos) << c.subject;
  EXPECT_EQ(c.reply.rfind("HTTP/1.1 200", 0), 0u) << c.reply;
}

TEST_F(Operations, SighupWithoutTlsIsHarmlessAndPlainHttpHasNoHsts) {
  ServerProcess s;
  ASSERT_TRUE(s.start({"--database", database()})) << s.stderrText();
  for (int i = 0; i < 3; ++i) {
    s.signal(SIGHUP);
    std::this_thread::sleep_for(milliseconds(100));
  }
  RawReply r = rawExchange(s.port(), httpRequest("GET", "/healthz"));
  EXPECT_EQ(r.status, 200) << s.stderrText();
  EXPECT_EQ(r.headers.count("strict-transport-security"), 0u);
  s.signal(SIGTERM);
  const int status = s.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << s.stderrText();
}

// Clients still sending their heads have asked for nothing yet: a stop
// closes them at once rather than waiting for them to the drain's end.
TEST_F(Operations, ClientsStillSendingTheirHeadsDoNotHoldUpTheDrain) {
  ServerProcess s;
  ASSERT_TRUE(s.start({"--database", database()})) << s.stderrText();
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    const int fd = connectLoopback(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /healthz HTTP/1.1\r\nHo"));
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(300));
  s.signal(SIGTERM);
  const auto start = steady_clock::now();
  while (steady_clock::now() - start < seconds(20) && !exited(s.pid())) {
    for (int fd : fds) send(fd, "s", 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(milliseconds(500));
  }
  for (int fd : fds) close(fd);
  const int status = s.wait();
  const double secs = duration<double>(steady_clock::now() - start).count();
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << s.stderrText();
  EXPECT_EQ(WEXITSTATUS(status), 0) << s.stderrText();
  EXPECT_LT(secs, 5) << "the drain waited for clients that had sent no request";
}

// A request still arriving when the drain's 10 s are over: the server
// exits, and says by its status that it cut the request off.
TEST_F(Operations, ADrainThatRunsOutOfTimeExitsWithAnError) {
  ServerProcess s;
  ASSERT_TRUE(s.start({"--database", database()})) << s.stderrText();
  const int fd = connectLoopback(s.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd,
                      "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: 1000\r\n\r\n{"));
  std::this_thread::sleep_for(milliseconds(300));
  s.signal(SIGTERM);
  s.stderrWith("finishing the requests in flight");
  // One byte a second: never silent long enough to be dropped, never done.
  const auto start = steady_clock::now();
  while (steady_clock::now() - start < seconds(40) && !exited(s.pid())) {
    send(fd, " ", 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(seconds(1));
  }
  close(fd);
  const int status = s.wait();
  const double secs = duration<double>(steady_clock::now() - start).count();
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << s.stderrText();
  EXPECT_EQ(WEXITSTATUS(status), 1) << s.stderrText();
  EXPECT_GE(secs, 9) << "exited before the drain's time was up";
  EXPECT_LT(secs, 30);
  EXPECT_NE(s.stderrText().find("requests still running after 10 s"), std::string::npos) << s.stderrText();
}

// The SQLite file cut short under a running server (a failing disk reads
// the same way): a read of what is gone is a 503, and the server goes on.
// Through a memory mapping the same read is a SIGBUS that ends the process.
TEST_F(Operations, ADatabaseFileCutShortIsAnErrorReplyNotACrash) {
  const std::string db = database();
  ServerProcess s;
  // One database connection, so that the report read before the cut has
  // mapped or cached the file on the very connection that reads after it.
  ASSERT_TRUE(s.start({"--database", db, "--rate-limit", "0", "--threads", "1"})) << s.stderrText();
  std::vector<std::string> slugs;
  for (const Report& r : seed::reports(40, 4)) {
    RawReply reply =
        rawExchange(s.port(), httpRequest("POST", "/api/submit", encodeReport(r, JsonStyle::Compact).value));
    ASSERT_EQ(reply.status, 201) << reply.body;
    slugs.push_back(nlohmann::json::parse(reply.body).value("slug", ""));
  }
  // Everything into the database file itself, then one read through it.
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  sqlite3_busy_timeout(conn, 10000);
  // A connection opens the log at its first read; before it, a checkpoint
  // finds none and does nothing.
  ASSERT_EQ(sqlite3_exec(conn, "SELECT count(*) FROM reports", nullptr, nullptr, nullptr), SQLITE_OK);
  int logged = -1, copied = -1;
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logged, &copied), SQLITE_OK)
      << sqlite3_errmsg(conn);
  sqlite3_close(conn);
  ASSERT_EQ(rawExchange(s.port(), httpRequest("GET", "/api/reports/" + slugs[0])).status, 200);
  const auto size = fs::file_size(db);
  ASSERT_GT(size, 16u * 4096) << "too few pages to cut; checkpoint " << logged << " " << copied;
  fs::resize_file(db, 2 * 4096);

  int refused = 0;
  for (size_t i = slugs.size() / 2; i < slugs.size(); ++i) {
    RawReply r = rawExchange(s.port(), httpRequest("GET", "/api/reports/" + slugs[i]));
    ASSERT_NE(r.status, 0) << "no reply for " << slugs[i] << "; the server: " << s.stderrText();
    EXPECT_TRUE(r.status == 200 || r.status == 404 || r.status == 503) << r.status << " " << r.body;
    refused += r.status == 503;
  }
  EXPECT_GT(refused, 0) << "no read reached the missing pages";
  EXPECT_FALSE(exited(s.pid())) << s.stderrText();
  EXPECT_NE(rawExchange(s.port(), httpRequest("GET", "/healthz")).status, 0);
}

}  // namespace
