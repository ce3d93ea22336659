// The headline figures of a report: the columns stored beside each report's
// JSON, listed by the API and ranked by the pages. One table, so that a figure
// is named in one place for the schema, the list replies and the CSV.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records.hpp"

struct Figure {
  // Column name, list-reply key and CSV header at once.
  std::string_view name;
  // The value in the report; 0 means "not measured" and is stored as NULL.
  double (*get)(const Report&);
};

inline constexpr size_t kFigureCount = 18;
extern const std::array<Figure, kFigureCount> kFigures;

// What pages and queries need of one report, beside its JSON text.
struct ReportRow {
  std::string Slug;
  int64_t ReceivedNs = 0;  // server clock, ns since the epoch
  std::string ClientAddr;  // never shown publicly
  std::string Host;
  std::string Chip;
  std::string Model;
  std::string Distribution;
  std::string Kernel;
  int64_t LogicalCores = 0;
  int64_t PhysicalCores = 0;
  int64_t MemoryBytes = 0;  // saturates at the largest int64
  std::string Version;
  int64_t GeneratedNs = 0;  // the report's own "generated_at"
  bool HasWarnings = false;
  std::array<std::optional<double>, kFigureCount> Figures{};
};

// The row of a decoded report (slug, time and address are the caller's).
ReportRow summarize(const Report& report);
