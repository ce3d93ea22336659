// SPDX-License-Identifier: Apache-2.0
#include "report_index.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "validate.hpp"

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLoadChunk = 20000;
// Everything is read again this often: the safety net for a report
// committed out of id order after its window below.
constexpr auto kFullReload = std::chrono::minutes(10);
// How long after an id was first the newest it may still be joined by a
// lower one committing late (several writers on PostgreSQL), and how often
// the ids in that window are looked up again: a late report shows within
// seconds, as the rendered pages' own age allows.
constexpr auto kSettle = std::chrono::seconds(5);
constexpr auto kRecheckEvery = std::chrono::seconds(2);
// And at most this many ids below the newest: a late id is one of the
// transactions in flight at once on all the servers, not one of a batch the
// index took in at once (which would be read again whole).
constexpr int64_t kRecheckSpan = 4096;

// The graphics devices and warning texts of a stored body, read without
// building its document: nullopt for anything unusual (not JSON, those keys
// of an unexpected type), which the full decoder then judges.
class DescribeParser {
 public:
  std::vector<std::string> GPUs, Warnings;
  bool Odd = false;

  bool null() { return scalar(false, nullptr); }
  bool boolean(bool) { return scalar(false, nullptr); }
  bool number_integer(json::number_integer_t) { return scalar(false, nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(false, nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(false, nullptr); }
  bool binary(json::binary_t&) { return scalar(false, nullptr); }
  bool string(json::string_t& v) { return scalar(true, &v); }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    // Only the keys that lead to the watched values matter.
    if (open_.size() == 1 || open_.back() == Role::Platform) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

 private:
  enum class Role { Other, Root, Platform, GPUs, Warnings };
  // What the value about to be read is.
  Role roleOfNext() const {
    if (open_.empty()) return Role::Root;
    if (open_.size() == 1 && key_ == "platform") return Role::Platform;
    if (open_.size() == 1 && key_ == "warnings") return Role::Warnings;
    if (open_.back() == Role::Platform && key_ == "gpus") return Role::GPUs;
    return Role::Other;
  }
  bool inList() const { return !open_.empty() && (open_.back() == Role::GPUs || open_.back() == Role::Warnings); }
  bool scalar(bool isString, json::string_t* v) {
    if (inList()) {
      if (!isString) return odd();
      (open_.back() == Role::GPUs ? GPUs : Warnings).push_back(std::move(*v));
      return true;
    }
    // Not an object, or a watched key that is no list.
    if (open_.empty() || roleOfNext() != Role::Other) return odd();
    return true;
  }
  bool open(bool array) {
    if (inList()) return odd();
    const Role r = roleOfNext();
    if ((r == Role::Root || r == Role::Platform) == array) return odd();
    if ((r == Role::GPUs || r == Role::Warnings) && !array) return odd();
    // A key given twice counts once, the last time, as in the document.
    if (r == Role::Platform || r == Role::GPUs) GPUs.clear();
    if (r == Role::Warnings) Warnings.clear();
    open_.push_back(r);
    key_.clear();
    return true;
  }
  bool close() {
    open_.pop_back();
    key_.clear();
    return true;
  }
  bool odd() {
    Odd = true;
    return false;
  }

  std::vector<Role> open_;
  std::string key_;
};

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Sorts the items after `first` of an order and merges them into the rest.
template <class T, class Before>
void mergeTail(std::vector<T>& order, size_t first, Before before) {
  const auto mid = order.begin() + static_cast<std::ptrdiff_t>(first);
  std::sort(mid, order.end(), before);
  std::inplace_merge(order.begin(), mid, order.end(), before);
}

}  // namespace

bool gpusAndWarnings(std::string_view body, std::string& gpu, std::vector<std::string>& warnings) {
  DescribeParser p;
  bool ok = false;
  try {
    ok = json::sax_parse(body, &p) && !p.Odd;
  } catch (const json::exception&) {
    ok = false;
  }
  if (ok) {
    gpu = joined(p.GPUs);
    warnings = std::move(p.Warnings);
    return true;
  }
  auto decoded = readStoredReport(body);
  if (decoded.err) return false;
  gpu = joined(decoded.value.Platform.GPUs);
  warnings = std::move(decoded.value.Warnings);
  return true;
}

void ReportIndex::Table::add(const std::vector<FigureRow>& rows, std::vector<Described>& described) {
  if (rows.empty()) return;
  auto descriptionId = [&](Described& d) {
    std::string key = d.GPU;
    for (const auto& w : d.Warnings) key.append(1, '\0').append(w);
    auto [it, fresh] = DescriptionIds.try_emplace(std::move(key), static_cast<uint32_t>(Descriptions.size()));
    if (fresh) Descriptions.push_back(std::move(d));
    return it->second;
  };
  auto nameId = [&](const std::string& s) {
    auto [it, fresh] = NameIds.try_emplace(s, static_cast<uint32_t>(Names.size()));
    if (fresh) Names.push_back(s);
    return it->second;
  };
  const size_t first = Entries.size();
  // Grown by doubling: a reserve of the exact size would move every entry at
  // each refresh.
  if (first + rows.size() > Entries.capacity()) Entries.reserve(std::max(first + rows.size(), 2 * Entries.capacity()));
  for (size_t r = 0; r < rows.size(); ++r) {
    const FigureRow& row = rows[r];
    Entry e;
    e.Described = descriptionId(described[r]);
    e.Id = row.Id;
    e.ReceivedNs = row.ReceivedNs;
    e.GeneratedNs = row.GeneratedNs;
    e.Host = nameId(row.Host);
    e.Chip = nameId(row.Chip);
    e.Distribution = nameId(row.Distribution);
    e.HasWarnings = row.HasWarnings;
    e.Slug = row.Slug;
    for (size_t i = 0; i < kFigureCount; ++i) {
      e.Figures[i] = row.Figures[i].value_or(std::numeric_limits<double>::quiet_NaN());
      if (row.Figures[i] && kFigures[i].Section == "GPU") e.HasGPU = true;
    }
    LastId = std::max(LastId, e.Id);
    Entries.push_back(std::move(e));
  }
  // The order of the SQL it replaces: newest first by (received_ns, id); by
  // a figure, its best value first, ties newest first.
  const auto newer = [this](uint32_t a, uint32_t b) {
    const Entry &x = Entries[a], &y = Entries[b];
    return x.ReceivedNs != y.ReceivedNs ? x.ReceivedNs > y.ReceivedNs : x.Id > y.Id;
  };
  const size_t before = Newest.size();
  for (size_t p = first; p < Entries.size(); ++p) Newest.push_back(static_cast<uint32_t>(p));
  mergeTail(Newest, before, newer);
  for (size_t i = 0; i < kFigureCount; ++i) {
    auto& order = ByFigure[i];
    const size_t had = order.size();
    for (size_t p = first; p < Entries.size(); ++p)
      if (!std::isnan(Entries[p].Figures[i])) order.push_back(static_cast<uint32_t>(p));
    if (order.size() == had) continue;
    const bool lower = kFigures[i].LowerIsBetter;
    mergeTail(order, had, [&, i, lower](uint32_t a, uint32_t b) {
      const double x = Entries[a].Figures[i], y = Entries[b].Figures[i];
      if (x != y) return lower ? x < y : x > y;
      return newer(a, b);
    });
  }
  // The ranks' columns, overall and by chip: the new values sorted and merged in.
  Columns fresh;
  std::unordered_map<uint32_t, Columns> freshByChip;
  for (size_t p = first; p < Entries.size(); ++p)
    for (size_t i = 0; i < kFigureCount; ++i) {
      const double v = Entries[p].Figures[i];
      if (std::isnan(v)) continue;
      fresh[i].push_back(v);
      freshByChip[Entries[p].Chip][i].push_back(v);
    }
  auto mergeIn = [](Columns& into, const Columns& from) {
    for (size_t i = 0; i < kFigureCount; ++i) {
      const size_t had = into[i].size();
      into[i].insert(into[i].end(), from[i].begin(), from[i].end());
      mergeTail(into[i], had, std::less<double>());
    }
  };
  mergeIn(Sorted, fresh);
  for (const auto& [chip, columns] : freshByChip) mergeIn(SortedByChip[chip], columns);
}

Result<std::vector<FigureRow>> ReportIndex::rowsAfter(int64_t afterId, int64_t upTo) {
  Result<std::vector<FigureRow>> r;
  while (afterId < upTo) {
    auto rows = store_.figuresAfter(afterId, kLoadChunk);
    if ((r.err = rows.err)) {
      r.value.clear();
      return r;
    }
    if (rows.value.empty()) break;
    afterId = rows.value.back().Id;
    const bool last = rows.value.size() < static_cast<size_t>(kLoadChunk);
    if (r.value.empty())
      r.value = std::move(rows.value);
    else
      r.value.insert(r.value.end(), std::make_move_iterator(rows.value.begin()),
                     std::make_move_iterator(rows.value.end()));
    if (last) break;
  }
  return r;
}

Error ReportIndex::refresh(const StoreStamp& stamp) {
  // 0: up to date; 1: the newest reports (and the window's again); 2: all.
  auto due = [&](Clock::time_point now) {
    if (!loaded_ || stamp.Deletions != deletions_ || now - loadedAt_ >= kFullReload) return 2;
    if (stamp.LatestId != seenLatest_ || (recheckFrom_ < table_.LastId && now - recheckedAt_ >= kRecheckEvery))
      return 1;
    return 0;
  };
  int need;
  bool newer;
  {
    std::shared_lock lk(mu_);
    need = due(Clock::now());
    newer = need == 2 || stamp.LatestId != seenLatest_;
  }
  if (need == 0) return {};
  // A page must wait for the reports its stamp names, not for the second
  // look at the last seconds' ids: that is left to whoever is at it.
  std::unique_lock one(refreshMu_, std::defer_lock);
  if (newer)
    one.lock();
  else if (!one.try_lock())
    return {};
  // Only this refresh writes the table and its state: they are read below
  // without mu_, and written under it for the readers.
  const auto now = Clock::now();
  const int what = due(now);
  if (what == 0) return {};
  if (what == 2) {
    // Built aside and swapped in: pages list from the previous table meanwhile.
    auto rows = rowsAfter(0, std::max<int64_t>(stamp.LatestId, 1));
    if (rows.err) return rows.err;
    auto described = describe(rows.value, true);
    if (described.err) return described.err;
    Table fresh;
    fresh.add(rows.value, described.value);
    // At the first load nothing is known of the last seconds: the window
    // starts after it.
    const int64_t from = loaded_ ? recheckFrom_ : fresh.LastId;
    std::unordered_set<int64_t> recent;
    for (const auto& e : fresh.Entries)
      if (e.Id > from) recent.insert(e.Id);
    {
      std::unique_lock lk(mu_);
      table_ = std::move(fresh);
      recheckFrom_ = from;
      recent_ = std::move(recent);
      if (!loaded_ || stamp.LatestId != seenLatest_) seen_.emplace_back(now, stamp.LatestId);
      loaded_ = true;
      deletions_ = stamp.Deletions;
      seenLatest_ = stamp.LatestId;
      loadedAt_ = recheckedAt_ = now;
    }
    return {};
  }
  const bool recheck = recheckFrom_ < table_.LastId && now - recheckedAt_ >= kRecheckEvery;
  const int64_t from = recheck ? std::max(recheckFrom_, table_.LastId - kRecheckSpan) : table_.LastId;
  auto rows = rowsAfter(from, std::max(stamp.LatestId, table_.LastId + 1));
  if (rows.err) return rows.err;
  std::vector<FigureRow> fresh;
  for (auto& row : rows.value)
    if (row.Id > table_.LastId || (row.Id > recheckFrom_ && !recent_.count(row.Id))) fresh.push_back(std::move(row));
  auto described = describe(fresh, false);
  if (described.err) return described.err;
  std::unique_lock lk(mu_);
  table_.add(fresh, described.value);
  for (const auto& row : fresh)
    if (row.Id > recheckFrom_) recent_.insert(row.Id);
  if (stamp.LatestId != seenLatest_) {
    seen_.emplace_back(now, stamp.LatestId);
    seenLatest_ = stamp.LatestId;
  }
  if (recheck) recheckedAt_ = now;
  // Ids first seen as the newest kSettle ago or more have settled, with all
  // below them.
  while (!seen_.empty() && now - seen_.front().first >= kSettle) {
    recheckFrom_ = std::max(recheckFrom_, seen_.front().second);
    seen_.pop_front();
  }
  for (auto it = recent_.begin(); it != recent_.end();) it = *it <= recheckFrom_ ? recent_.erase(it) : std::next(it);
  return {};
}

std::vector<BrowseRow> ReportIndex::select(const BrowseFilter& f) const {
  std::vector<BrowseRow> out;
  std::shared_lock lk(mu_);
  const Table& t = table_;
  // An exact filter on a text no report has matches nothing.
  auto nameId = [&](const std::string& s, std::optional<uint32_t>& id) {
    if (s.empty()) return true;
    const auto it = t.NameIds.find(s);
    if (it == t.NameIds.end()) return false;
    id = it->second;
    return true;
  };
  std::optional<uint32_t> host, chip, distribution;
  if (!nameId(f.Host, host) || !nameId(f.Chip, chip) || !nameId(f.Distribution, distribution)) return out;
  if (f.Limit <= 0) return out;
  const auto& order = f.SortFigure && *f.SortFigure < kFigureCount ? t.ByFigure[*f.SortFigure] : t.Newest;
  int skip = std::max(f.Offset, 0);
  for (const uint32_t p : order) {
    const Entry& e = t.Entries[p];
    if ((host && e.Host != *host) || (chip && e.Chip != *chip) || (distribution && e.Distribution != *distribution) ||
        (f.HasGPU && e.HasGPU != *f.HasGPU) || (f.HasWarnings && e.HasWarnings != *f.HasWarnings))
      continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    BrowseRow row;
    row.Slug = e.Slug;
    row.Host = t.Names[e.Host];
    row.Chip = t.Names[e.Chip];
    row.Distribution = t.Names[e.Distribution];
    row.TimeNs = e.GeneratedNs;
    row.HasWarnings = e.HasWarnings;
    const Described& d = t.Descriptions[e.Described];
    row.GPU = d.GPU;
    row.Warnings = d.Warnings;
    for (size_t i = 0; i < kFigureCount; ++i)
      if (!std::isnan(e.Figures[i])) row.Figures[i] = e.Figures[i];
    out.push_back(std::move(row));
    if (out.size() == static_cast<size_t>(f.Limit)) break;
  }
  return out;
}

Result<std::vector<ReportIndex::Described>> ReportIndex::describe(const std::vector<FigureRow>& rows, bool reload) {
  Result<std::vector<Described>> r;
  r.value.resize(rows.size());
  // Called by the refresh, the only writer of the table: read without mu_.
  std::unordered_map<std::string_view, const Entry*> held;
  if (reload) {
    held.reserve(table_.Entries.size());
    for (const auto& e : table_.Entries) held.emplace(e.Slug, &e);
  }
  std::unordered_map<std::string_view, size_t> wanted;  // slug: row
  for (size_t i = 0; i < rows.size(); ++i) {
    if (const auto it = held.find(rows[i].Slug); it != held.end())
      r.value[i] = table_.Descriptions[it->second->Described];
    else
      wanted.emplace(rows[i].Slug, i);
  }
  constexpr size_t kChunk = 500;
  std::vector<std::string> slugs;
  auto fetch = [&]() -> Error {
    auto bodies = store_.bodies(slugs);
    if (bodies.err) return bodies.err;
    for (const auto& [slug, body] : bodies.value) {
      const auto it = wanted.find(slug);
      if (it == wanted.end()) continue;
      // One that cannot be read shows no devices and no warning texts.
      Described& d = r.value[it->second];
      if (!gpusAndWarnings(body, d.GPU, d.Warnings)) d = {};
    }
    slugs.clear();
    return {};
  };
  for (const auto& [slug, row] : wanted) {
    slugs.emplace_back(slug);
    if (slugs.size() == kChunk && (r.err = fetch())) return r;
  }
  if (!slugs.empty() && (r.err = fetch())) return r;
  return r;
}

FigureRanks ReportIndex::ranksOf(const FigureValues& values, const std::string& chip) const {
  std::shared_lock lk(mu_);
  const Table& t = table_;
  const Table::Columns* mine = nullptr;
  if (const auto name = chip.empty() ? t.NameIds.end() : t.NameIds.find(chip); name != t.NameIds.end())
    if (const auto c = t.SortedByChip.find(name->second); c != t.SortedByChip.end()) mine = &c->second;
  FigureRanks out;
  for (size_t i = 0; i < kFigureCount; ++i) {
    const bool lower = kFigures[i].LowerIsBetter;
    out[i].Marks = spreadOf(t.Sorted[i]);
    if (!values[i]) continue;
    out[i].Overall = standingAmong(t.Sorted[i], *values[i], lower);
    if (mine && !(*mine)[i].empty()) out[i].Chip = chipRankAmong((*mine)[i], *values[i], lower);
  }
  return out;
}

size_t ReportIndex::size() const {
  std::shared_lock lk(mu_);
  return table_.Entries.size();
}
