// SPDX-License-Identifier: Apache-2.0
// What only a database server can do to the storage: refuse the password,
// go away and come back, stop answering.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backends.hpp"
#include "json.hpp"
#include "server_harness.hpp"

namespace {

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    be_ = backend("postgres");
    ASSERT_EQ(be_->unavailable(), "");
  }
  // The password of a test database URL (postgresql://torvane:PASSWORD@/...).
  static std::string passwordOf(const std::string& url) {
    const size_t start = url.find("torvane:") + 8;
    return url.substr(start, url.find('@') - start);
  }
  Backend* be_ = nullptr;
};

std::string reportBody() {
  Report r;
  r.Name = "torvane";
  r.Version = "2026.09.07-2";
  r.GeneratedAt = std::chrono::sys_days{std::chrono::year{2026} / 9 / 7};
  r.Platform.Hostname = "box";
  r.Platform.Chip = "Test CPU";
  r.CPU.SingleCoreFPGFLOPS = 12.5;
  auto e = encodeReport(r, JsonStyle::Compact);
  EXPECT_FALSE(e.err) << e.err.message();
  return e.value;
}

RawReply submit(const ServerProcess& s, const std::string& body) {
  return rawExchange(s.port(), httpRequest("POST", "/api/submit", body));
}
RawReply get(const ServerProcess& s, const std::string& target) {
  return rawExchange(s.port(), httpRequest("GET", target));
}

TEST_F(PostgresTest, AWrongPasswordIsRefusedWithoutShowingIt) {
  const std::string db = be_->freshDatabase();
  const std::string password = passwordOf(db);
  std::string wrong = db;
  wrong.replace(wrong.find(password), password.size(), "not-" + password);
  ServerProcess s;
  EXPECT_FALSE(s.start({"--database", wrong}));
  const int status = s.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string log = s.stderrText();
  EXPECT_NE(log.find("password authentication failed"), std::string::npos) << log;
  // The database is named, its password left out.
  EXPECT_NE(log.find("postgresql://torvane@" + db.substr(db.find('@') + 1)), std::string::npos) << log;
  EXPECT_EQ(log.find(password), std::string::npos) << log;
}

// A restart ends every pooled session; each is reset on its next use before
// anything is sent on it, so no request fails for it, not even a write
// (which is never retried). While the database is away, requests get 503.
TEST_F(PostgresTest, ServesAgainAfterTheDatabaseRestarts) {
  const std::string db = be_->freshDatabase();
  ServerProcess s;
  ASSERT_TRUE(s.start({"--database", db, "--rate-limit", "0"})) << s.stderrText();
  const std::string body = reportBody();
  RawReply first = submit(s, body);
  ASSERT_EQ(first.status, 201) << first.body;

  ASSERT_EQ(be_->stopServer(), "");
  ASSERT_EQ(be_->startServer(), "");
  RawReply r = submit(s, body);
  EXPECT_EQ(r.status, 201) << "the first write after a restart: " << r.body;

  ASSERT_EQ(be_->stopServer(), "");
  RawReply health = get(s, "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_NE(health.body.find("\"error\""), std::string::npos) << health.body;
  EXPECT_EQ(submit(s, body).status, 503);
  EXPECT_EQ(get(s, "/api/reports").status, 503);
  ASSERT_EQ(be_->startServer(), "");

  EXPECT_EQ(get(s, "/healthz").status, 200);
  r = submit(s, body);
  EXPECT_EQ(r.status, 201) << r.body;
  const std::string slug = first.body.substr(first.body.find("\"slug\":\"") + 8, 12);
  EXPECT_EQ(get(s, "/api/reports/" + slug).body, body);
  EXPECT_EQ(s.stderrText().find(passwordOf(db)), std::string::npos) << s.stderrText();
}

// A database host that accepts connections and never answers (a listening
// socket nobody reads): the server gives up within the connect timeout, the
// default or the URL's own, and exits naming the database without its
// password.
TEST(PostgresStart, ADatabaseThatNeverAnswersEndsTheStart) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 64), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string where = "127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/results";
  const struct {
    const char* query;
    double within;  // seconds: a minute at most, and less than the default when the URL sets its own
  } cases[] = {{"", 60}, {"?connect_timeout=2", 8}};
  for (const auto& c : cases) {
    const std::string url = "postgresql://torvane:not-for-logs@" + where + c.query;
    ServerProcess s;
    const auto start = std::chrono::steady_clock::now();
    s.launch({"--database", url});
    EXPECT_FALSE(s.awaitListening(std::chrono::seconds(90))) << url;
    const int status = s.wait();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string log = s.stderrText();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << url << ": " << status << "\n" << log;
    EXPECT_LT(secs, c.within) << url;
    EXPECT_NE(log.find("postgresql://torvane@" + where), std::string::npos) << log;
    EXPECT_NE(log.find("timeout"), std::string::npos) << log;
    EXPECT_EQ(log.find("not-for-logs"), std::string::npos) << log;
  }
  close(listener);
}

// A database that stops answering without closing anything (every process
// of it stopped): requests, more at once than connections, get 503 within
// the URL's statement timeout and connect timeout rather than hanging, and
// the server serves again once the database answers.
TEST_F(PostgresTest, AStalledDatabaseGets503AndIsServedAgainAfter) {
  const std::string db = be_->freshDatabase() + "&connect_timeout=2&options=-c%20statement_timeout%3D1s";
  ServerProcess s;
  ASSERT_TRUE(s.start({"--database", db, "--rate-limit", "0", "--threads", "2"})) << s.stderrText();
  const std::string body = reportBody();
  RawReply first = submit(s, body);
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string slug = first.body.substr(first.body.find("\"slug\":\"") + 8, 12);

  ASSERT_EQ(be_->pauseServer(), "");
  struct Resume {
    Backend* be;
    ~Resume() { be->resumeServer(); }
  } resume{be_};
  const std::vector<std::string> requests = {
      httpRequest("GET", "/healthz"),           httpRequest("GET", "/api/reports"),
      httpRequest("POST", "/api/submit", body), httpRequest("GET", "/api/reports/" + slug),
      httpRequest("GET", "/healthz"),           httpRequest("GET", "/api/reports.csv"),
  };
  std::vector<RawReply> replies(requests.size());
  std::vector<double> secs(requests.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < requests.size(); ++i) {
    clients.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      replies[i] = rawExchange(s.port(), requests[i]);
      secs[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
  }
  for (auto& t : clients) t.join();
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::string what = requests[i].substr(0, requests[i].find(" HTTP/"));
    EXPECT_EQ(replies[i].status, 503) << what << ": " << replies[i].body;
    EXPECT_LT(secs[i], 30) << what;
  }

  ASSERT_EQ(be_->resumeServer(), "");
  EXPECT_EQ(get(s, "/healthz").status, 200) << s.stderrText();
  EXPECT_EQ(get(s, "/api/reports/" + slug).body, body);
  EXPECT_EQ(submit(s, body).status, 201);
  EXPECT_EQ(s.stderrText().find(passwordOf(db)), std::string::npos) << s.stderrText();
}

}  // namespace
