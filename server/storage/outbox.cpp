// SPDX-License-Identifier: Apache-2.0
#include "outbox.hpp"

// Tests the same prefixes as openStore, so that one location leads the store and its outbox to the
// same kind of database.
Result<std::unique_ptr<Outbox>> openOutbox(const std::string& location, const std::vector<std::string>& receivers) {
  if (location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0)
    return openPostgresOutbox(location, receivers);
  return openSqliteOutbox(location, receivers);
}

OutboxSql outboxSql(std::string (*p)(int), bool skipLocked, size_t receivers) {
  OutboxSql s;
  // receiver IN (...) from the placeholder `first` on; never empty.
  auto mine = [&](int first) {
    // The leading NULL equals no receiver, so with none configured the list is still valid SQL and
    // matches no row.
    std::string out = " AND receiver IN (NULL";
    for (size_t i = 0; i < receivers; ++i) out += ", " + p(first + static_cast<int>(i));
    return out + ")";
  };
  // The sixth parameter fills both created_ns and next_ns, which makes a new event due at once.
  s.Enqueue = "INSERT INTO webhook_outbox (slug, figure, kind, receiver, body, created_ns, next_ns) VALUES (" + p(1) +
              ", " + p(2) + ", " + p(3) + ", " + p(4) + ", " + p(5) + ", " + p(6) + ", " + p(6) +
              ") ON CONFLICT (slug, figure, kind, receiver) DO NOTHING";
  // A deleted report leaves the reports table; its events are not sent.
  s.Drop = "UPDATE webhook_outbox SET state = 'dropped', done_ns = " + p(1) +
           " WHERE state = 'pending' AND NOT EXISTS (SELECT 1 FROM reports WHERE reports.slug = webhook_outbox.slug)";
  // The event stays pending and only its next_ns moves to the lease's end, so one never settled
  // comes due again by itself. Two receivers take parameters 4 and 5, after the limit's 3.
  s.Claim = "UPDATE webhook_outbox SET next_ns = " + p(1) +
            ", attempts = attempts + 1 WHERE id IN (SELECT id FROM webhook_outbox WHERE state = 'pending' AND "
            "next_ns <= " +
            p(2) + mine(4) + " ORDER BY next_ns, id LIMIT " + p(3) + (skipLocked ? " FOR UPDATE SKIP LOCKED" : "") +
            ") RETURNING id, slug, figure, kind, receiver, body, created_ns, attempts";
  s.Delivered =
      "UPDATE webhook_outbox SET state = 'delivered', done_ns = " + p(1) + ", last_error = '' WHERE id = " + p(2);
  // Attempts stay as they are, since the claim has already counted this one.
  s.Retry = "UPDATE webhook_outbox SET next_ns = " + p(1) + ", last_error = " + p(2) + " WHERE id = " + p(3);
  s.Abandon = "UPDATE webhook_outbox SET state = 'abandoned', done_ns = " + p(1) + ", last_error = " + p(2) +
              " WHERE id = " + p(3);
  // Takes back the claim's attempt, but leaves an event alone that was dropped or settled
  // meanwhile.
  s.Release = "UPDATE webhook_outbox SET next_ns = " + p(1) + ", attempts = attempts - 1 WHERE id = " + p(2) +
              " AND state = 'pending'";
  s.NextDue = "SELECT min(next_ns) FROM webhook_outbox WHERE state = 'pending'" + mine(1);
  s.Waiting = "SELECT count(*) FROM webhook_outbox WHERE state = 'pending'" + mine(1);
  return s;
}
