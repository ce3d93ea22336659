// SPDX-License-Identifier: Apache-2.0
// Where the database is, as given to --database and as it may be shown.
#include <gtest/gtest.h>

#include "storage.hpp"

namespace {

TEST(DatabaseLocation, ShownWithoutThePassword) {
  const struct {
    const char* given;
    const char* shown;
  } cases[] = {
      {"torvane-results.db", "torvane-results.db"},
      {"/var/lib/torvane/results.db", "/var/lib/torvane/results.db"},
      {"postgresql://user:pass@db.example:5432/torvane", "postgresql://user@db.example:5432/torvane"},
      {"postgres://user:pass@db.example/torvane", "postgres://user@db.example/torvane"},
      {"postgresql://user@db.example/torvane", "postgresql://user@db.example/torvane"},
      {"postgresql://db.example/torvane", "postgresql://db.example/torvane"},
      {"postgresql://user:p%40ss@[::1]:5432/torvane", "postgresql://user@[::1]:5432/torvane"},
      {"postgresql://user:pass@/torvane?host=/run/pg&port=5433", "postgresql://user@/torvane?host=/run/pg&port=5433"},
      {"postgresql://user:pass@h", "postgresql://user@h"},
      {"postgresql://h/db?password=pass", "postgresql://h/db"},
      {"postgresql://h/db?user=u&password=pass&sslmode=require", "postgresql://h/db?user=u&sslmode=require"},
      {"postgresql://h/db?password=pass&sslmode=require#x", "postgresql://h/db?sslmode=require#x"},
      {"postgresql://user:pass@h1:5432,h2:5432/db", "postgresql://user@h1:5432,h2:5432/db"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactLocation(c.given), c.shown) << c.given;
}

// libpq quotes the part of a URL it cannot parse; an error never shows the
// password, even then. Neither URL reaches a server.
TEST(DatabaseLocation, ErrorsNeverShowThePassword) {
  for (const char* url : {"postgresql://u:p%zzsecret@/db?host=/nonexistent", "postgresql://u@/db?password=p%zzsecret",
                          "postgresql://u:secret@/db?host=/nonexistent&port=1"}) {
    auto s = openStore(url, 1);
    ASSERT_TRUE(s.err) << url;
    EXPECT_EQ(s.err.message().find("secret"), std::string::npos) << s.err.message();
    EXPECT_EQ(s.err.message().rfind("postgresql: ", 0), 0u) << "taken for an SQLite file: " << s.err.message();
  }
}

}  // namespace
