// SPDX-License-Identifier: Apache-2.0
// The outbox on SQLite: one connection of its own, each call a transaction
// (the claim's UPDATE ... RETURNING is one statement), serialized by a mutex.
#include <sqlite3.h>

#include <mutex>

#include "outbox.hpp"

namespace {

// Numbered, since a statement may use one value twice.
std::string question(int n) { return std::string("?").append(std::to_string(n)); }

// SQLite keeps only the latest message per connection, so this must run before another call on db,
// a ROLLBACK included. A null db means that opening could not even allocate the handle.
Error sqlError(sqlite3* db, const std::string& what) {
  return Error("sqlite: outbox: " + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// One prepared statement for one scope. A failed prepare leaves s_ null, and the failure shows
// when the statement is stepped.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) { sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr); }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return s_; }
  // Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the bytes, so v need not live
  // until the step.
  void text(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void integer(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// A NULL column reads as an empty string. The text is fetched before its byte count, since the
// fetch may convert the value and change its length.
std::string column(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

class SqliteOutbox : public Outbox {
 public:
  // Closing accepts null, and a handle left by a failed open must be closed too.
  ~SqliteOutbox() override { sqlite3_close_v2(db_); }

  // Takes no lock, as it runs before the object is shared. Without SQLITE_OPEN_CREATE a missing
  // file is an error, and with NOMUTEX it is mu_ that keeps threads apart.
  Error open(const std::string& path, const std::vector<std::string>& receivers) {
    receivers_ = receivers;
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      return sqlError(db_, "open " + path);
    sqlite3_busy_timeout(db_, 5000);
    // The SQL is built for this number of receivers. The loops that bind receivers_ rely on the
    // list staying unchanged afterwards.
    sql_ = outboxSql(question, false, receivers.size());
    return {};
  }

  // All events are stored or none; the value, the number of rows inserted, counts only when err is
  // empty.
  Result<int> enqueue(const std::vector<OutboxEvent>& events, int64_t nowNs) override {
    Result<int> r;
    std::lock_guard lk(mu_);
    // Takes the write lock at once, so that waiting for another writer happens here and not midway
    // through the events.
    if ((r.err = exec("BEGIN IMMEDIATE"))) return r;
    for (const auto& e : events) {
      Statement s(db_, sql_.Enqueue);
      s.text(1, e.Slug);
      s.text(2, e.Figure);
      s.text(3, e.Kind);
      s.text(4, e.Receiver);
      s.text(5, e.Body);
      s.integer(6, nowNs);
      if (sqlite3_step(s.get()) != SQLITE_DONE) {
        r.err = sqlError(db_, "enqueue");
        exec("ROLLBACK");
        return r;
      }
      // An event whose statement inserts no row adds 0.
      r.value += sqlite3_changes(db_);
    }
    // A COMMIT that fails may leave the transaction open, and the next BEGIN would then fail,
    // hence the ROLLBACK.
    if ((r.err = exec("COMMIT"))) exec("ROLLBACK");
    return r;
  }

  // The drop commits on its own before the claim, so a claim that fails does not bring dropped
  // events back.
  Result<std::vector<OutboxEvent>> claim(int64_t nowNs, int64_t leaseUntilNs, int limit) override {
    Result<std::vector<OutboxEvent>> r;
    std::lock_guard lk(mu_);
    {
      Statement drop(db_, sql_.Drop);
      drop.integer(1, nowNs);
      if (sqlite3_step(drop.get()) != SQLITE_DONE) {
        r.err = sqlError(db_, "drop");
        return r;
      }
    }
    Statement s(db_, sql_.Claim);
    s.integer(1, leaseUntilNs);
    s.integer(2, nowNs);
    s.integer(3, limit);
    // Receivers follow the three fixed parameters: two of them become ?4 and ?5.
    for (size_t i = 0; i < receivers_.size(); ++i) s.text(4 + static_cast<int>(i), receivers_[i]);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      OutboxEvent e;
      e.Id = sqlite3_column_int64(s.get(), 0);
      e.Slug = column(s.get(), 1);
      e.Figure = column(s.get(), 2);
      e.Kind = column(s.get(), 3);
      e.Receiver = column(s.get(), 4);
      e.Body = column(s.get(), 5);
      e.CreatedNs = sqlite3_column_int64(s.get(), 6);
      e.Attempts = sqlite3_column_int(s.get(), 7);
      r.value.push_back(std::move(e));
    }
    // The loop must end in SQLITE_DONE for the claim to count; after an error the rows already
    // read are discarded, so the caller gets no partial list.
    if (rc != SQLITE_DONE) {
      r.err = sqlError(db_, "claim");
      r.value.clear();
    }
    return r;
  }

  // The caller passes (id, time), while the statement binds the time first; stamp() takes them in
  // the statement's order.
  Error delivered(int64_t id, int64_t nowNs) override { return stamp(sql_.Delivered, nowNs, id, "delivered"); }

  Error retryAt(int64_t id, int64_t nextNs, const std::string& lastError) override {
    std::lock_guard lk(mu_);
    Statement s(db_, sql_.Retry);
    s.integer(1, nextNs);
    s.text(2, lastError);
    s.integer(3, id);
    return step(s, "retry");
  }

  Error abandon(int64_t id, int64_t nowNs, const std::string& lastError) override {
    std::lock_guard lk(mu_);
    Statement s(db_, sql_.Abandon);
    s.integer(1, nowNs);
    s.text(2, lastError);
    s.integer(3, id);
    return step(s, "abandon");
  }

  Error release(int64_t id, int64_t nowNs) override { return stamp(sql_.Release, nowNs, id, "release"); }

  Result<int64_t> waiting() override {
    Result<int64_t> r;
    std::lock_guard lk(mu_);
    Statement s(db_, sql_.Waiting);
    for (size_t i = 0; i < receivers_.size(); ++i) s.text(1 + static_cast<int>(i), receivers_[i]);
    // The query has to return a row even when nothing waits; no row is taken as a failure.
    if (sqlite3_step(s.get()) != SQLITE_ROW)
      r.err = sqlError(db_, "waiting");
    else
      r.value = sqlite3_column_int64(s.get(), 0);
    return r;
  }

  Result<std::optional<int64_t>> nextDue() override {
    Result<std::optional<int64_t>> r;
    std::lock_guard lk(mu_);
    Statement s(db_, sql_.NextDue);
    for (size_t i = 0; i < receivers_.size(); ++i) s.text(1 + static_cast<int>(i), receivers_[i]);
    if (sqlite3_step(s.get()) != SQLITE_ROW) {
      r.err = sqlError(db_, "next due");
      return r;
    }
    // NULL means that nothing is due and leaves the value empty. Read as an integer it would be 0,
    // a time long past.
    if (sqlite3_column_type(s.get(), 0) != SQLITE_NULL) r.value = sqlite3_column_int64(s.get(), 0);
    return r;
  }

 private:
  Error exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return sqlError(db_, sql);
    return {};
  }
  // Runs a statement that sets a time on one event: (time, id).
  Error stamp(const std::string& sql, int64_t nowNs, int64_t id, const char* what) {
    std::lock_guard lk(mu_);
    Statement s(db_, sql);
    s.integer(1, nowNs);
    s.integer(2, id);
    return step(s, what);
  }
  // Callers hold mu_, which is not recursive, so this must not lock it. For a null statement the
  // connection's message is still that of the failed prepare.
  Error step(Statement& s, const char* what) {
    if (!s.get()) return sqlError(db_, what);
    if (sqlite3_step(s.get()) != SQLITE_DONE) return sqlError(db_, what);
    return {};
  }

  std::mutex mu_;
  sqlite3* db_ = nullptr;
  OutboxSql sql_;
  std::vector<std::string> receivers_;
};

}  // namespace

// When opening fails, the outbox is destroyed on return and closes its handle.
Result<std::unique_ptr<Outbox>> openSqliteOutbox(const std::string& path, const std::vector<std::string>& receivers) {
  Result<std::unique_ptr<Outbox>> r;
  auto o = std::make_unique<SqliteOutbox>();
  if ((r.err = o->open(path, receivers))) return r;
  r.value = std::move(o);
  return r;
}
