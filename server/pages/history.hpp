// SPDX-License-Identifier: Apache-2.0
// Hosts' histories with their regression marks: one place that reads a
// host's runs, the facts of each run and the noise of machines alike, and
// runs the detector over them, so that the host page, the fleet panel and
// the history API show the same marks. Marks are computed when read, from
// the stored rows and bodies; nothing about them is stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "regression.hpp"
#include "storage.hpp"

// How many of a host's newest runs the host page and the history API read
// and judge.
inline constexpr int kHistoryRuns = 500;
// The fleet panel judges fewer per host, for its newest runs only: a run's
// marks depend on the runs of its level (at most Window before it) and the
// one after it, so the newest runs get the same marks from these as from
// the whole history.
inline constexpr int kFleetHistoryRuns = 60;
// A host is on the fleet panel while a confirmed regression is on one of
// its newest this many runs.
inline constexpr size_t kFleetRecentRuns = 3;

// Each run's facts, by slug: a stored report never changes, so each body is
// decoded once. The least recently used go first past maxEntries.
class FactsCache {
 public:
  FactsCache(Store& store, size_t maxEntries) : store_(store), max_(maxEntries) {}
  // The facts of each row, in order: from its body when it can be read,
  // else from the row alone (no disturbance known). An error only when the
  // store fails.
  Result<std::vector<RunFacts>> factsOf(const std::vector<ListedReport>& rows);

 private:
  Store& store_;
  size_t max_;
  std::mutex mu_;
  std::list<std::string> uses_;  // most recent first
  std::unordered_map<std::string, std::pair<RunFacts, std::list<std::string>::iterator>> entries_;
};

// One host's runs, oldest first, with what the detector says of each.
struct HostHistory {
  std::vector<ListedReport> Runs;
  std::vector<RunFacts> Facts;
  std::vector<RunVerdict> Verdicts;
};

// A confirmed regression on one of a host's newest runs.
struct FleetMark {
  std::string Slug;
  int64_t TimeNs = 0;
  FigureMark Mark;
};
struct FleetEntry {
  std::string Host;
  std::string Slug;  // the newest run
  int64_t TimeNs = 0;
  std::vector<FleetMark> Marks;
  // The largest drop, as a fraction.
  double Worst() const;
};
// Worst first: by the largest drop, then by host.
void sortFleet(std::vector<FleetEntry>& fleet);
// The host's entry when a confirmed regression is on one of its newest
// kFleetRecentRuns runs.
std::optional<FleetEntry> fleetEntryOf(const std::string& host, const HostHistory& history);

// A mark and the run it is on.
struct NewMark {
  ReportRow Run;
  FigureMark Mark;
};

class Histories {
 public:
  Histories(Store& store, const RegressionSettings& settings);
  const RegressionSettings& settings() const { return settings_; }
  // The newest `depth` runs of a host with their verdicts; no runs for a
  // host that has none.
  Result<HostHistory> host(const std::string& host, int depth);
  // The confirmed marks that the host's runs received at or after sinceNs
  // brought: a mark is theirs when the runs up to one of them confirm it and
  // the runs before that one do not. Judged on the host page's runs, facts
  // and noise, so these are marks the page shows; oldest run first.
  Result<std::vector<NewMark>> newConfirmedMarks(const std::string& host, int64_t sinceNs);
  // Hosts with a confirmed regression in their newest runs, worst first.
  // Brought up to date on read: a new report recomputes its host's entry;
  // the whole panel and the noise of each chip are recomputed at start,
  // after a large batch and now and then.
  Result<std::vector<FleetEntry>> fleet(const StoreStamp& now);

 private:
  HostHistory judge(std::vector<ListedReport> newestFirst, std::vector<RunFacts> facts);
  Error rebuild(int64_t latest);
  Error update(int64_t latest);

  Store& store_;
  const RegressionSettings settings_;
  FactsCache facts_;
  std::mutex priorMu_;
  std::map<std::string, PriorTimeline> priors_;  // by chip
  // The end of the newest period the priors know.
  int64_t periodEnd_ = 0;

  std::mutex fleetMu_;
  int64_t lastId_ = -1;
  int64_t deletions_ = 0;  // the store's latestDeletion() when last judged
  std::chrono::steady_clock::time_point builtAt_{};
  std::map<std::string, FleetEntry> regressed_;  // by host
  std::vector<FleetEntry> fleet_;                // regressed_, worst first
};
