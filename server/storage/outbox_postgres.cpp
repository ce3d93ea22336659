// SPDX-License-Identifier: Apache-2.0
// The outbox on PostgreSQL: one session of its own with the store's time
// limits, reconnected on its next use after its server went away. A claim
// skips the rows another server's claim holds.
#include <libpq-fe.h>

#include <cstdlib>
#include <mutex>

#include "outbox.hpp"
#include "pg_session.hpp"

namespace {

// The number is part of the placeholder, so one value can be used twice: Enqueue fills seven
// columns from six parameters.
std::string dollar(int n) { return std::string("$").append(std::to_string(n)); }

// Each public method takes mu_ and then goes through ready, directly or by way of run; those two
// expect the lock to be held and do not take it themselves. The session thus carries one statement
// at a time.
class PostgresOutbox : public Outbox {
 public:
  Error open(const std::string& url, const std::vector<std::string>& receivers) {
    receivers_ = receivers;
    url_ = url;
    params_ = connectionParams(url);
    // The statements have one placeholder per receiver, so sql_ and receivers_ must come from the
    // same list and stay unchanged together.
    sql_ = outboxSql(dollar, true, receivers.size());
    std::lock_guard lk(mu_);
    return ready();
  }

  Result<int> enqueue(const std::vector<OutboxEvent>& events, int64_t nowNs) override {
    Result<int> r;
    std::lock_guard lk(mu_);
    // Each insert is sent by itself, so an error at the third event leaves the first two queued.
    // Passing the whole list again adds just those still absent.
    for (const auto& e : events) {
      auto q = run(sql_.Enqueue, {e.Slug, e.Figure, e.Kind, e.Receiver, e.Body, std::to_string(nowNs)}, "enqueue");
      if (q.err) {
        r.err = q.err;
        return r;
      }
      // The count is 1 for a new row and 0 for a conflict: three events of which one was already
      // queued give 2.
      r.value += std::atoi(PQcmdTuples(q.value.get()));
    }
    return r;
  }

  Result<std::vector<OutboxEvent>> claim(int64_t nowNs, int64_t leaseUntilNs, int limit) override {
    Result<std::vector<OutboxEvent>> r;
    std::lock_guard lk(mu_);
    // Runs before the claim, so that events of deleted reports are no longer pending when the
    // claim picks its rows.
    if (auto d = run(sql_.Drop, {std::to_string(nowNs)}, "drop"); d.err) {
      r.err = d.err;
      return r;
    }
    // The order is that of the placeholders in Claim: lease end, now, limit, then the receivers
    // from $4 on.
    std::vector<std::string> params = {std::to_string(leaseUntilNs), std::to_string(nowNs), std::to_string(limit)};
    params.insert(params.end(), receivers_.begin(), receivers_.end());
    auto q = run(sql_.Claim, params, "claim");
    if (q.err) {
      r.err = q.err;
      return r;
    }
    const PGresult* res = q.value.get();
    for (int i = 0, n = PQntuples(res); i < n; ++i) {
      OutboxEvent e;
      e.Id = std::strtoll(PQgetvalue(res, i, 0), nullptr, 10);
      e.Slug = PQgetvalue(res, i, 1);
      e.Figure = PQgetvalue(res, i, 2);
      e.Kind = PQgetvalue(res, i, 3);
      e.Receiver = PQgetvalue(res, i, 4);
      e.Body.assign(PQgetvalue(res, i, 5), static_cast<size_t>(PQgetlength(res, i, 5)));
      e.CreatedNs = std::strtoll(PQgetvalue(res, i, 6), nullptr, 10);
      e.Attempts = std::atoi(PQgetvalue(res, i, 7));
      r.value.push_back(std::move(e));
    }
    return r;
  }

