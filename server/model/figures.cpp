// SPDX-License-Identifier: Apache-2.0
#include "figures.hpp"

#include <algorithm>
#include <limits>

ReportRow summarize(const Report& r) {
  ReportRow row;
  row.Host = r.Platform.Hostname;
  row.Chip = r.Platform.Chip;
  row.Model = r.Platform.Model;
  row.Distribution = r.Platform.Distribution;
  row.Kernel = r.Platform.Kernel;
  row.LogicalCores = r.Platform.LogicalCores;
  row.PhysicalCores = r.Platform.PhysicalCores;
  // Compared while still unsigned: a size above the largest int64 becomes that maximum, where a
  // direct cast would make it negative.
  constexpr auto maxI = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  row.MemoryBytes = static_cast<int64_t>(std::min(r.Platform.MemoryBytes, maxI));
  row.Version = r.Version;
  row.GeneratedNs = r.GeneratedAt.time_since_epoch().count();
  row.HasWarnings = !r.Warnings.empty();
  for (size_t i = 0; i < kFigureCount; ++i) {
    const double v = kFigures[i].Get(r);
    // A zero means not measured and leaves the figure empty, and a spread is kept only beside a
    // figure that has a value.
    if (v != 0) row.Figures[i] = v;
    if (const FigureSpread* s = repeatedFigure(r, i); s && row.Figures[i]) row.Spreads[i] = s->SpreadPercent;
  }
  return row;
}
