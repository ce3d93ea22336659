// SPDX-License-Identifier: Apache-2.0
#include "migrations.hpp"

#include <algorithm>

#include "figures.hpp"
#include "storage_sql.hpp"

namespace {

// The steps written by hand; the figures' columns and indexes in them come
// from the figures that joined with them (Since 1).
constexpr int kWrittenSteps = 8;
// The step that gave every figure then known its spread column; a figure
// added later brings its own in its step.
constexpr int kSpreadStep = 5;

constexpr bool figureVersionsAreSound() {
  int last = kWrittenSteps;
  for (const auto& f : kFigures) {
    // A released step never gains a figure: a new one comes after them all.
    if (f.Since < 1 || (f.Since > 1 && f.Since <= kWrittenSteps)) return false;
    last = std::max(last, f.Since);
  }
  // Every version up to the last is some figure's, so that the steps follow
  // one another.
  for (int v = kWrittenSteps + 1; v <= last; ++v) {
    bool used = false;
    for (const auto& f : kFigures) used = used || f.Since == v;
    if (!used) return false;
  }
  return true;
}
static_assert(figureVersionsAreSound(),
              "a figure's Since is 1 or the version of a new step after the written ones, with no gap");

// The report columns of the figures of one version; REAL/DOUBLE PRECISION
// figures are NULL when not measured.
std::string figureColumns(int since, const char* type) {
  std::string out;
  for (const auto& f : kFigures)
    if (f.Since == since) out.append(out.empty() ? "" : ", ").append(f.Name).append(" ").append(type);
  return out;
}

// The browse page as step 4 built it: a sort by any headline figure walked
// that figure's index, best first with the newest first among equals. Lower
// is better for the latencies; their indexes held the ties in the same walk.
std::string browseIndex(const Figure& f) {
  return std::string("CREATE INDEX reports_by_")
      .append(f.Name)
      .append(" ON reports (")
      .append(f.Name)
      .append(f.LowerIsBetter ? ", received_ns DESC, id DESC)" : ", received_ns, id)");
}

// Those of the first figures, the higher-is-better ones first, and the
// distribution filter's.
std::string browseIndexes() {
  std::string out;
  for (bool lower : {false, true})
    for (const auto& f : kFigures)
      if (f.Since == 1 && f.LowerIsBetter == lower) out += browseIndex(f) + ";";
  return out + "CREATE INDEX reports_distribution ON reports (distribution, received_ns, id)";
}

// The browse page now filters and sorts in memory, so step 8 drops those
// indexes: their upkeep was over half of what each submission cost the
// single writer.
std::string dropBrowseIndexes() {
  std::string out;
  for (const auto& f : kFigures)
    if (f.Since == 1) out.append("DROP INDEX reports_by_").append(f.Name).append(";");
  return out + "DROP INDEX reports_distribution";
}

// The spread columns of the figures that came before kSpreadStep.
std::string spreadColumns(const char* type) {
  std::string out;
  for (const auto& f : kFigures)
    if (f.Since < kSpreadStep)
      out.append(out.empty() ? "" : ";")
          .append("ALTER TABLE reports ADD COLUMN ")
          .append(spreadColumn(f))
          .append(" ")
          .append(type);
  return out;
}

// The webhooks' outbox: one row per event and receiver (the SHA-256 of its
// URL), kept once sent, so that a run judged again finds its events there.
std::string outboxTable(const char* key, const char* integer) {
  return std::string("CREATE TABLE webhook_outbox (id ") + key +
         ", slug TEXT NOT NULL, figure TEXT NOT NULL, kind TEXT NOT NULL, receiver TEXT NOT NULL, body TEXT NOT NULL, "
         "created_ns " +
         integer + " NOT NULL, next_ns " + integer + " NOT NULL, attempts " + integer +
         " NOT NULL DEFAULT 0, state TEXT NOT NULL DEFAULT 'pending', done_ns " + integer +
         ", last_error TEXT NOT NULL DEFAULT '', UNIQUE (slug, figure, kind, receiver));"
         "CREATE INDEX webhook_outbox_due ON webhook_outbox (state, next_ns)";
}

std::vector<Migration> build() {
  std::vector<Migration> steps = {
      {1,
       "CREATE TABLE reports (id INTEGER PRIMARY KEY AUTOINCREMENT, slug TEXT NOT NULL UNIQUE, "
       "received_ns INTEGER NOT NULL, client_addr TEXT NOT NULL, host TEXT NOT NULL, chip TEXT NOT NULL, "
       "model TEXT NOT NULL, distribution TEXT NOT NULL, kernel TEXT NOT NULL, logical_cores INTEGER NOT NULL, "
       "physical_cores INTEGER NOT NULL, memory_bytes INTEGER NOT NULL, version TEXT NOT NULL, "
       "generated_ns INTEGER NOT NULL, has_warnings INTEGER NOT NULL, " +
           figureColumns(1, "REAL") + ", body BLOB NOT NULL)",
       "CREATE TABLE reports (id BIGSERIAL PRIMARY KEY, slug TEXT NOT NULL UNIQUE, "
       "received_ns BIGINT NOT NULL, client_addr TEXT NOT NULL, host TEXT NOT NULL, chip TEXT NOT NULL, "
       "model TEXT NOT NULL, distribution TEXT NOT NULL, kernel TEXT NOT NULL, logical_cores BIGINT NOT NULL, "
       "physical_cores BIGINT NOT NULL, memory_bytes BIGINT NOT NULL, version TEXT NOT NULL, "
       "generated_ns BIGINT NOT NULL, has_warnings BOOLEAN NOT NULL, " +
           figureColumns(1, "DOUBLE PRECISION") + ", body BYTEA NOT NULL)"},
      // The list queries: newest first overall, per host and per chip.
      {2,
       "CREATE INDEX reports_received ON reports (received_ns, id);"
       "CREATE INDEX reports_host ON reports (host, received_ns, id);"
       "CREATE INDEX reports_chip ON reports (chip, received_ns, id)",
       "CREATE INDEX reports_received ON reports (received_ns, id);"
       "CREATE INDEX reports_host ON reports (host, received_ns, id);"
       "CREATE INDEX reports_chip ON reports (chip, received_ns, id)"},
      // SQLite keeps a row's values together, so the bodies move to a table of
      // their own and a walk over many rows reads few pages; PostgreSQL moves
      // large values out of line by itself.
      {3,
       "CREATE TABLE report_bodies (id INTEGER PRIMARY KEY, body BLOB NOT NULL);"
       "INSERT INTO report_bodies (id, body) SELECT id, body FROM reports;"
       "ALTER TABLE reports DROP COLUMN body",
       "SELECT 1"},
      {4, browseIndexes(), browseIndexes()},
      // Repeated runs: each figure's relative spread beside it.
      {kSpreadStep, spreadColumns("REAL"), spreadColumns("DOUBLE PRECISION")},
      // Owners: the hash of each report's delete token, unlisted reports, and
      // the slugs of deleted reports, which are never given out again.
      {6,
       "ALTER TABLE reports ADD COLUMN unlisted INTEGER NOT NULL DEFAULT 0;"
       "ALTER TABLE reports ADD COLUMN delete_hash TEXT;"
       "CREATE TABLE deleted_reports (id INTEGER PRIMARY KEY AUTOINCREMENT, slug TEXT NOT NULL UNIQUE, "
       "deleted_ns INTEGER NOT NULL)",
       "ALTER TABLE reports ADD COLUMN unlisted BOOLEAN NOT NULL DEFAULT false;"
       "ALTER TABLE reports ADD COLUMN delete_hash TEXT;"
       "CREATE TABLE deleted_reports (id BIGSERIAL PRIMARY KEY, slug TEXT NOT NULL UNIQUE, "
       "deleted_ns BIGINT NOT NULL)"},
      {7, outboxTable("INTEGER PRIMARY KEY AUTOINCREMENT", "INTEGER"), outboxTable("BIGSERIAL PRIMARY KEY", "BIGINT")},
      {8, dropBrowseIndexes(), dropBrowseIndexes()},
  };
  // A later figure: its value and spread columns, in the step of its version
  // (the check above keeps those versions consecutive).
  for (int v = kWrittenSteps + 1;; ++v) {
    Migration m{v, "", ""};
    for (const auto& f : kFigures) {
      if (f.Since != v) continue;
      for (auto [sql, type] : {std::pair{&m.Sqlite, "REAL"}, std::pair{&m.Postgres, "DOUBLE PRECISION"}}) {
        if (!sql->empty()) *sql += ";";
        sql->append("ALTER TABLE reports ADD COLUMN ").append(f.Name).append(" ").append(type);
        sql->append(";ALTER TABLE reports ADD COLUMN ").append(spreadColumn(f)).append(" ").append(type);
      }
    }
    if (m.Sqlite.empty()) return steps;
    steps.push_back(std::move(m));
  }
}

}  // namespace

