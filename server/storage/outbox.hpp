// SPDX-License-Identifier: Apache-2.0
// The webhooks' outbox: each event waits in the database until a receiver
// has taken it, so that it outlives a restart of the server. An event is
// unique per run, figure, kind and receiver, so that judging a run again
// never queues it twice; a claim hides an event for a while, so that a
// server that dies while sending leaves it to be sent again and two servers
// on one database do not send it together. A receiver is known by the
// SHA-256 of its URL: chat tools put their token in the URL, and the
// database need not hold it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

struct OutboxEvent {
  int64_t Id = 0;
  std::string Slug;      // the run the mark belongs to
  std::string Figure;    // its key
  std::string Kind;      // "regression" or "improvement"
  std::string Receiver;  // the hex SHA-256 of its URL
  std::string Body;      // the event as signed and sent
  int64_t CreatedNs = 0;
  int Attempts = 0;  // including the one just claimed
};

class Outbox {
 public:
  virtual ~Outbox() = default;
  // Queues the events, due at once, but for those already queued (sent or
  // not); the value is how many were new.
  virtual Result<int> enqueue(const std::vector<OutboxEvent>& events, int64_t nowNs) = 0;
  // Up to `limit` pending events of this server's receivers due at nowNs,
  // oldest due first, each with one more attempt counted and not due again
  // before leaseUntilNs. Events of reports deleted since are set aside
  // first, never sent.
  virtual Result<std::vector<OutboxEvent>> claim(int64_t nowNs, int64_t leaseUntilNs, int limit) = 0;
  virtual Error delivered(int64_t id, int64_t nowNs) = 0;
  virtual Error retryAt(int64_t id, int64_t nextNs, const std::string& lastError) = 0;
  // No more attempts: the event stays, marked, with the last error.
  virtual Error abandon(int64_t id, int64_t nowNs, const std::string& lastError) = 0;
  // A claimed event not attempted (the server is stopping): due again at
  // nowNs, for any server, its claim's attempt not counted.
  virtual Error release(int64_t id, int64_t nowNs) = 0;
  // When the next pending event is due; none when nothing is pending.
  virtual Result<std::optional<int64_t>> nextDue() = 0;
  // How many events of this server's receivers are pending.
  virtual Result<int64_t> waiting() = 0;
};

// On the database of openStore (whose schema it expects up to date), for the
// receivers this server sends to: its own connection, since an outbox's
// traffic is small.
Result<std::unique_ptr<Outbox>> openOutbox(const std::string& location, const std::vector<std::string>& receivers);

Result<std::unique_ptr<Outbox>> openSqliteOutbox(const std::string& path, const std::vector<std::string>& receivers);
Result<std::unique_ptr<Outbox>> openPostgresOutbox(const std::string& url, const std::vector<std::string>& receivers);

// The statements, with the back-end's n-th placeholder and, for
// PostgreSQL, the row locks that let servers claim side by side. The claim,
// the next due time and the count of waiting events take the receivers as
// parameters from the fourth (claim) or first (the others) on.
struct OutboxSql {
  std::string Enqueue, Drop, Claim, Delivered, Retry, Abandon, Release, NextDue, Waiting;
};
OutboxSql outboxSql(std::string (*placeholder)(int), bool skipLocked, size_t receivers);
