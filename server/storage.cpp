/*
 * Chooses the back-end by the location's prefix and builds SQL text whose placeholders come from
 * the caller.
 */
#include "storage.hpp"

#include "storage_sql.hpp"

Result<std::unique_ptr<Store>> openStore(const std::string& location, int connections) {
  if (location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0)
    return openPostgresStore(location, connections);
  return openSqliteStore(location, connections);
}

std::string summaryColumns() {
  std::string cols =
      "slug, received_ns, client_addr, host, chip, model, distribution, kernel, logical_cores, physical_cores, "
      "memory_bytes, version, generated_ns, has_warnings";
  for (const auto& f : kFigures) {
    cols += ", ";
    cols += f.name;
  }
  return cols;
}

std::string listSql(bool byHost, bool byChip, const std::function<std::string(int)>& param) {
  int n = 0;
  std::string sql = "SELECT id, " + summaryColumns() + " FROM reports WHERE ";
  if (byHost) sql += "host = " + param(++n) + " AND ";
  if (byChip) sql += "chip = " + param(++n) + " AND ";
  // n is now the number of filters used, so the numbering has no gap: with byHost alone the host
  // is 1, the bounds 2 and 3, the cursor 4 and 5, the limit 6. Bounds and cursor are in the text
  // even when a query sets none.
  sql += "received_ns >= " + param(n + 1) + " AND received_ns <= " + param(n + 2);
  sql += " AND (received_ns, id) < (" + param(n + 3) + ", " + param(n + 4) + ")";
  sql += " ORDER BY received_ns DESC, id DESC LIMIT " + param(n + 5);
  return sql;
}
