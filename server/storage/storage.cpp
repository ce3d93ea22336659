// SPDX-License-Identifier: Apache-2.0
#include "storage.hpp"

#include <algorithm>
#include <charconv>

#include "storage_sql.hpp"

namespace {

bool isPostgresUrl(const std::string& location) {
  return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

// Turns "p%40ss" into "p@ss"; a "%" without two hex digits after it stays as written.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      // Both digits must be consumed: "%4g" parses as 4 but stops one character early, so it is
      // kept unchanged.
      if (ec == std::errc() && p == s.data() + i + 3) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The password as written in the URL (user part or "password" parameter),
// and decoded; libpq quotes parts of a URL it cannot parse in its messages.
std::vector<std::string> secretsOf(const std::string& url) {
  std::vector<std::string> out;
  const size_t start = url.find("://");
  if (start == std::string::npos) return out;
  const size_t authorityEnd = std::min(url.find_first_of("/?#", start + 3), url.size());
  const size_t at = url.rfind('@', authorityEnd - 1);
  if (at != std::string::npos && at > start + 2) {
    const size_t colon = url.find(':', start + 3);
    // A colon after the "@" belongs to the port, and then there is no password here.
    if (colon < at) out.push_back(url.substr(colon + 1, at - colon - 1));
  }
  for (size_t p = url.find('?'); p != std::string::npos; p = url.find('&', p + 1)) {
    const std::string_view rest = std::string_view(url).substr(p + 1);
    // Without a following "&" or "#" the length comes out huge, and substr cuts it at the end of
    // the URL.
    if (rest.rfind("password=", 0) == 0) out.emplace_back(rest.substr(9, rest.find_first_of("&#") - 9));
  }
  // The count is taken first, so the decoded copies appended here are not decoded again.
  const size_t raw = out.size();
  for (size_t i = 0; i < raw; ++i) out.push_back(percentDecoded(out[i]));
  // An empty string is found in every message and would make scrubbedMessage() replace them all.
  std::erase_if(out, [](const std::string& s) { return s.empty(); });
  return out;
}

}  // namespace

std::string scrubbedMessage(std::string message, const std::string& url) {
  for (size_t at; (at = message.find(url)) != std::string::npos;) message.replace(at, url.size(), redactLocation(url));
  // Catches a password quoted apart from the whole URL. A short one may also match an ordinary
  // word, and the message is then given up as well.
  for (const auto& secret : secretsOf(url))
    if (message.find(secret) != std::string::npos) return "the database URL is not valid";
  return message;
}

// Whatever lacks a PostgreSQL scheme is taken as a SQLite path.
Result<std::unique_ptr<Store>> openStore(const std::string& location, int connections) {
  if (isPostgresUrl(location)) return openPostgresStore(location, connections);
  return openSqliteStore(location, connections);
}

std::string redactLocation(const std::string& location) {
  if (!isPostgresUrl(location)) return location;
  const size_t start = location.find("://") + 3;
  const size_t authorityEnd = std::min(location.find_first_of("/?#", start), location.size());
  std::string out = location.substr(0, start);
  const size_t at = location.rfind('@', authorityEnd - 1);
  if (at != std::string::npos && at >= start) {
    const std::string user = location.substr(start, at - start);
    out += user.substr(0, user.find(':')) + location.substr(at, authorityEnd - at);
  } else {
    out += location.substr(start, authorityEnd - start);
  }
  const size_t query = location.find('?', authorityEnd);
  const size_t fragment = std::min(location.find('#', authorityEnd), location.size());
  // A "?" after the "#" is part of the fragment, so there are no parameters to filter.
  if (query == std::string::npos || query > fragment) return out + location.substr(authorityEnd);
  out += location.substr(authorityEnd, query - authorityEnd);
  std::string kept;
  // The last parameter ends at fragment, which puts p one past it and ends the loop. Empty
  // parameters are dropped, and the first one kept gets the "?".
  for (size_t p = query + 1; p <= fragment;) {
    const size_t end = std::min(location.find('&', p), fragment);
    const std::string param = location.substr(p, end - p);
    if (!param.empty() && param.substr(0, param.find('=')) != "password") kept += (kept.empty() ? "?" : "&") + param;
    p = end + 1;
  }
  return out + kept + location.substr(fragment);
}

int64_t epochNs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Two separate reads, so a write between them may show in only the second.
Result<StoreStamp> stampOf(Store& store) {
  Result<StoreStamp> r;
  auto latest = store.latestId();
  if ((r.err = latest.err)) return r;
  auto deletions = store.latestDeletion();
  if ((r.err = deletions.err)) return r;
  r.value = {latest.value, deletions.value};
  return r;
}

// The order is a contract with the row readers: row columns, then all figures, then all their
// spreads. readAll() expects them right after the id.
std::string summaryColumns() {
  std::string cols;
  for (const auto& c : kRowColumns) cols.append(cols.empty() ? "" : ", ").append(c.Name);
  for (const auto& f : kFigures) cols.append(", ").append(f.Name);
  for (const auto& f : kFigures) cols.append(", ").append(spreadColumn(f));
  return cols;
}

// Values are bound in the order of the numbers. With byHost alone: host 1, time range 2 and 3,
// cursor 4 and 5, unlisted 6, limit 7.
std::string listSql(bool byHost, bool byChip, const std::function<std::string(int)>& param) {
  int n = 0;
  std::string sql = "SELECT id, " + summaryColumns() + " FROM reports WHERE ";
  if (byHost) sql += "host = " + param(++n) + " AND ";
  if (byChip) sql += "chip = " + param(++n) + " AND ";
  sql += "received_ns >= " + param(n + 1) + " AND received_ns <= " + param(n + 2);
  // The pair compares by time, then by id: a cursor of (100, 7) lets (100, 6) and (99, 50) through
  // but not (100, 7) itself.
  sql += " AND (received_ns, id) < (" + param(n + 3) + ", " + param(n + 4) + ")";
  // false <= false, true <= true: an unlisted row only when they count.
  sql += " AND unlisted <= " + param(n + 5);
  // Sorted by the same pair as the cursor, so the last row of a page can serve as the cursor of
  // the next without gaps or repeats.
  sql += " ORDER BY received_ns DESC, id DESC LIMIT " + param(n + 6);
  return sql;
}

// Numbering starts at 1, so the list suits a statement where these values come first; n = 0 gives
// "()".
std::string placeholderList(size_t n, const std::function<std::string(int)>& param) {
  std::string out = "(";
  for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + param(static_cast<int>(i) + 1);
  return out + ")";
}
