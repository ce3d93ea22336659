// SPDX-License-Identifier: Apache-2.0
#include "pg_session.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "storage.hpp"
#include "storage_sql.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Connection parameters given before the URL, which may set its own: a
// server that does not answer a connection within connect_timeout seconds,
// a statement that runs longer than statement_timeout, and an idle session
// whose peer has gone (keepalives) all end in an error.
constexpr std::pair<const char*, const char*> kDefaults[] = {
    {"connect_timeout", "10"},     {"keepalives", "1"},       {"keepalives_idle", "30"},
    {"keepalives_interval", "10"}, {"keepalives_count", "3"},
};
constexpr auto kStatementTimeout = std::chrono::seconds(15);
const std::string kStatementTimeoutOption = "-c statement_timeout=" + std::to_string(kStatementTimeout.count()) + "s";
// How long a reply may take beyond the session's statement timeout before
// the session is given up: a stopped (not crashed) server keeps its sockets
// open and its kernel answers keepalives, and its own timeout never fires.
constexpr auto kReplyGrace = std::chrono::seconds(3);

std::string trimmed(const char* message) {
  std::string m = message ? message : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// The URL's own "options" with the default statement timeout added when they
// set none ("" when the URL has no options: the default goes before it).
std::string optionsWithTimeout(const std::string& url) {
  char* message = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(url.c_str(), &message);
  PQfreemem(message);
  std::string out;
  for (auto* o = parsed; o && o->keyword; ++o) {
    if (std::string_view(o->keyword) != "options" || !o->val || !*o->val) continue;
    out = o->val;
    if (out.find("statement_timeout") == std::string::npos) out += " " + kStatementTimeoutOption;
  }
  PQconninfoFree(parsed);
  return out;
}

}  // namespace

bool succeeded(const PGresult* r) {
  const auto st = PQresultStatus(r);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

ConnParams connectionParams(const std::string& url) {
  // The encoding is ours, since the columns hold our well-formed UTF-8.
  ConnParams params = {{"application_name", "torvane-server"}};
  for (const auto& [k, v] : kDefaults) params.emplace_back(k, v);
  params.emplace_back("options", kStatementTimeoutOption);
  params.emplace_back("dbname", url);
  params.emplace_back("client_encoding", "UTF8");
  if (std::string own = optionsWithTimeout(url); !own.empty()) params.emplace_back("options", own);
  return params;
}

PGconn* connectWith(const ConnParams& params) {
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  return PQconnectdbParams(keys.data(), values.data(), 1);
}

Error pgFailure(PGconn* c, const PGresult* r, const std::string& what, const std::string& url) {
  const char* m = r ? PQresultErrorMessage(r) : nullptr;
  if (!m || !*m) m = PQerrorMessage(c);
  return Error("postgresql: " + what + ": " + scrubbedMessage(trimmed(m), url));
}

// Whether an idle session's server has gone. A server that ends a session
// sends an error (taken as a notice while idle) and then closes: reading
// until nothing more is there finds the close.
bool lost(PGconn* c) {
  if (PQstatus(c) != CONNECTION_OK) return true;
  pollfd p{PQsocket(c), POLLIN, 0};
  while (poll(&p, 1, 0) > 0)
    if (!PQconsumeInput(c)) break;
  return PQstatus(c) != CONNECTION_OK;
}

Error startSession(PgSession& s, const std::string& url) {
  PQsetnonblocking(s.pg, 1);
  s.replyWait = kStatementTimeout + kReplyGrace;
  auto t = await(s, PQsendQuery(s.pg, "SELECT setting FROM pg_settings WHERE name = 'statement_timeout'"),
                 "statement_timeout", url);
  if (t.err) return t.err;
  const long long ms = PQntuples(t.value.get()) > 0 ? std::strtoll(PQgetvalue(t.value.get(), 0, 0), nullptr, 10) : 0;
  s.replyWait = ms > 0 ? std::chrono::milliseconds(ms) + kReplyGrace : std::chrono::milliseconds(0);
  return {};
}

Result<Res> await(PgSession& s, int sent, const std::string& what, const std::string& url) {
  Result<Res> out;
  if (!sent) {
    out.err = pgFailure(s.pg, nullptr, what, url);
    s.broken = true;
    return out;
  }
  const bool bounded = s.replyWait.count() > 0;
  const auto deadline = Clock::now() + s.replyWait;
  // >0: ready; 0: the deadline passed; <0: poll failed.
  auto waitFor = [&](short events) {
    int ms = -1;
    if (bounded) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    pollfd p{PQsocket(s.pg), events, 0};
    int n;
    while ((n = poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    return n;
  };
  auto giveUp = [&](int polled) {
    s.broken = true;
    out.value.reset();
    if (polled == 0)
      out.err = Error("postgresql: " + what + ": no reply within " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s.replyWait).count()) + " s");
    else
      out.err = pgFailure(s.pg, nullptr, what, url);
    return std::move(out);
  };
  int flushed;
  while ((flushed = PQflush(s.pg)) == 1) {
    const int n = waitFor(POLLIN | POLLOUT);
    if (n <= 0 || !PQconsumeInput(s.pg)) return giveUp(n);
  }
  if (flushed < 0) return giveUp(-1);
  // Every result of the statement is read, the first failure kept.
  for (;;) {
    while (PQisBusy(s.pg)) {
      const int n = waitFor(POLLIN);
      if (n <= 0 || !PQconsumeInput(s.pg)) return giveUp(n);
    }
    PGresult* r = PQgetResult(s.pg);
    if (!r) break;
    if (!out.value || succeeded(out.value.get()))
      out.value.reset(r);
    else
      PQclear(r);
  }
  if (!out.value || !succeeded(out.value.get())) {
    out.err = pgFailure(s.pg, out.value.get(), what, url);
    out.value.reset();
  }
  return out;
}
