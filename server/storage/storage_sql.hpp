// SQL text shared by the back-ends; only our own names go into it, values
// always travel as parameters of prepared statements.
#pragma once

#include <functional>
#include <string>

// The row columns in ReportRow order, without id and body.
std::string summaryColumns();

// The list query for one combination of filters; param(n) spells the n-th
// placeholder. Parameters in order: [host], [chip], since, until, cursor
// received_ns, cursor id, limit.
std::string listSql(bool byHost, bool byChip, const std::function<std::string(int)>& param);

// Number of columns in summaryColumns().
inline constexpr int kFixedSummaryColumns = 14;

// "(p1, p2, ...)": n placeholders for an IN list.
std::string placeholderList(size_t n, const std::function<std::string(int)>& param);