  Error delivered(int64_t id, int64_t nowNs) override {
    std::lock_guard lk(mu_);
    return run(sql_.Delivered, {std::to_string(nowNs), std::to_string(id)}, "delivered").err;
  }
  Error retryAt(int64_t id, int64_t nextNs, const std::string& lastError) override {
    std::lock_guard lk(mu_);
    return run(sql_.Retry, {std::to_string(nextNs), lastError, std::to_string(id)}, "retry").err;
  }
  Error abandon(int64_t id, int64_t nowNs, const std::string& lastError) override {
    std::lock_guard lk(mu_);
    return run(sql_.Abandon, {std::to_string(nowNs), lastError, std::to_string(id)}, "abandon").err;
  }

  Error release(int64_t id, int64_t nowNs) override {
    std::lock_guard lk(mu_);
    return run(sql_.Release, {std::to_string(nowNs), std::to_string(id)}, "release").err;
  }

  Result<int64_t> waiting() override {
    Result<int64_t> r;
    std::lock_guard lk(mu_);
    auto q = run(sql_.Waiting, receivers_, "waiting");
    if (q.err)
      r.err = q.err;
    else if (PQntuples(q.value.get()) > 0)
      r.value = std::strtoll(PQgetvalue(q.value.get(), 0, 0), nullptr, 10);
    return r;
  }

  Result<std::optional<int64_t>> nextDue() override {
    Result<std::optional<int64_t>> r;
    std::lock_guard lk(mu_);
    // min over no rows still returns one row, holding NULL. The null check is what tells that
    // nothing is pending; without it the empty text would read as a due time of 0.
    auto q = run(sql_.NextDue, receivers_, "next due");
    if (q.err)
      r.err = q.err;
    else if (PQntuples(q.value.get()) > 0 && !PQgetisnull(q.value.get(), 0, 0))
      r.value = std::strtoll(PQgetvalue(q.value.get(), 0, 0), nullptr, 10);
    return r;
  }

 private:
  // A session that is new, lost its server or missed a reply is (re)made
  // here, before anything is sent on it.
  Error ready() {
    // Keeps a session that is usable. Otherwise the old one is closed first, which PQfinish allows
    // for the null pointer of a first call.
    if (s_.pg && !s_.broken && !lost(s_.pg)) return {};
    PQfinish(s_.pg);
    s_.pg = connectWith(params_);
    s_.broken = false;
    if (!s_.pg) return Error("postgresql: out of memory");
    if (PQstatus(s_.pg) != CONNECTION_OK) {
      // The message is read from the failed connection, so that is kept for now and marked broken;
      // the next call then closes it and connects anew.
      Error e = pgFailure(s_.pg, nullptr, "outbox: connect", url_);
      s_.broken = true;
      return e;
    }
    // libpq prints notices to stderr by default; this drops them.
    PQsetNoticeProcessor(
        s_.pg, [](void*, const char*) {}, nullptr);
    // Session settings end with their connection, so they are made again after each reconnect.
    return startSession(s_, url_);
  }

  Result<Res> run(const std::string& sql, const std::vector<std::string>& params, const char* what) {
    Result<Res> out;
    if ((out.err = ready())) return out;
    std::vector<const char*> values;
    // These pointers borrow from params, which must stay unchanged until the send below has
    // returned.
    for (const auto& p : params) values.push_back(p.c_str());
    // With no types given the server infers them from the statement, so numbers can travel as
    // decimal text. A failed send is not handled here: its result goes on to await.
    const int sent = PQsendQueryParams(s_.pg, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                       nullptr, nullptr, 0);
    return await(s_, sent, std::string("outbox: ") + what, url_);
  }

  std::mutex mu_;
  std::string url_;
  ConnParams params_;
  PgSession s_;
  OutboxSql sql_;
  std::vector<std::string> receivers_;
};

}  // namespace

Result<std::unique_ptr<Outbox>> openPostgresOutbox(const std::string& url, const std::vector<std::string>& receivers) {
  Result<std::unique_ptr<Outbox>> r;
  auto o = std::make_unique<PostgresOutbox>();
  // On failure the half-opened object is freed here and the caller gets the error with an empty
  // pointer.
  if ((r.err = o->open(url, receivers))) return r;
  r.value = std::move(o);
  return r;
}
