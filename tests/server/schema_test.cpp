// SPDX-License-Identifier: Apache-2.0
// Every released schema against the migrations of today, once per back-end.
// schemas/<back-end>-vN.sql is a database at version N as it was released,
// dumped once and never regenerated: three stored reports with every column
// filled, some figures not measured. The current steps 1..N must still build
// exactly that schema (an edit of a released step fails here), and a server
// started on it must migrate it to the latest with every report intact.
// Every version has its files: a new step brings the next pair.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "backends.hpp"
#include "figures.hpp"
#include "migrations.hpp"
#include "server_harness.hpp"

namespace {

using nlohmann::json;

std::string released(const std::string& backend, int version) {
  const auto file =
      std::filesystem::path(TORVANE_SERVER_TEST_DATA) / "schemas" / (backend + "-v" + std::to_string(version) + ".sql");
  std::ifstream in(file);
  EXPECT_TRUE(in) << "no frozen schema " << file << ": dump one when a step is released (schemas/README.md)";
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

class SchemaTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    be_ = backend(GetParam());
    ASSERT_NE(be_, nullptr) << GetParam();
    ASSERT_EQ(be_->unavailable(), "");
    pg_ = be_->name() == "postgres";
  }

  // The tables, columns and indexes as the database's own catalogue lists
  // them.
  std::string catalogue(const std::string& db) {
    if (!pg_)
      return be_->sql(db,
                      "SELECT type || ' ' || name || ': ' || sql FROM sqlite_master "
                      "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
    return be_->sql(db,
                    "SELECT table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable || ' ' || "
                    "coalesce(column_default, '') FROM information_schema.columns WHERE table_schema = 'public' "
                    "ORDER BY table_name, ordinal_position") +
           be_->sql(db, "SELECT indexdef FROM pg_indexes WHERE schemaname = 'public' ORDER BY indexname");
  }

  // The stored value of every column but the body, each as text ("NULL"
  // when there is none), by id.
  std::map<std::string, std::vector<std::string>> columns(const std::string& db) {
    std::map<std::string, std::vector<std::string>> out;
    const std::string names =
        be_->sql(db, pg_ ? "SELECT column_name FROM information_schema.columns WHERE table_name = 'reports' "
                           "AND table_schema = 'public'"
                         : "SELECT name FROM pragma_table_info('reports')");
    for (const auto& name : lines(names)) {
      if (name == "body") continue;
      const std::string text = pg_ ? name + "::text" : "CAST(" + name + " AS TEXT)";
      out[name] = lines(be_->sql(db, "SELECT coalesce(" + text + ", 'NULL') FROM reports ORDER BY id"));
    }
    return out;
  }

  // What a column added later holds for the rows before it: its declared
  // default, else NULL.
  std::string addedValue(const std::string& db, const std::string& column) {
    const std::string d =
        be_->sql(db, pg_ ? "SELECT coalesce(column_default, 'NULL') FROM information_schema.columns WHERE table_name = "
                           "'reports' AND table_schema = 'public' AND column_name = '" +
                               column + "'"
                         : "SELECT coalesce(dflt_value, 'NULL') FROM pragma_table_info('reports') WHERE name = '" +
                               column + "'");
    return d.substr(0, d.find('\n'));
  }

  // The bodies by id, wherever this version keeps them.
  std::vector<std::string> bodies(const std::string& db, int version) {
    const char* sql = pg_           ? "SELECT encode(body, 'hex') FROM reports ORDER BY id"
                      : version < 3 ? "SELECT hex(body) FROM reports ORDER BY id"
                                    : "SELECT hex(body) FROM report_bodies ORDER BY id";
    std::vector<std::string> out;
    for (const auto& hex : lines(be_->sql(db, sql))) out.push_back(unhex(hex));
    return out;
  }

  Backend* be_ = nullptr;
  bool pg_ = false;
};

TEST_P(SchemaTest, TodaysStepsStillBuildEveryReleasedSchema) {
  for (int version = 1; version <= latestSchemaVersion(); ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    std::string steps;
    for (const auto& m : migrations())
      if (m.Version <= version) steps += (pg_ ? m.Postgres : m.Sqlite) + ";";
    const std::string built = be_->freshDatabase();
    const std::string out = be_->sql(built, steps + "CREATE TABLE schema_version (version INTEGER NOT NULL)");
    ASSERT_EQ(out.find("error"), std::string::npos) << out;
    const std::string frozen = be_->freshDatabase();
    ASSERT_EQ(be_->sql(frozen, released(be_->name(), version)).find("error"), std::string::npos);
    EXPECT_EQ(catalogue(built), catalogue(frozen));
  }
}

TEST_P(SchemaTest, EveryReleasedSchemaMigratesWithItsReportsIntact) {
  // What a server creates on an empty database: where every migration ends.
  std::string latest;
  {
    const std::string db = be_->freshDatabase();
    ServerProcess s;
    ASSERT_TRUE(s.start({"--database", db})) << s.stderrText();
    latest = catalogue(db);
  }
  for (int version = 1; version <= latestSchemaVersion(); ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    const std::string db = be_->freshDatabase();
    ASSERT_EQ(be_->sql(db, released(be_->name(), version)).find("error"), std::string::npos);
    ASSERT_EQ(be_->sql(db, "SELECT version FROM schema_version"), std::to_string(version) + "\n");
    const auto before = columns(db);
    const auto storedBodies = bodies(db, version);
    ASSERT_EQ(storedBodies.size(), 3u);
    const auto& slugs = before.at("slug");

    ServerProcess s;
    ASSERT_TRUE(s.start({"--database", db, "--rate-limit", "0"})) << s.stderrText();
    EXPECT_EQ(be_->sql(db, "SELECT version FROM schema_version"), std::to_string(latestSchemaVersion()) + "\n");
    EXPECT_EQ(catalogue(db), latest);
    // Every stored value unchanged; a column a later step added is empty,
    // or its default, for the reports stored before it.
    const auto after = columns(db);
    for (const auto& [name, values] : before)
      EXPECT_EQ(after.count(name) ? after.at(name) : std::vector<std::string>{}, values) << name;
    for (const auto& [name, values] : after)
      if (!before.count(name)) {
        EXPECT_EQ(values, std::vector<std::string>(3, addedValue(db, name))) << name;
      }
    EXPECT_EQ(bodies(db, latestSchemaVersion()), storedBodies);

    // The server reads every column back: the list newest first, each
    // figure as stored or null, the bodies byte for byte.
    RawReply list = rawExchange(s.port(), httpRequest("GET", "/api/reports"));
    ASSERT_EQ(list.status, 200) << list.body;
    const json items = json::parse(list.body)["reports"];
    ASSERT_EQ(items.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const json& item = items[2 - i];
      EXPECT_EQ(item["slug"], slugs[i]);
      EXPECT_EQ(item["host"], before.at("host")[i]);
      EXPECT_EQ(item["chip"], before.at("chip")[i]);
      for (const auto& f : kFigures) {
        const std::string& stored = before.at(std::string(f.Name))[i];
        if (stored == "NULL")
          EXPECT_TRUE(item[std::string(f.Name)].is_null()) << f.Name;
        else
          EXPECT_EQ(item[std::string(f.Name)], std::stod(stored)) << f.Name;
      }
      EXPECT_EQ(rawExchange(s.port(), httpRequest("GET", "/api/reports/" + slugs[i])).body, storedBodies[i]);
      EXPECT_EQ(rawExchange(s.port(), httpRequest("GET", "/r/" + slugs[i])).status, 200) << slugs[i];
    }
    // The browse queries walk the migrated columns and indexes: a filter and
    // a sort by each figure list exactly the reports that qualify.
    auto listedOn = [&](const std::string& target) {
      RawReply r = rawExchange(s.port(), httpRequest("GET", target));
      EXPECT_EQ(r.status, 200) << target;
      const size_t table = r.body.find("<table class=\"browse\">");
      const std::string rows = table == std::string::npos ? "" : r.body.substr(table);
      std::vector<bool> shown;
      for (const auto& slug : slugs) shown.push_back(rows.find("/r/" + slug) != std::string::npos);
      return shown;
    };
    std::vector<bool> warned;
    for (const auto& v : before.at("has_warnings")) warned.push_back(v == "1" || v == "true");
    EXPECT_EQ(listedOn("/?warnings=yes"), warned);
    for (const auto& f : kFigures) {
      std::vector<bool> measured;
      for (const auto& v : before.at(std::string(f.Name))) measured.push_back(v != "NULL");
      EXPECT_EQ(listedOn("/?sort=" + std::string(f.Name)), measured) << f.Name;
    }
    // And new reports join them.
    RawReply more = rawExchange(s.port(), httpRequest("POST", "/api/submit", storedBodies[0]));
    EXPECT_EQ(more.status, 201) << more.body;
    EXPECT_EQ(lines(be_->sql(db, "SELECT slug FROM reports")).size(), 4u);
  }
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Backends, SchemaTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });
