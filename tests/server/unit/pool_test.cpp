// SPDX-License-Identifier: Apache-2.0
#include "pool.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "pg_session.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Pool, ACheckoutGivesUpWhenNoConnectionComesFree) {
  Pool<int> pool(200ms);
  pool.add(std::make_unique<int>(7));
  {
    auto a = pool.checkout();
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, 7);
    auto b = pool.checkout();
    EXPECT_FALSE(b) << "every connection is leased";
    EXPECT_NE(pool.busy().message().find("no database connection came free"), std::string::npos);
  }
  // An empty lease gives nothing back; the one returned is there again.
  auto again = pool.checkout();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 7);
}

TEST(Pool, AWaitingCheckoutTakesAConnectionHandedBack) {
  Pool<int> pool(10s);
  pool.add(std::make_unique<int>(1));
  std::atomic<bool> leased{false};
  std::thread holder([&] {
    auto held = pool.checkout();
    EXPECT_TRUE(held);
    leased = true;
    std::this_thread::sleep_for(100ms);
  });
  while (!leased) std::this_thread::yield();
  auto waited = pool.checkout();
  holder.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, 1);
}

// The parameters as libpq takes them (the last of a repeated key wins): the
// server's defaults, unless the URL sets its own.
TEST(PgSession, TheUrlsOwnParametersOverrideTheDefaults) {
  const struct {
    const char* query;
    std::map<std::string, std::string> expect;
  } cases[] = {
      {"", {{"connect_timeout", "10"}, {"keepalives_idle", "30"}, {"options", "-c statement_timeout=15s"}}},
      {"?connect_timeout=3&keepalives_idle=5&keepalives=0",
       {{"connect_timeout", "3"}, {"keepalives_idle", "5"}, {"keepalives", "0"}}},
      {"?options=-c%20statement_timeout%3D2s", {{"options", "-c statement_timeout=2s"}}},
      // Options of the URL's own keep the default statement timeout.
      {"?options=-c%20search_path%3Dx",
       {{"options", "-c search_path=x -c statement_timeout=15s"}, {"connect_timeout", "10"}}},
      {"?application_name=fleet", {{"application_name", "fleet"}, {"client_encoding", "UTF8"}}},
  };
  for (const auto& c : cases) {
    const std::string url = std::string("postgresql://u:secret@127.0.0.1:1/db") + c.query;
    const ConnParams params = connectionParams(url);
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : params) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // Started, not waited for: only the options it would connect with count.
    PGconn* conn = PQconnectStartParams(keys.data(), values.data(), 1);
    ASSERT_NE(conn, nullptr);
    std::map<std::string, std::string> effective;
    PQconninfoOption* info = PQconninfo(conn);
    for (auto* o = info; o && o->keyword; ++o)
      if (o->val) effective[o->keyword] = o->val;
    PQconninfoFree(info);
    PQfinish(conn);
    for (const auto& [k, v] : c.expect) EXPECT_EQ(effective[k], v) << url << ": " << k;
  }
}

}  // namespace
