// SPDX-License-Identifier: Apache-2.0
// One PostgreSQL session (libpq) with time limits: the connection parameters
// added to the database URL, replies awaited within a deadline, and error
// messages that never show the URL's password.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Res = std::unique_ptr<PGresult, ResultDeleter>;

bool succeeded(const PGresult* r);

struct PgSession {
  PGconn* pg = nullptr;
  bool prepared = false;  // this session has the statements
  bool broken = false;    // a reply did not come in time: reconnect first
  // The statement timeout plus a grace; zero when statements have none.
  std::chrono::milliseconds replyWait{0};
  PgSession() = default;
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;
  ~PgSession() { PQfinish(pg); }
};

using ConnParams = std::vector<std::pair<std::string, std::string>>;
// The parameters of PQconnectdbParams (with expand_dbname) for `url`: our
// defaults for the connect timeout, keepalives and statement timeout come
// before the URL, so that its own parameters win.
ConnParams connectionParams(const std::string& url);
PGconn* connectWith(const ConnParams& params);

// "postgresql: what: " and the result's or the session's message, scrubbed.
Error pgFailure(PGconn* c, const PGresult* r, const std::string& what, const std::string& url);

// Whether an idle session's server has gone.
bool lost(PGconn* c);
// Makes a fresh session ready for await(): non-blocking, and its reply
// deadline taken from the statement timeout it runs under, whatever set it.
Error startSession(PgSession& s, const std::string& url);
// The result of what was just sent on s (`sent`: the PQsend* call's return),
// read as the socket allows until the session's reply deadline. A session
// that misses it is marked broken: its server may be stopped rather than
// gone, and then nothing else would ever end the wait.
Result<Res> await(PgSession& s, int sent, const std::string& what, const std::string& url);
