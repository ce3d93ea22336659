// SPDX-License-Identifier: Apache-2.0
#include "sqlite_db.hpp"

#include <chrono>
#include <thread>

#include "migrations.hpp"
#include "storage_sql.hpp"

namespace sqlitedb {

Error sqlError(sqlite3* db, const std::string& what) {
  return Error("sqlite: " + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

Error prepare(sqlite3* db, const std::string& sql, Stmt& st) {
  if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st.s, nullptr) != SQLITE_OK)
    return sqlError(db, "prepare");
  return {};
}

Error exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e("sqlite: " + std::string(msg ? msg : sqlite3_errmsg(db)));
    sqlite3_free(msg);
    return e;
  }
  return {};
}

void bindText(sqlite3_stmt* s, int i, std::string_view v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

std::string columnText(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

Result<std::vector<ListedReport>> readAll(sqlite3* db, sqlite3_stmt* s, const char* what) {
  Result<std::vector<ListedReport>> r;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    ListedReport item;
    item.Id = sqlite3_column_int64(s, 0);
    readRow(Reader{s}, 1, item.Row);
    r.value.push_back(std::move(item));
  }
  if (rc != SQLITE_DONE) {
    r.err = sqlError(db, what);
    r.value.clear();
  }
  return r;
}

namespace {

constexpr int kBusyTimeoutMs = 5000;

// An immediate transaction holds the database's one write lock, which
// serves as the migration lock.
class Dialect : public MigrationDialect {
 public:
  explicit Dialect(sqlite3* db) : db_(db) {}
  Error lock() override { return sqlitedb::exec(db_, "BEGIN IMMEDIATE"); }
  Error exec(const std::string& sql) override { return sqlitedb::exec(db_, sql); }
  Result<std::optional<int>> readVersion() override {
    Result<std::optional<int>> r;
    Stmt q;
    if ((r.err = prepare(db_, "SELECT version FROM schema_version", q))) return r;
    const int rc = sqlite3_step(q.s);
    if (rc == SQLITE_ROW)
      r.value = sqlite3_column_int(q.s, 0);
    else if (rc != SQLITE_DONE)
      r.err = sqlError(db_, "schema version");
    return r;
  }
  Error writeVersion(int version) override {
    return sqlitedb::exec(db_, "UPDATE schema_version SET version = " + std::to_string(version));
  }
  const std::string& stepSql(const Migration& step) const override { return step.Sqlite; }

 private:
  sqlite3* db_;
};

}  // namespace

Error openDatabase(const std::string& path, sqlite3** db) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), db, flags, nullptr) != SQLITE_OK) return sqlError(*db, "open " + path);
  sqlite3_extended_result_codes(*db, 1);
  sqlite3_busy_timeout(*db, kBusyTimeoutMs);
  // mmap_size=0, whatever the library's default: through a mapping, a read
  // error on the file (a failing disk, a file cut short underneath) is a
  // SIGBUS inside SQLite, from which no handler can resume safely; through
  // read() it is SQLITE_IOERR, which the request answers with a 503.
  // secure_delete: what a deletion frees is overwritten with zeros rather
  // than left readable in free pages.
  const char* settings =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA mmap_size=0; PRAGMA secure_delete=ON";
  // Two servers opening a new file together: the switch to WAL can answer
  // "database is locked" at once, without the busy handler, while the other
  // makes the same switch. Try again for as long as the busy timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    Error e = exec(*db, settings);
    if (!e) return {};
    if ((sqlite3_errcode(*db) & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
      return e.wrap("open " + path + ": ");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Error migrateDatabase(sqlite3* db) {
  Dialect dialect(db);
  return migrate(dialect);
}

}  // namespace sqlitedb
