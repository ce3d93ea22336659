// SPDX-License-Identifier: Apache-2.0
// SQLite back-end: one file in WAL mode, synchronous=FULL. Readers use a pool
// of connections; writes go through one writer thread that commits whatever
// has queued up in one transaction (group commit), so that one fsync serves
// many submissions and each caller still returns only after its commit (or,
// with putThen, is called back after it).
// Deletions go through the same writer; secure_delete overwrites what they
// free, and a checkpoint afterwards empties the write-ahead log, so that a
// deleted report's bytes stay in neither file.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <thread>

#include "pool.hpp"
#include "sqlite_db.hpp"
#include "storage.hpp"
#include "storage_pages.hpp"
#include "storage_sql.hpp"

namespace {

using namespace sqlitedb;

// Holds one SQLite connection with the statements prepared on it; a prepared statement belongs to
// its connection, so each Conn needs its own set. A statement keeps its position and bindings
// between uses, so one Conn must serve only one thread at a time: the store's methods check one
// out of the pool, and the writer thread keeps another to itself.
struct Conn {
  sqlite3* db = nullptr;
  Stmt insert, insertBody, get, ping;
  Stmt info, tombstone, latestDeletion;              // the owners' queries
  Stmt removeBody, removeRow, addTombstone, oldest;  // the writer's
  Stmt latest, figures, perHost;                     // the pages' queries
  Stmt count;                                        // the metrics' query
  Stmt list[4];                                      // by [host][chip]
  // The browse queries by their text, prepared once each: a few hundred
  // combinations of filters and sorts at most.
  std::map<std::string, Stmt> browse;
  // close_v2 waits for the statements, which are finalized after this body.
  ~Conn() { sqlite3_close_v2(db); }
};

// On an error the value stays null, and the Conn going out of scope closes whatever handle
// openDatabase left in it; closing a null handle does nothing.
Result<std::unique_ptr<Conn>> openConn(const std::string& path) {
  Result<std::unique_ptr<Conn>> r;
  auto c = std::make_unique<Conn>();
  if ((r.err = openDatabase(path, &c->db))) return r;
  r.value = std::move(c);
  return r;
}

class SqliteStore : public Store {
 public:
  // Sets the flag under the queue's lock, so the writer cannot miss it between testing its
  // condition and going to sleep. The writer empties the queue before it ends, so writes already
  // accepted are still tried and their callers answered. When init failed early no thread was
  // started, hence the joinable test.
  ~SqliteStore() override {
    {
      std::lock_guard lk(qmu_);
      stopping_ = true;
    }
    qcv_.notify_all();
    if (writer_.joinable()) writer_.join();
  }

