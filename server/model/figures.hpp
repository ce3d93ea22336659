// SPDX-License-Identifier: Apache-2.0
// A stored report's row: its headline figures (declared once, in
// figure_table.hpp) and the platform fields that lists and pages show.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "figure_table.hpp"
#include "noise.hpp"
#include "records.hpp"

using FigureValues = std::array<std::optional<double>, kFigureCount>;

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
  // Reachable at its URL only: in no list, rank, history or fleet panel.
  bool Unlisted = false;
  FigureValues Figures{};
  // Each figure's relative spread in percent (FigureSpread::SpreadPercent),
  // when the report was repeated; stored as NULL otherwise.
  FigureValues Spreads{};
};

// The row of a decoded report (slug, time and address are the caller's).
ReportRow summarize(const Report& report);
