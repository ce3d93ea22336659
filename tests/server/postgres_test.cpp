// What only a database server can do to the storage: refuse the password,
// go away and come back.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
