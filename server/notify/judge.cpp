// SPDX-License-Identifier: Apache-2.0
#include "judge.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "run_facts.hpp"
#include "validate.hpp"

namespace {

using Key = std::tuple<size_t, size_t, MarkKind>;  // run, figure, kind

// The run's index is part of the key, so two sets can be compared only when their run lists begin
// with the same runs.
std::set<Key> confirmedKeys(const std::vector<RunVerdict>& verdicts) {
  std::set<Key> out;
  for (size_t k = 0; k < verdicts.size(); ++k)
    for (const auto& m : verdicts[k].Marks)
      if (m.Confirmed) out.emplace(k, m.Figure, m.Kind);
  return out;
}

// Decoded facts kept at most this many; past it the cache starts afresh.
constexpr size_t kMaxCachedFacts = 20000;

}  // namespace

// Replays the new runs one at a time. With 5 runs and firstNew 3, the detector first judges runs 0
// to 2 as the baseline, then 0 to 3, then 0 to 4, and each step lists the confirmed marks that the
// step before lacked. A mark's Run may therefore be older than firstNew, when a later run is what
// confirmed it.
std::vector<NewMark> newConfirmedMarks(const std::vector<RunFacts>& runs, size_t firstNew,
                                       const RegressionSettings& settings, const FigureValues& prior) {
  std::vector<NewMark> out;
  // Keeps the prefix copy within runs; a firstNew past the end gives no marks.
  firstNew = std::min(firstNew, runs.size());
  std::vector<RunFacts> prefix(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(firstNew));
  std::set<Key> before = confirmedKeys(detectRegressions(prefix, settings, std::vector<FigureValues>(runs.size(), prior)));
  for (size_t n = firstNew; n < runs.size(); ++n) {
    prefix.push_back(runs[n]);
    const auto verdicts = detectRegressions(prefix, settings, std::vector<FigureValues>(runs.size(), prior));
    for (size_t k = 0; k < verdicts.size(); ++k)
      for (const auto& m : verdicts[k].Marks)
        if (m.Confirmed && !before.count({k, m.Figure, m.Kind})) out.push_back({k, m});
    // Without this, a mark found at this step would be listed again at the next ones.
    before = confirmedKeys(verdicts);
  }
  return out;
}

Result<HostRuns> HostReader::read(const std::string& host, int depth) {
  Result<HostRuns> r;
  ListQuery q;
  q.Host = host;
  q.ExactHost = true;
  q.Limit = depth;
  auto rows = store_.list(q);
  if (rows.err) {
    r.err = rows.err;
    return r;
  }
  // The store lists the newest first, while the detector and HostRuns want the oldest first.
  std::reverse(rows.value.begin(), rows.value.end());
  std::vector<std::string> missing;
  for (const auto& row : rows.value)
    if (!facts_.count(row.Row.Slug)) missing.push_back(row.Row.Slug);
  if (!missing.empty()) {
    auto bodies = store_.bodies(missing);
    if (bodies.err) {
      r.err = bodies.err;
      return r;
    }
    if (facts_.size() + bodies.value.size() > kMaxCachedFacts) facts_.clear();
    for (const auto& [slug, body] : bodies.value) {
      auto report = readStoredReport(body);
      // A body that cannot be decoded is not cached, so it is fetched again at the next read.
      if (!report.err) facts_[slug] = runFactsOf(report.value);
    }
  }
  for (const auto& row : rows.value) {
    auto it = facts_.find(row.Row.Slug);
    // One entry per row in the same order, so Facts[i] belongs to Runs[i]; a row without cached
    // facts gets those its own columns give.
    r.value.Facts.push_back(it != facts_.end() ? it->second : runFactsOfRow(row.Row));
  }
  r.value.Runs = std::move(rows.value);
  return r;
}
