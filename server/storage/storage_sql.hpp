// SPDX-License-Identifier: Apache-2.0
// SQL text shared by the back-ends; only our own names go into it, values
// always travel as parameters of prepared statements. Also the stored row's
// columns: one table that names, binds and reads them for every back-end.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "figures.hpp"
#include "storage.hpp"

// A fixed column of the reports table and the ReportRow member it holds;
// the figures (kFigures) follow them. Id and body are not in it.
struct RowColumn {
  std::string_view Name;
  std::variant<std::string ReportRow::*, int64_t ReportRow::*, bool ReportRow::*> Member;
};

inline constexpr RowColumn kRowColumns[] = {
    {"slug", &ReportRow::Slug},
    {"received_ns", &ReportRow::ReceivedNs},
    {"client_addr", &ReportRow::ClientAddr},
    {"host", &ReportRow::Host},
    {"chip", &ReportRow::Chip},
    {"model", &ReportRow::Model},
    {"distribution", &ReportRow::Distribution},
    {"kernel", &ReportRow::Kernel},
    {"logical_cores", &ReportRow::LogicalCores},
    {"physical_cores", &ReportRow::PhysicalCores},
    {"memory_bytes", &ReportRow::MemoryBytes},
    {"version", &ReportRow::Version},
    {"generated_ns", &ReportRow::GeneratedNs},
    {"has_warnings", &ReportRow::HasWarnings},
    {"unlisted", &ReportRow::Unlisted},
};

// Number of columns in summaryColumns(): the fixed ones, the figures, then
// the figures' spreads.
inline constexpr int kSummaryColumnCount = static_cast<int>(std::size(kRowColumns) + 2 * kFigureCount);

// The row columns in the order of kRowColumns and kFigures, then each
// figure's spread column (spreadColumn) in kFigures order.
std::string summaryColumns();
// "single_core_fp_gflops_spread": the relative spread of a repeated run's
// figure, NULL for a report that was not repeated.
inline std::string spreadColumn(const Figure& f) { return std::string(f.Name) + "_spread"; }

// Binds a row's values in summaryColumns() order through a back-end's
// binder, which has text(string_view), integer(int64_t), boolean(bool) and
// real(optional<double>) (none: NULL).
template <class Binder>
void bindRow(const ReportRow& row, Binder& bind) {
  for (const auto& c : kRowColumns)
    std::visit(
        [&](auto member) {
          const auto& v = row.*member;
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>)
            bind.text(v);
          else if constexpr (std::is_same_v<T, bool>)
            bind.boolean(v);
          else
            bind.integer(v);
        },
        c.Member);
  for (const auto& f : row.Figures) bind.real(f);
  for (const auto& s : row.Spreads) bind.real(s);
}

// Reads the figures from result column `first` on through a back-end's
// reader (see readRow).
template <class Reader>
void readFigures(const Reader& read, int first, FigureValues& figures) {
  for (auto& f : figures) f = read.real(first++);
}

// Reads a row whose summaryColumns() start at result column `first` through
// a back-end's reader, which has text(col), integer(col), boolean(col) and
// real(col) (none for NULL).
template <class Reader>
void readRow(const Reader& read, int first, ReportRow& row) {
  for (const auto& c : kRowColumns)
    std::visit(
        [&](auto member) {
          auto& v = row.*member;
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>)
            v = read.text(first++);
          else if constexpr (std::is_same_v<T, bool>)
            v = read.boolean(first++);
          else
            v = read.integer(first++);
        },
        c.Member);
  readFigures(read, first, row.Figures);
  readFigures(read, first + static_cast<int>(kFigureCount), row.Spreads);
}

// One row of figuresAfterSql() through a back-end's reader (see readRow).
template <class Reader>
void readFigureRow(const Reader& read, FigureRow& row) {
  int at = 0;
  row.Id = read.integer(at++);
  row.Chip = read.text(at++);
  row.Host = read.text(at++);
  readFigures(read, at, row.Figures);
  at += static_cast<int>(kFigureCount);
  row.Slug = read.text(at++);
  row.Distribution = read.text(at++);
  row.ReceivedNs = read.integer(at++);
  row.GeneratedNs = read.integer(at++);
  row.HasWarnings = read.boolean(at++);
}

// The list query for one combination of filters; param(n) spells the n-th
// placeholder. Parameters in order: [host], [chip], since, until, cursor
// received_ns, cursor id, whether unlisted reports count (boolean), limit.
std::string listSql(bool byHost, bool byChip, const std::function<std::string(int)>& param);

// A message about the database at url that shows no password: the URL
// itself redacted, and a message that quotes the password anyway replaced
// as a whole.
std::string scrubbedMessage(std::string message, const std::string& url);

// "(p1, p2, ...)": n placeholders for an IN list.
std::string placeholderList(size_t n, const std::function<std::string(int)>& param);

// A back-end's store once its init(location, connections) has succeeded.
template <class Backend>
Result<std::unique_ptr<Store>> openBackend(const std::string& location, int connections) {
  Result<std::unique_ptr<Store>> r;
  auto s = std::make_unique<Backend>();
  if ((r.err = s->init(location, connections))) return r;
  r.value = std::move(s);
  return r;
}
