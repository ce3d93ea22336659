// The storage interface: one Store for the API and the pages, two back-ends
// (SQLite for one machine, PostgreSQL for a fleet) behind it. Every back-end
// passes the same API suite.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "figures.hpp"

// Position in the newest-first order: a row strictly older than this.
struct ListCursor {
  int64_t ReceivedNs = 0;
  int64_t Id = 0;
};

struct ListQuery {
  std::string Host;                // exact match when not empty
  std::string Chip;                // exact match when not empty
  std::optional<int64_t> SinceNs;  // received at or after
  std::optional<int64_t> UntilNs;  // received at or before
  std::optional<ListCursor> After;
  int Limit = 100;
};

struct ListedReport {
  int64_t Id = 0;
  ReportRow Row;
};

class Store {
 public:
  virtual ~Store() = default;
  // Stores the exact body and its row in one transaction; returns only after
  // the commit. The value is false, and nothing is stored, when the slug is
  // already taken.
  virtual Result<bool> put(const ReportRow& row, std::string_view body) = 0;
  // The body byte for byte, or nothing when no report has that slug.
  virtual Result<std::optional<std::string>> body(const std::string& slug) = 0;
  // Newest first by (received time, id).
  virtual Result<std::vector<ListedReport>> list(const ListQuery& query) = 0;
  // Whether the database answers.
  virtual Error ping() = 0;
};

// Opens "postgresql://..." (or "postgres://...") with a pool of `connections`,
// anything else as an SQLite file; creates or upgrades the schema first.
Result<std::unique_ptr<Store>> openStore(const std::string& location, int connections);

Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path, int connections);
Result<std::unique_ptr<Store>> openPostgresStore(const std::string& url, int connections);