  // The order matters: the first connection migrates the schema before any statement is prepared,
  // because preparing needs the tables to exist. The thread starts last, so a return on an error
  // leaves no writer running on a half-built store.
  Error init(const std::string& path, int connections) {
    auto w = openConn(path);
    if (w.err) return w.err;
    if (Error e = migrateDatabase(w.value->db)) return e;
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

  // True when the report was stored, false when the insert was ignored, as for a slug that was
  // deleted before. The lambda may borrow the arguments because write returns only after the work
  // has run.
  Result<bool> put(const ReportRow& row, std::string_view body, std::string_view deleteHash) override {
    auto n = write([&] { return insertOne(row, body, deleteHash); }, false);
    return {n.value == 1, n.err};
  }

  void putThen(ReportRow row, std::string body, std::string deleteHash, PutDone done) override {
    // The caller goes on before the work runs, so the row, body and hash are moved into the
    // lambda, which owns them. The callback runs on the writer thread: a slow one holds up the
    // following batches, and one that calls put or remove would wait for the very thread it is on.
    enqueue(
        [this, row = std::move(row), body = std::move(body), hash = std::move(deleteHash)] {
          return insertOne(row, body, hash);
        },
        false, [done = std::move(done)](Result<int64_t> n) { done({n.value == 1, n.err}); });
  }

  // Asks the reports table first and the tombstones only when that finds nothing. A slug in
  // neither table leaves the default SlugInfo and no error.
  Result<SlugInfo> slugInfo(const std::string& slug) override {
    Result<SlugInfo> r;
    auto c = pool_.checkout();
    if (!c) return failed(r);
    for (sqlite3_stmt* s : {c->info.s, c->tombstone.s}) {
      sqlite3_reset(s);
      bindText(s, 1, slug);
      const int rc = sqlite3_step(s);
      // One loop serves both statements, so the statement tells what a row means: from info it
      // carries the unlisted flag and the delete hash, from tombstone its mere presence says that
      // the report was deleted.
      if (rc == SQLITE_ROW && s == c->info.s) {
        r.value = {SlugState::Stored, sqlite3_column_int64(s, 0) != 0, columnText(s, 1)};
      } else if (rc == SQLITE_ROW) {
        r.value.State = SlugState::Deleted;
      } else if (rc != SQLITE_DONE) {
        r.err = sqlError(c->db, "slug");
      }
      // A statement left in the middle of its rows keeps its read snapshot open, which would stop
      // the writer's checkpoint from emptying the log.
      sqlite3_reset(s);
      if (r.err || r.value.State != SlugState::Unknown) break;
    }
    return r;
  }

  Result<bool> remove(const std::string& slug, int64_t nowNs) override {
    auto n = write([&] { return removeOne(slug, nowNs); }, true);
    return {n.value == 1, n.err};
  }

  // Removes at most limit reports, oldest first, and returns how many went. The selection and all
  // the removals are one piece of work in one transaction, so an error takes back the removals
  // already made.
  Result<int> removeReceivedBefore(int64_t beforeNs, int limit, int64_t nowNs) override {
    auto n = write(
        [&]() -> Result<int64_t> {
          sqlite3_stmt* s = writerConn_->oldest.s;
          sqlite3_reset(s);
          sqlite3_bind_int64(s, 1, beforeNs);
          sqlite3_bind_int64(s, 2, limit);
          // The slugs are gathered and the query reset before the first delete, so that no row is
          // removed from the table while the query still walks it.
          std::vector<std::string> slugs;
          int rc;
          while ((rc = sqlite3_step(s)) == SQLITE_ROW) slugs.push_back(columnText(s, 0));
          sqlite3_reset(s);
          if (rc != SQLITE_DONE) return {0, sqlError(writerConn_->db, "oldest")};
          Result<int64_t> removed;
          for (const auto& slug : slugs) {
            auto one = removeOne(slug, nowNs);
            if (one.err) return one;
            removed.value += one.value;
          }
          return removed;
        },
        true);
    return {static_cast<int>(n.value), n.err};
  }

  Result<int64_t> latestDeletion() override { return single(&Conn::latestDeletion, "latest deletion"); }

  // No value means that the slug is not stored, while an empty string is a stored empty body.
  // Unlisted reports are answered too, unlike in bodies.
  Result<std::optional<std::string>> body(const std::string& slug) override {
    Result<std::optional<std::string>> r;
    auto c = pool_.checkout();
    if (!c) return failed(r);
    sqlite3_stmt* s = c->get.s;
    sqlite3_reset(s);
    bindText(s, 1, slug);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      // SQLite gives a null pointer for a blob of length zero, hence the fallback. The bytes are
      // copied here because the pointer is no longer valid after the reset.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(s, 0));
      r.value = std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, 0)));
    } else if (rc != SQLITE_DONE) {
      r.err = sqlError(c->db, "get");
    }
    sqlite3_reset(s);
    return r;
  }

  // Unlisted and unknown slugs are simply absent from the answer, and the rows come in no promised
  // order, so callers must match them by slug and not by position.
  Result<std::vector<std::pair<std::string, std::string>>> bodies(const std::vector<std::string>& slugs) override {
    Result<std::vector<std::pair<std::string, std::string>>> r;
    if (slugs.empty()) return r;
    auto c = pool_.checkout();
    if (!c) return failed(r);
    // Prepared for this call alone, as the text changes with the number of slugs. It is declared
    // after the connection and so is finalized before the connection is let go.
    Stmt st;
    r.err =
        prepare(c->db,
                "SELECT r.slug, b.body FROM reports AS r JOIN report_bodies AS b ON b.id = r.id WHERE NOT r.unlisted "
                "AND r.slug IN " +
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
    // With ExactHost an empty Host is itself a filter; without it an empty Host means that hosts
    // are not filtered.
    const bool byHost = !q.Host.empty() || q.ExactHost;
    Result<std::vector<ListedReport>> r;
    auto c = pool_.checkout();
    if (!c) return failed(r);
    // The index follows prepareAll's h * 2 + ch: no filter is 0, chip alone 1, host alone 2, and
    // both 3.
    sqlite3_stmt* s = c->list[(byHost ? 2 : 0) + (q.Chip.empty() ? 0 : 1)].s;
    sqlite3_reset(s);
    // Counts the placeholders as they are filled. The order of the binds must match the order in
    // which listSql writes them, and a filter that is off takes no number.
    int n = 0;
    if (byHost) bindText(s, ++n, q.Host);
    if (!q.Chip.empty()) bindText(s, ++n, q.Chip);
    // A missing cursor or time bound becomes the extreme 64-bit value, so the statement keeps one
    // text and one number of parameters whether or not the bound was given.
    const ListCursor after = q.After.value_or(ListCursor{INT64_MAX, INT64_MAX});
    sqlite3_bind_int64(s, ++n, q.SinceNs.value_or(INT64_MIN));
    sqlite3_bind_int64(s, ++n, q.UntilNs.value_or(INT64_MAX));
    sqlite3_bind_int64(s, ++n, after.ReceivedNs);
    sqlite3_bind_int64(s, ++n, after.Id);
    sqlite3_bind_int(s, ++n, q.IncludeUnlisted ? 1 : 0);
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
      readFigureRow(Reader{s}, row);
      r.value.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
      r.err = sqlError(c->db, "figures");
      // The rows read before the failure are dropped, so the caller never takes a partial answer
      // for a whole one.
      r.value.clear();
    }
    sqlite3_reset(s);
    return r;
  }

  Result<std::vector<ListedReport>> browse(const BrowseFilter& f) override {
    Result<std::vector<ListedReport>> r;
    auto c = pool_.checkout();
    if (!c) return failed(r);
    // The SQL text is the cache key, so values must stay out of it as placeholders; otherwise each
    // new value would add a statement to the map.
    const std::string sql = browseSql(f, [](int) { return std::string("?"); });
    auto [at, fresh] = c->browse.try_emplace(sql);
    Stmt& st = at->second;
    if (fresh) {
      if (Error e = prepare(c->db, sql, st)) {
        // try_emplace has already put an empty Stmt in the map. If it stayed after a failed
        // prepare, the next call with this text would find it, skip the prepare and step a null
        // statement.
        c->browse.erase(at);
        r.err = e;
        return r;
      }
    }
    sqlite3_reset(st.s);
    sqlite3_clear_bindings(st.s);
    // Filters are bound in the order browseSql writes them, and an empty one takes no number: with
    // only Chip set, the chip is parameter 1, the limit 2 and the offset 3.
    int n = 0;
    if (!f.Host.empty()) bindText(st.s, ++n, f.Host);
    if (!f.Chip.empty()) bindText(st.s, ++n, f.Chip);
    if (!f.Distribution.empty()) bindText(st.s, ++n, f.Distribution);
    sqlite3_bind_int64(st.s, ++n, f.Limit);
    sqlite3_bind_int64(st.s, ++n, f.Offset);
    r = readAll(c->db, st.s, "browse");
    sqlite3_reset(st.s);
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

  // Reads the schema version, so success means that a connection came free and that the database
  // file answered a query.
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
    // The statements passed here are max and count aggregates, which give one row even over an
    // empty table, so anything but a row is an error.
    if (sqlite3_step(s) == SQLITE_ROW)
      r.value = sqlite3_column_int64(s, 0);
    else
      r.err = sqlError(c->db, what);
    sqlite3_reset(s);
    return r;
  }

  // A write for the writer thread: it runs inside the batch's transaction
  // and its value is a count of rows, handed to `done` after the commit.
  struct Pending {
    // Runs on the writer thread between BEGIN and COMMIT. It must not begin or end a transaction,
    // because other callers' writes share this one.
    std::function<Result<int64_t>()> work;
    // Asks for a checkpoint after the commit, provided that the work reports at least one row.
    bool deletes = false;
    std::function<void(Result<int64_t>)> done;
  };

  void enqueue(std::function<Result<int64_t>()> work, bool deletes, std::function<void(Result<int64_t>)> done) {
    {
      std::lock_guard lk(qmu_);
      queue_.push_back(Pending{std::move(work), deletes, std::move(done)});
    }
    // The writer thread is the only waiter, so waking one is enough.
    qcv_.notify_one();
  }

  // Queues work for the writer and waits for its commit.
  Result<int64_t> write(std::function<Result<int64_t>()> work, bool deletes) {
    std::promise<Result<int64_t>> result;
    auto committed = result.get_future();
    enqueue(std::move(work), deletes, [&result](Result<int64_t> n) { result.set_value(std::move(n)); });
    // Blocks until the writer has called done, so the work may hold references to the caller's
    // arguments.
    return committed.get();
  }

  // Every connection gets the full set, though the inserts and deletes run only on the writer's. A
  // statement that does not fit the schema thus fails in init and not at its first use.
  static Error prepareAll(Conn& c) {
    std::string cols = summaryColumns();
    std::string marks;
    // Three columns would give "?, ?, ?". The delete hash adds one more placeholder, while ?1 in
    // the condition reuses the first value and needs no bind of its own.
    for (int i = 0; i < kSummaryColumnCount; ++i) marks += i ? ", ?" : "?";
    // The bodies live in a table of their own, so that the rows the list and
    // browse queries walk stay small and many share a page.
    // ?1 is the slug: a slug that was ever deleted is not stored again.
    if (Error e = prepare(c.db,
                          "INSERT OR IGNORE INTO reports (" + cols + ", delete_hash) SELECT " + marks +
                              ", ? WHERE NOT EXISTS (SELECT 1 FROM deleted_reports WHERE slug = ?1)",
                          c.insert))
      return e;
    // Takes its id from the connection's last insert, so it must directly follow a successful
    // insert on the same connection.
    if (Error e = prepare(c.db, "INSERT INTO report_bodies (id, body) VALUES (last_insert_rowid(), ?)", c.insertBody))
      return e;
    if (Error e = prepare(
            c.db, "SELECT b.body FROM reports AS r JOIN report_bodies AS b ON b.id = r.id WHERE r.slug = ?", c.get))
      return e;
    if (Error e = prepare(c.db, "SELECT version FROM schema_version", c.ping)) return e;
    const std::pair<Stmt*, const char*> owners[] = {
        {&c.info, "SELECT unlisted, coalesce(delete_hash, '') FROM reports WHERE slug = ?"},
        {&c.tombstone, "SELECT 1 FROM deleted_reports WHERE slug = ?"},
        {&c.latestDeletion, "SELECT coalesce(max(id), 0) FROM deleted_reports"},
        {&c.removeBody, "DELETE FROM report_bodies WHERE id = (SELECT id FROM reports WHERE slug = ?)"},
        {&c.removeRow, "DELETE FROM reports WHERE slug = ?"},
        {&c.addTombstone, "INSERT OR IGNORE INTO deleted_reports (slug, deleted_ns) VALUES (?, ?)"},
        {&c.oldest, "SELECT slug FROM reports WHERE received_ns < ? ORDER BY received_ns, id LIMIT ?"},
    };
    for (const auto& [st, sql] : owners)
      if (Error e = prepare(c.db, sql, *st)) return e;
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

  // The value is 1 when the report was stored and 0 when the insert was ignored; the latter is not
  // an error and does not disturb the batch.
  Result<int64_t> insertOne(const ReportRow& row, std::string_view body, std::string_view deleteHash) {
    Result<int64_t> r;
    sqlite3_stmt* s = writerConn_->insert.s;
    sqlite3_reset(s);
    Binder bind{s};
    bindRow(row, bind);
    // bindRow leaves bind.at on the last summary column, so the next position is delete_hash. No
    // hash is stored as NULL, which the info query turns back into an empty string.
    if (deleteHash.empty())
      sqlite3_bind_null(s, ++bind.at);
    else
      bind.text(deleteHash);
    if (sqlite3_step(s) != SQLITE_DONE)
      r.err = sqlError(writerConn_->db, "insert");
    else
      r.value = sqlite3_changes(writerConn_->db) == 1;
    sqlite3_reset(s);
    // A reset keeps the bindings, so they are cleared separately; otherwise the statement would
    // hold on to this row's values until the next insert.
    sqlite3_clear_bindings(s);
    // An ignored insert leaves last_insert_rowid() at an earlier report, so going on would write
    // this body under the wrong id.
    if (r.err || !r.value) return r;
    sqlite3_stmt* b = writerConn_->insertBody.s;
    sqlite3_reset(b);
    sqlite3_bind_blob64(b, 1, body.data(), body.size(), SQLITE_TRANSIENT);
    if (sqlite3_step(b) != SQLITE_DONE) r.err = sqlError(writerConn_->db, "insert body");
    sqlite3_reset(b);
    sqlite3_clear_bindings(b);
    return r;
  }

  // 1 when a report had that slug: its body, then its row, and a tombstone.
  Result<int64_t> removeOne(const std::string& slug, int64_t nowNs) {
    Result<int64_t> r;
    Conn& w = *writerConn_;
    // The body must go first: its delete finds the id through the reports row, which the second
    // delete removes.
    for (sqlite3_stmt* s : {w.removeBody.s, w.removeRow.s}) {
      sqlite3_reset(s);
      bindText(s, 1, slug);
      if (sqlite3_step(s) != SQLITE_DONE) r.err = sqlError(w.db, "delete");
      sqlite3_reset(s);
      if (r.err) return r;
    }
    // sqlite3_changes counts the last statement that changed rows by completing, here the delete
    // from reports: 1 when the slug was stored, 0 when not. With 0 no tombstone is written, so an
    // unknown slug stays free for use.
    r.value = sqlite3_changes(w.db);
    if (r.value == 0) return r;
    // The tombstone makes slugInfo answer Deleted and keeps insertOne from storing the slug again.
    // It commits together with the deletes, so neither exists without the other.
    sqlite3_stmt* t = w.addTombstone.s;
    sqlite3_reset(t);
    bindText(t, 1, slug);
    sqlite3_bind_int64(t, 2, nowNs);
    if (sqlite3_step(t) != SQLITE_DONE) r.err = sqlError(w.db, "tombstone");
    sqlite3_reset(t);
    return r;
  }

  void writeLoop() {
    constexpr size_t kMaxBatch = 256;
    for (;;) {
      std::vector<Pending> batch;
      {
        std::unique_lock lk(qmu_);
        qcv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        // The wait ends with an empty queue only when the store is stopping. Until then a stopping
        // store keeps taking batches, so nothing queued is left without an answer.
        if (queue_.empty()) return;
        // At most 256 writes share a commit: 600 waiting ones go as 256, 256 and 88. The lock is
        // held only for this move, so callers can queue more while the batch runs.
        while (!queue_.empty() && batch.size() < kMaxBatch) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      sqlite3* db = writerConn_->db;
      std::vector<Result<int64_t>> results(batch.size());
      bool deleted = false;
      // IMMEDIATE takes the write lock at once, so a conflict with another writer shows before any
      // work has run. If it fails, the loop below runs nothing and each caller in the batch gets
      // the error.
      Error failed = exec(db, "BEGIN IMMEDIATE");
      for (size_t i = 0; i < batch.size() && !failed; ++i) {
        results[i] = batch[i].work();
        failed = results[i].err;
        // A removal that found no report freed nothing and so needs no checkpoint.
        deleted = deleted || (batch[i].deletes && results[i].value > 0);
      }
      if (!failed) failed = exec(db, "COMMIT");
      if (failed) {
        exec(db, "ROLLBACK");
        // The rollback also undid the writes that had succeeded, so each caller in the batch gets
        // the error, and none is told that its row is stored.
        for (auto& r : results) r = Result<int64_t>{0, failed};
      }
      // The log still holds the deleted rows' pages as they were written:
      // the checkpoint copies the zeroed pages into the file and cuts the log
      // to nothing. It waits for readers as long as the busy timeout; one
      // still in the way leaves the log for the next deletion's checkpoint.
      if (deleted && !failed) sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
      // Runs without the queue's lock, so a callback may queue more work. It comes after the
      // checkpoint, so a remove returns only once that has been tried.
      for (size_t i = 0; i < batch.size(); ++i) batch[i].done(std::move(results[i]));
    }
  }

  // Belongs to the writer thread once init has started it; other threads reach it only through
  // queued work.
  std::unique_ptr<Conn> writerConn_;
  Pool<Conn> pool_;

  // Guards queue_ and stopping_, the two things the writer's wait condition reads.
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<Pending> queue_;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace

Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path, int connections) {
  return openBackend<SqliteStore>(path, connections);
}
