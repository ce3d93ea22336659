// SPDX-License-Identifier: Apache-2.0
// The storage interface: one Store for the API and the pages, two back-ends
// (SQLite for one machine, PostgreSQL for a fleet) behind it. Every back-end
// passes the same API suite.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "figures.hpp"

// Position in the newest-first order: a row strictly older than this.
struct ListCursor {
  int64_t ReceivedNs = 0;
  int64_t Id = 0;
};

struct ListQuery {
  std::string Host;                // exact match when not empty (or when ExactHost)
  bool ExactHost = false;          // match Host even when it is empty
  std::string Chip;                // exact match when not empty
  std::optional<int64_t> SinceNs;  // received at or after
  std::optional<int64_t> UntilNs;  // received at or before
  std::optional<ListCursor> After;
  int Limit = 100;
  bool IncludeUnlisted = false;  // the operator's view
};

struct ListedReport {
  int64_t Id = 0;
  ReportRow Row;
};

// The pages' browse query: exact filters, one sort, a page by offset.
struct BrowseFilter {
  std::string Host, Chip, Distribution;  // exact match when not empty
  std::optional<bool> HasGPU;            // GPU figures measured or not
  std::optional<bool> HasWarnings;
  std::optional<size_t> SortFigure;  // none: newest first; else that figure, best first
  bool LowerIsBetter = false;        // of the sort figure
  int Offset = 0;
  int Limit = 50;
};

// The headline figures of one report and what the browse page filters and
// sorts it by, for the pages' in-memory caches.
struct FigureRow {
  int64_t Id = 0;
  std::string Chip;
  std::string Host;
  std::array<std::optional<double>, kFigureCount> Figures{};
  std::string Slug, Distribution;
  int64_t ReceivedNs = 0;
  int64_t GeneratedNs = 0;
  bool HasWarnings = false;
};

// What the store knows of a slug.
enum class SlugState { Unknown, Stored, Deleted };
struct SlugInfo {
  SlugState State = SlugState::Unknown;
  bool Unlisted = false;
  // Hex SHA-256 of the report's delete token; empty for a report stored
  // before there were tokens, which only the operator can delete.
  std::string DeleteHash;
};

class Store {
 public:
  virtual ~Store() = default;
  // Stores the exact body, its row and the hash of its delete token in one
  // transaction; returns only after the commit. The value is false, and
  // nothing is stored, when the slug is taken or was ever deleted.
  virtual Result<bool> put(const ReportRow& row, std::string_view body, std::string_view deleteHash) = 0;
  // put's outcome handed to `done` rather than returned, still only after
  // the commit: SQLite calls it on its writer's thread, so that no caller's
  // thread waits out the commit; by default it is called here, after put.
  using PutDone = std::function<void(Result<bool>)>;
  virtual void putThen(ReportRow row, std::string body, std::string deleteHash, PutDone done) {
    done(put(row, body, deleteHash));
  }
  virtual Result<SlugInfo> slugInfo(const std::string& slug) = 0;
  // Removes the report, its body and its row, and keeps its slug as deleted
  // so that it is never given out again; the freed bytes are overwritten
  // where the back-end can (SQLite's secure_delete). False when no report
  // has that slug.
  virtual Result<bool> remove(const std::string& slug, int64_t nowNs) = 0;
  // Removes, the same way, at most `limit` of the reports received before
  // beforeNs, oldest first; the value is how many.
  virtual Result<int> removeReceivedBefore(int64_t beforeNs, int limit, int64_t nowNs) = 0;
  // The latest deletion's number, 0 before any: tells a cache that rows
  // went away.
  virtual Result<int64_t> latestDeletion() = 0;
  // The body byte for byte, or nothing when no report has that slug.
  virtual Result<std::optional<std::string>> body(const std::string& slug) = 0;
  // The bodies of those of `slugs` that exist and are listed, as (slug,
  // body), in one query rather than one round trip each.
  virtual Result<std::vector<std::pair<std::string, std::string>>> bodies(const std::vector<std::string>& slugs) = 0;
  // Newest first by (received time, id); unlisted reports only with
  // IncludeUnlisted.
  virtual Result<std::vector<ListedReport>> list(const ListQuery& query) = 0;
  // The pages' queries; none of them returns an unlisted report.
  // The largest report id, 0 when there is none: tells a cache it is stale.
  virtual Result<int64_t> latestId() = 0;
  // How many reports are stored (for the server's metrics).
  virtual Result<int64_t> reportCount() = 0;
  // Reports with an id above afterId, by id, at most limit of them.
  virtual Result<std::vector<FigureRow>> figuresAfter(int64_t afterId, int limit) = 0;
  // The browse page's query in SQL. The page answers it from memory
  // (ReportIndex), which the tests hold to this.
  virtual Result<std::vector<ListedReport>> browse(const BrowseFilter& filter) = 0;
  // The newest perHost reports of every host, each host's newest first.
  virtual Result<std::vector<ListedReport>> latestPerHost(int perHost) = 0;
  // Whether the database answers.
  virtual Error ping() = 0;
  // Whether each query waits on another process (a database server), so that
  // a thread per connection serves requests best; SQLite's reads are this
  // process's own work, and its writes call back.
  virtual bool waitsOnServer() const { return false; }
};

// What the store held at a moment: its newest report and its latest
// deletion. Any insert (listed or not) or deletion, on any server sharing
// the database, moves one of them; the pages' caches compare it with what
// they were built from.
struct StoreStamp {
  int64_t LatestId = 0;
  int64_t Deletions = 0;
  bool operator==(const StoreStamp&) const = default;
};
Result<StoreStamp> stampOf(Store& store);

// A moment as the store keeps its times (received_ns and the like):
// nanoseconds since the epoch.
int64_t epochNs(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

// Opens "postgresql://..." (or "postgres://...") with a pool of `connections`,
// anything else as an SQLite file; creates or upgrades the schema first.
Result<std::unique_ptr<Store>> openStore(const std::string& location, int connections);
// The location as it may be logged or shown: a URL's password (in the user
// part or as a "password" parameter) is left out.
std::string redactLocation(const std::string& location);

Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path, int connections);
Result<std::unique_ptr<Store>> openPostgresStore(const std::string& url, int connections);
