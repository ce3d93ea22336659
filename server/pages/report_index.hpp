// SPDX-License-Identifier: Apache-2.0
// The listed reports in memory, read from the store once and kept up to
// date for two pages: for the browse page, every report's filter and sort
// fields, so that a page's filter, sort and offset are a walk along an order
// kept sorted rather than a query that sorts on disk, and the graphics
// devices and warning texts of the reports shown, so that a page does not
// decode the bodies it lists; for the report page, every stored value of each
// figure, sorted, overall and per chip, so that a report's percentiles and
// ranks are binary searches.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pages.hpp"
#include "ranking.hpp"
#include "storage.hpp"

// A stored body's graphics devices (joined as the page shows them) and
// warning texts: for a body the full decoder reads, what it gives; false
// when neither can read it.
bool gpusAndWarnings(std::string_view body, std::string& gpu, std::vector<std::string>& warnings);

class ReportIndex {
 public:
  explicit ReportIndex(Store& store) : store_(store) {}
  // Takes in what the store holds as `stamp` (taken before the call)
  // describes it: the reports added since (by id) when its newest id moved;
  // everything again after a deletion and now and then. With several servers
  // on one database ids can commit out of order, so the reports of the last
  // few seconds are looked up again as well (kSettle).
  Error refresh(const StoreStamp& stamp);
  // The reports that pass the filter, in the order Store::browse gives, from
  // Offset on, at most Limit. The filter's sort is the figure's own
  // direction (kFigures), whatever its LowerIsBetter says.
  std::vector<BrowseRow> select(const BrowseFilter& filter) const;
  // Where each of a report's figures stands among the listed reports',
  // overall and among those of its chip.
  FigureRanks ranksOf(const FigureValues& values, const std::string& chip) const;
  // The listed reports it holds.
  size_t size() const;

 private:
  struct Entry {
    int64_t Id = 0;
    int64_t ReceivedNs = 0;
    int64_t GeneratedNs = 0;
    uint32_t Host = 0, Chip = 0, Distribution = 0;  // in Names
    uint32_t Described = 0;                         // in Descriptions
    bool HasWarnings = false;
    bool HasGPU = false;
    std::string Slug;
    std::array<double, kFigureCount> Figures{};  // NaN: not measured
  };
  // A report's graphics devices and warning texts, which live only in its
  // body: read once, when it is taken in (a stored report never changes),
  // and kept once for all the reports that share them.
  struct Described {
    std::string GPU;
    std::vector<std::string> Warnings;
  };
  struct Table {
    std::vector<Entry> Entries;
    std::vector<std::string> Names;  // host, chip and distribution texts, each once
    std::unordered_map<std::string, uint32_t> NameIds;
    std::vector<Described> Descriptions;
    std::unordered_map<std::string, uint32_t> DescriptionIds;  // by GPU and warnings, joined
    std::vector<uint32_t> Newest;                              // positions in Entries, newest first
    // Per figure, the positions of the reports that measured it, best first
    // (ties newest first).
    std::array<std::vector<uint32_t>, kFigureCount> ByFigure;
    // Per figure, every measured value in ascending order, overall and by
    // chip (its id in Names): what the ranks count.
    using Columns = std::array<std::vector<double>, kFigureCount>;
    Columns Sorted;
    std::unordered_map<uint32_t, Columns> SortedByChip;
    int64_t LastId = 0;
    // Adds rows (not yet held), each with its description, and merges them
    // into the orders.
    void add(const std::vector<FigureRow>& rows, std::vector<Described>& described);
  };
  // The rows after afterId, up to upTo or beyond, all in chunks.
  Result<std::vector<FigureRow>> rowsAfter(int64_t afterId, int64_t upTo);
  // The rows' descriptions, read from their bodies; on a reload, those of
  // the reports the table holds are taken from it instead.
  Result<std::vector<Described>> describe(const std::vector<FigureRow>& rows, bool reload);

  Store& store_;
  std::mutex refreshMu_;  // one refresh at a time
  mutable std::shared_mutex mu_;
  Table table_;
  // The refresh's own state, written under both locks.
  bool loaded_ = false;
  int64_t deletions_ = 0;
  int64_t seenLatest_ = 0;  // the stamp's newest id last taken in
  std::chrono::steady_clock::time_point loadedAt_{}, recheckedAt_{};
  // Ids above recheckFrom_ are looked up again until they settle; recent_
  // holds those of them already in the table, seen_ when each newest id was
  // first seen.
  int64_t recheckFrom_ = 0;
  std::unordered_set<int64_t> recent_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, int64_t>> seen_;
};
