// SPDX-License-Identifier: Apache-2.0
#include "history_api.hpp"

#include <nlohmann/json.hpp>

#include "json.hpp"

namespace {

using json = nlohmann::ordered_json;

// Raw nanoseconds become a typed time first, since timestampText() takes a time point rather than
// a number.
std::string timeOf(int64_t ns) {
  return timestampText(std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(ns)));
}

}  // namespace

std::string historyJson(const std::string& host, const HostHistory& history, size_t limit,
                        const std::string& publicURL) {
  json runs = json::array();
  // Runs are held oldest first, so the newest are at the end: 150 runs with a limit of 100 start
  // at index 50. The comparison comes first because 30 - 100 would wrap round in size_t.
  const size_t from = history.Runs.size() > limit ? history.Runs.size() - limit : 0;
  for (size_t k = from; k < history.Runs.size(); ++k) {
    const ReportRow& row = history.Runs[k].Row;
    json figures = json::object();
    for (size_t i = 0; i < kFigureCount; ++i)
      figures[std::string(kFigures[i].Name)] = row.Figures[i] ? json(*row.Figures[i]) : json(nullptr);
    json marks = json::array();
    // Verdicts runs parallel to Runs: entry k judges run k, so both must be at least as long as
    // the index reaches.
    for (const auto& m : history.Verdicts[k].Marks) {
      json changes = json::array();
      for (const auto& c : m.PlatformChanges) changes.push_back({{"field", c.Field}, {"from", c.From}, {"to", c.To}});
      // A baseline of 0 or less means there was none, and a change measured against it would mean
      // nothing.
      const bool based = m.Baseline > 0;
      // The mark holds an index into kFigures, turned into the name that also keys the figures
      // above.
      marks.push_back({{"figure", std::string(kFigures[m.Figure].Name)},
                       {"kind", markKindName(m.Kind)},
                       {"confirmed", m.Confirmed},
                       {"change", based ? json(m.Change) : json(nullptr)},
                       {"baseline", based ? json(m.Baseline) : json(nullptr)},
                       {"platform_changes", std::move(changes)}});
    }
    runs.push_back({{"slug", row.Slug},
                    {"url", publicURL + "/r/" + row.Slug},
                    {"generated_at", timeOf(row.GeneratedNs)},
                    {"received_at", timeOf(row.ReceivedNs)},
                    {"figures", std::move(figures)},
                    {"marks", std::move(marks)}});
  }
  const json out = {{"host", host}, {"runs", std::move(runs)}};
  // As in the API's other replies, bytes that are not UTF-8 are replaced rather than making dump()
  // throw.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}