const std::vector<Migration>& migrations() {
  static const std::vector<Migration> steps = build();
  return steps;
}

std::string newerSchemaMessage(int version) {
  return "database schema version " + std::to_string(version) + " is newer than this server's " +
         std::to_string(latestSchemaVersion()) + "; run a newer torvane-server";
}

Error migrate(MigrationDialect& db) {
  const int latest = latestSchemaVersion();
  for (;;) {
    if (Error e = db.lock()) return e;
    auto rollback = [&](Error e) {
      db.exec("ROLLBACK");
      return e;
    };
    if (Error e = db.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)")) return rollback(e);
    auto stored = db.readVersion();
    if (stored.err) return rollback(stored.err);
    if (!stored.value)
      if (Error e = db.exec("INSERT INTO schema_version (version) VALUES (0)")) return rollback(e);
    const int version = stored.value.value_or(0);
    if (version > latest) return rollback(Error(newerSchemaMessage(version)));
    if (version == latest) return db.exec("COMMIT");
    const auto& steps = migrations();
    const auto next =
        std::find_if(steps.begin(), steps.end(), [&](const Migration& m) { return m.Version == version + 1; });
    if (next == steps.end()) return rollback(Error("no migration from schema version " + std::to_string(version)));
    if (Error e = db.exec(db.stepSql(*next)))
      return rollback(e.wrap("migrate to schema version " + std::to_string(next->Version) + ": "));
    if (Error e = db.writeVersion(next->Version)) return rollback(e);
    if (Error e = db.exec("COMMIT")) return rollback(e);
  }
}
