// SPDX-License-Identifier: Apache-2.0
#include "storage.hpp"

#include <algorithm>

#include "storage_sql.hpp"

namespace {

bool isPostgresUrl(const std::string& location) {
  return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

}  // namespace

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
  if (query == std::string::npos || query > fragment) return out + location.substr(authorityEnd);
  out += location.substr(authorityEnd, query - authorityEnd);
  std::string kept;
  for (size_t p = query + 1; p <= fragment;) {
    const size_t end = std::min(location.find('&', p), fragment);
    const std::string param = location.substr(p, end - p);
    if (!param.empty() && param.substr(0, param.find('=')) != "password") kept += (kept.empty() ? "?" : "&") + param;
    p = end + 1;
  }
  return out + kept + location.substr(fragment);
}

std::string summaryColumns() {
  std::string cols;
  for (const auto& c : kRowColumns) cols.append(cols.empty() ? "" : ", ").append(c.Name);
  for (const auto& f : kFigures) cols.append(", ").append(f.Name);
  for (const auto& f : kFigures) cols.append(", ").append(spreadColumn(f));
  return cols;
}

std::string listSql(bool byHost, bool byChip, const std::function<std::string(int)>& param) {
  int n = 0;
  std::string sql = "SELECT id, " + summaryColumns() + " FROM reports WHERE ";
  if (byHost) sql += "host = " + param(++n) + " AND ";
  if (byChip) sql += "chip = " + param(++n) + " AND ";
  sql += "received_ns >= " + param(n + 1) + " AND received_ns <= " + param(n + 2);
  sql += " AND (received_ns, id) < (" + param(n + 3) + ", " + param(n + 4) + ")";
  sql += " ORDER BY received_ns DESC, id DESC LIMIT " + param(n + 5);
  return sql;
}

std::string placeholderList(size_t n, const std::function<std::string(int)>& param) {
  std::string out = "(";
  for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + param(static_cast<int>(i) + 1);
  return out + ")";
}
