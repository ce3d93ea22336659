// SPDX-License-Identifier: Apache-2.0
// SQLite back-end: one file in WAL mode, synchronous=FULL. Readers use a pool
// of connections; writes go through one writer thread that commits whatever
// has queued up in one transaction (group commit), so that one fsync serves
// many submissions and each caller still returns only after its commit.
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "migrations.hpp"
#include "pool.hpp"
#include "storage.hpp"
#include "storage_pages.hpp"
#include "storage_sql.hpp"

namespace {

Error sqlError(sqlite3* db, const std::string& what) {
  return Error("sqlite: " + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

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

// The next parameters of a statement, for bindRow.
struct Binder {
  sqlite3_stmt* s;
  int at = 0;
  void text(std::string_view v) { bindText(s, ++at, v); }
  void integer(int64_t v) { sqlite3_bind_int64(s, ++at, v); }
  void boolean(bool v) { sqlite3_bind_int(s, ++at, v ? 1 : 0); }
  void real(const std::optional<double>& v) {
    if (v)
      sqlite3_bind_double(s, ++at, *v);
    else
      sqlite3_bind_null(s, ++at);
  }
};

// The columns of the current result row, for readRow.
struct Reader {
  sqlite3_stmt* s;
  std::string text(int i) const { return columnText(s, i); }
  int64_t integer(int i) const { return sqlite3_column_int64(s, i); }
  bool boolean(int i) const { return sqlite3_column_int64(s, i) != 0; }
  std::optional<double> real(int i) const {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(s, i);
  }
};

// Every row of a list-shaped statement (id, then summaryColumns()).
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

struct Conn {
  sqlite3* db = nullptr;
  Stmt insert, insertBody, get, ping;
  Stmt latest, figures, perHost;  // the pages' queries
  Stmt count;                     // the metrics' query
  Stmt list[4];                   // by [host][chip]
  // close_v2 waits for the statements, which are finalized after this body.
  ~Conn() { sqlite3_close_v2(db); }
};

constexpr int kBusyTimeoutMs = 5000;

Result<std::unique_ptr<Conn>> openConn(const std::string& path) {
  Result<std::unique_ptr<Conn>> r;
  auto c = std::make_unique<Conn>();
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &c->db, flags, nullptr) != SQLITE_OK) {
    r.err = sqlError(c->db, "open " + path);
    return r;
  }
  sqlite3_extended_result_codes(c->db, 1);
  sqlite3_busy_timeout(c->db, kBusyTimeoutMs);
  // mmap_size=0, whatever the library's default: through a mapping, a read
  // error on the file (a failing disk, a file cut short underneath) is a
  // SIGBUS inside SQLite, from which no handler can resume safely; through
  // read() it is SQLITE_IOERR, which the request answers with a 503.
  const char* settings = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA mmap_size=0";
  // Two servers opening a new file together: the switch to WAL can answer
  // "database is locked" at once, without the busy handler, while the other
  // makes the same switch. Try again for as long as the busy timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    Error e = exec(c->db, settings);
    if (!e) break;
    if ((sqlite3_errcode(c->db) & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
      r.err = e.wrap("open " + path + ": ");
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.value = std::move(c);
  return r;
}

// An immediate transaction holds the database's one write lock, which
// serves as the migration lock.
class Dialect : public MigrationDialect {
 public:
  explicit Dialect(sqlite3* db) : db_(db) {}
  Error lock() override { return ::exec(db_, "BEGIN IMMEDIATE"); }
  Error exec(const std::string& sql) override { return ::exec(db_, sql); }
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
    return ::exec(db_, "UPDATE schema_version SET version = " + std::to_string(version));
  }
  const std::string& stepSql(const Migration& step) const override { return step.Sqlite; }

 private:
  sqlite3* db_;
};

class SqliteStore : public Store {
 public:
  ~SqliteStore() override {
    {
      std::lock_guard lk(qmu_);
      stopping_ = true;
    }
    qcv_.notify_all();
    if (writer_.joinable()) writer_.join();
  }

  Error init(const std::string& path, int connections) {
    auto w = openConn(path);
    if (w.err) return w.err;
    Dialect dialect(w.value->db);
    if (Error e = migrate(dialect)) return e;
    if (Error e = prepareAll(*w.value)) return e;
    writerConn_ = std::move(w.value);
    for (int i = 0; i < connections; ++i) {
      auto c = openConn(path);
      if (c.err) return c.err;
      if (Error e = prepareAll(*c.value)) return e;
      pool_.add(std::move(c.value));
    }
    writer_ = std::thread([this] { writeLoop(); });
    return {};
  }

  Result<bool> put(const ReportRow& row, std::string_view body) override {
    Pending p{&row, body, {}};
    auto done = p.result.get_future();
    {
      std::lock_guard lk(qmu_);
      queue_.push_back(&p);
    }
    qcv_.notify_one();
    return done.get();
  }

  Result<std::optional<std::string>> body(const std::string& slug) override {
    Result<std::optional<std::string>> r;
    auto c = pool_.checkout();
    if (!c) return failed(r);
    sqlite3_stmt* s = c->get.s;
    sqlite3_reset(s);
    bindText(s, 1, slug);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(s, 0));
      r.value = std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, 0)));
    } else if (rc != SQLITE_DONE) {
      r.err = sqlError(c->db, "get");
    }
    sqlite3_reset(s);
    return r;
  }

  Result<std::vector<std::pair<std::string, std::string>>> bodies(const std::vector<std::string>& slugs) override {
    Result<std::vector<std::pair<std::string, std::string>>> r;
    if (slugs.empty()) return r;
    auto c = pool_.checkout();
    if (!c) return failed(r);
    Stmt st;
    r.err = prepare(c->db,
                    "SELECT r.slug, b.body FROM reports AS r JOIN report_bodies AS b ON b.id = r.id WHERE r.slug IN " +
                        placeholderList(slugs.size(), [](int) { return std::string("?"); }),
                    st);
    if (!r.err) {
      for (size_t i = 0; i < slugs.size(); ++i) bindText(st.s, static_cast<int>(i) + 1, slugs[i]);
      int rc;
      while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st.s, 1));
        r.value.emplace_back(columnText(st.s, 0),
                             std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st.s, 1))));
      }
      if (rc != SQLITE_DONE) {
        r.err = sqlError(c->db, "bodies");
        r.value.clear();
      }
    }
    return r;
  }

  Result<std::vector<ListedReport>> list(const ListQuery& q) override {
    const bool byHost = !q.Host.empty() || q.ExactHost;
    Result<std::vector<ListedReport>> r;
    auto c = pool_.checkout();
    if (!c) return failed(r);
    sqlite3_stmt* s = c->list[(byHost ? 2 : 0) + (q.Chip.empty() ? 0 : 1)].s;
    sqlite3_reset(s);
    int n = 0;
    if (byHost) bindText(s, ++n, q.Host);
    if (!q.Chip.empty()) bindText(s, ++n, q.Chip);
    const ListCursor after = q.After.value_or(ListCursor{INT64_MAX, INT64_MAX});
    sqlite3_bind_int64(s, ++n, q.SinceNs.value_or(INT64_MIN));
    sqlite3_bind_int64(s, ++n, q.UntilNs.value_or(INT64_MAX));
    sqlite3_bind_int64(s, ++n, after.ReceivedNs);
    sqlite3_bind_int64(s, ++n, after.Id);
    sqlite3_bind_int64(s, ++n, q.Limit);
    r = readAll(c->db, s, "list");
    sqlite3_reset(s);
    return r;
  }

  Result<int64_t> latestId() override { return single(&Conn::latest, "latest id"); }
  Result<int64_t> reportCount() override { return single(&Conn::count, "report count"); }

  Result<std::vector<FigureRow>> figuresAfter(int64_t afterId, int limit) override {
    Result<std::vector<FigureRow>> r;
    auto c = pool_.checkout();
    if (!c) return failed(r);
    sqlite3_stmt* s = c->figures.s;
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, afterId);
    sqlite3_bind_int64(s, 2, limit);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      FigureRow row;
      row.Id = sqlite3_column_int64(s, 0);
      row.Chip = columnText(s, 1);
      row.Host = columnText(s, 2);
      readFigures(Reader{s}, 3, row.Figures);
      r.value.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
      r.err = sqlError(c->db, "figures");
      r.value.clear();
    }
    sqlite3_reset(s);
    return r;
  }

  Result<std::vector<ListedReport>> browse(const BrowseFilter& f) override {
    Result<std::vector<ListedReport>> r;
    auto c = pool_.checkout();
    if (!c) return failed(r);
    Stmt st;
    if (Error e = prepare(c->db, browseSql(f, [](int) { return std::string("?"); }), st)) {
      r.err = e;
      return r;
    }
    int n = 0;
    if (!f.Host.empty()) bindText(st.s, ++n, f.Host);
    if (!f.Chip.empty()) bindText(st.s, ++n, f.Chip);
    if (!f.Distribution.empty()) bindText(st.s, ++n, f.Distribution);
    sqlite3_bind_int64(st.s, ++n, f.Limit);
    sqlite3_bind_int64(st.s, ++n, f.Offset);
    r = readAll(c->db, st.s, "browse");
    return r;
  }

  Result<std::vector<ListedReport>> latestPerHost(int perHost) override {
    Result<std::vector<ListedReport>> r;
    auto c = pool_.checkout();
    if (!c) return failed(r);
    sqlite3_stmt* s = c->perHost.s;
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, perHost);
    r = readAll(c->db, s, "latest per host");
    sqlite3_reset(s);
    return r;
  }

  Error ping() override {
    auto c = pool_.checkout();
    if (!c) return pool_.busy();
    Error e;
    sqlite3_reset(c->ping.s);
    if (sqlite3_step(c->ping.s) != SQLITE_ROW) e = sqlError(c->db, "ping");
    sqlite3_reset(c->ping.s);
    return e;
  }

 private:
  // A result whose connection did not come free in time.
  template <class T>
  Result<T>& failed(Result<T>& r) const {
    r.err = pool_.busy();
    return r;
  }

  // The one integer that a statement without parameters answers.
  Result<int64_t> single(Stmt Conn::*stmt, const char* what) {
    Result<int64_t> r;
    auto c = pool_.checkout();
    if (!c) return failed(r);
    sqlite3_stmt* s = ((*c).*stmt).s;
    sqlite3_reset(s);
    if (sqlite3_step(s) == SQLITE_ROW)
      r.value = sqlite3_column_int64(s, 0);
    else
      r.err = sqlError(c->db, what);
    sqlite3_reset(s);
    return r;
  }

  struct Pending {
    const ReportRow* row;
    std::string_view body;
    std::promise<Result<bool>> result;
  };

  static Error prepareAll(Conn& c) {
    std::string cols = summaryColumns();
    std::string marks;
    for (int i = 0; i < kSummaryColumnCount; ++i) marks += i ? ", ?" : "?";
    // The bodies live in a table of their own, so that the rows the list and
    // browse queries walk stay small and many share a page.
    if (Error e = prepare(c.db, "INSERT OR IGNORE INTO reports (" + cols + ") VALUES (" + marks + ")", c.insert))
      return e;
    if (Error e = prepare(c.db, "INSERT INTO report_bodies (id, body) VALUES (last_insert_rowid(), ?)", c.insertBody))
      return e;
    if (Error e = prepare(
            c.db, "SELECT b.body FROM reports AS r JOIN report_bodies AS b ON b.id = r.id WHERE r.slug = ?", c.get))
      return e;
    if (Error e = prepare(c.db, "SELECT version FROM schema_version", c.ping)) return e;
    auto q = [](int) { return std::string("?"); };
    if (Error e = prepare(c.db, "SELECT coalesce(max(id), 0) FROM reports", c.latest)) return e;
    if (Error e = prepare(c.db, "SELECT count(*) FROM reports", c.count)) return e;
    if (Error e = prepare(c.db, figuresAfterSql(q), c.figures)) return e;
    if (Error e = prepare(c.db, latestPerHostSql(q), c.perHost)) return e;
    for (int h = 0; h < 2; ++h)
      for (int ch = 0; ch < 2; ++ch)
        if (Error e = prepare(c.db, listSql(h, ch, q), c.list[h * 2 + ch])) return e;
    return {};
  }

  Result<bool> insertOne(const Pending& p) {
    Result<bool> r;
    sqlite3_stmt* s = writerConn_->insert.s;
    sqlite3_reset(s);
    Binder bind{s};
    bindRow(*p.row, bind);
    if (sqlite3_step(s) != SQLITE_DONE)
      r.err = sqlError(writerConn_->db, "insert");
    else
      r.value = sqlite3_changes(writerConn_->db) == 1;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (r.err || !r.value) return r;
    sqlite3_stmt* b = writerConn_->insertBody.s;
    sqlite3_reset(b);
    sqlite3_bind_blob64(b, 1, p.body.data(), p.body.size(), SQLITE_TRANSIENT);
    if (sqlite3_step(b) != SQLITE_DONE) r.err = sqlError(writerConn_->db, "insert body");
    sqlite3_reset(b);
    sqlite3_clear_bindings(b);
    return r;
  }

  void writeLoop() {
    constexpr size_t kMaxBatch = 256;
    for (;;) {
      std::vector<Pending*> batch;
      {
        std::unique_lock lk(qmu_);
        qcv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        while (!queue_.empty() && batch.size() < kMaxBatch) {
          batch.push_back(queue_.front());
          queue_.pop_front();
        }
      }
      sqlite3* db = writerConn_->db;
      std::vector<Result<bool>> results(batch.size());
      Error failed = exec(db, "BEGIN IMMEDIATE");
      for (size_t i = 0; i < batch.size() && !failed; ++i) {
        results[i] = insertOne(*batch[i]);
        failed = results[i].err;
      }
      if (!failed) failed = exec(db, "COMMIT");
      if (failed) {
        exec(db, "ROLLBACK");
        for (auto& r : results) r = Result<bool>{false, failed};
      }
      for (size_t i = 0; i < batch.size(); ++i) batch[i]->result.set_value(results[i]);
    }
  }

  std::unique_ptr<Conn> writerConn_;
  Pool<Conn> pool_;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<Pending*> queue_;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace

Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path, int connections) {
  return openBackend<SqliteStore>(path, connections);
}
