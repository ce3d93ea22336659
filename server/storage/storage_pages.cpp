// SPDX-License-Identifier: Apache-2.0
#include "storage_pages.hpp"

#include "storage_sql.hpp"

namespace {

// Builds the SQL text of the pages' queries, which a back-end then runs with its own bound values.
// The param callback spells the n-th placeholder, so numbering here must match the back-end's
// binding order. Results are read by position, so column order must match readRow and
// readFigureRow.
std::string figureName(size_t i) { return std::string(kFigures[i].Name); }

}  // namespace

std::string browseSql(const BrowseFilter& f, const std::function<std::string(int)>& param) {
  int n = 0;
  std::string sql = "SELECT id, " + summaryColumns() + " FROM reports WHERE NOT unlisted";
  if (!f.Host.empty()) sql += " AND host = " + param(++n);
  if (!f.Chip.empty()) sql += " AND chip = " + param(++n);
  if (!f.Distribution.empty()) sql += " AND distribution = " + param(++n);
  if (f.HasGPU) {
    // Any figure of the GPU section measured.
    std::string any;
    for (const auto& fig : kFigures)
      if (fig.Section == "GPU") any += (any.empty() ? "(" : " OR ") + std::string(fig.Name) + " IS NOT NULL";
    any += ")";
    // IS NOT NULL never yields NULL itself, so NOT keeps exactly the reports without any GPU
    // figure.
    sql += *f.HasGPU ? " AND " + any : " AND NOT " + any;
  }
  if (f.HasWarnings) sql += *f.HasWarnings ? " AND has_warnings" : " AND NOT has_warnings";
  // A sort by a figure lists the reports that measured it, in the order of
  // that figure's index (ties newest first); see the browse indexes.
  if (f.SortFigure && *f.SortFigure < kFigureCount)
    sql += " AND " + figureName(*f.SortFigure) + " IS NOT NULL ORDER BY " + figureName(*f.SortFigure) +
           (f.LowerIsBetter ? " ASC" : " DESC") + ", received_ns DESC, id DESC";
  else
    sql += " ORDER BY received_ns DESC, id DESC";
  // Unset filters take no number: with only Host and Distribution set, PostgreSQL gets $1 and $2
  // for them, $3 for the limit and $4 for the offset.
  sql += " LIMIT " + param(n + 1) + " OFFSET " + param(n + 2);
  return sql;
}

std::string latestPerHostSql(const std::function<std::string(int)>& param) {
  // Ranked in a subquery because WHERE cannot use a window function of its own level; unlisted
  // rows are dropped before ranking, so they take none of a host's places.
  return "SELECT id, " + summaryColumns() + " FROM (SELECT id, " + summaryColumns() +
         ", ROW_NUMBER() OVER (PARTITION BY host ORDER BY " +
         "received_ns DESC, id DESC) AS newest FROM reports WHERE NOT unlisted) AS ranked WHERE newest <= " + param(1) +
         " ORDER BY host, received_ns DESC, id DESC";
}

std::string figuresAfterSql(const std::function<std::string(int)>& param) {
  std::string sql = "SELECT id, chip, host";
  for (size_t i = 0; i < kFigureCount; ++i) sql += ", " + figureName(i);
  sql += ", slug, distribution, received_ns, generated_ns, has_warnings";
  // Ascending ids let a caller continue from the last id it received.
  return sql + " FROM reports WHERE id > " + param(1) + " AND NOT unlisted ORDER BY id LIMIT " + param(2);
}
