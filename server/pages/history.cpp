// SPDX-License-Identifier: Apache-2.0
#include "history.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include "run_facts.hpp"
#include "validate.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The age is looked at only when fleet() sees a changed stamp, so a store that gets no reports is
// not rebuilt on a timer.
constexpr auto kFullRebuild = std::chrono::minutes(10);
// More new reports than this since the last look: recompute every host.
constexpr int kFleetIncremental = 1000;
// Bodies asked for in one query.
constexpr size_t kBodyChunk = 500;
// Decoded facts kept, about a kilobyte each: the fleet panel's runs of a
// thousand hosts and the pages' hosts beside them.
constexpr size_t kFactsEntries = 100000;

}  // namespace

// Works in two passes: cached facts are copied out under mu_, then the missing bodies are fetched
// in chunks and decoded. The lock is not held during the store query or the decoding, so a slow
// read does not block other callers. Results are placed by row position, which keeps value[k]
// matched to rows[k] whatever mix of hits and misses there is.
Result<std::vector<RunFacts>> FactsCache::factsOf(const std::vector<ListedReport>& rows) {
  Result<std::vector<RunFacts>> r;
  r.value.resize(rows.size());
  std::vector<size_t> missing;
  {
    std::lock_guard lk(mu_);
    for (size_t k = 0; k < rows.size(); ++k) {
      auto it = entries_.find(rows[k].Row.Slug);
      if (it == entries_.end()) {
        missing.push_back(k);
        continue;
      }
      // splice moves the list node without invalidating iterators, so the one stored in the entry
      // still points at this slug afterwards.
      uses_.splice(uses_.begin(), uses_, it->second.second);
      r.value[k] = it->second.first;
    }
  }
  for (size_t from = 0; from < missing.size(); from += kBodyChunk) {
    std::vector<std::string> slugs;
    // Leads from a slug back to its row, so the bodies need not come back in the order asked for,
    // or all be there.
    std::unordered_map<std::string, size_t> index;
    for (size_t j = from; j < std::min(missing.size(), from + kBodyChunk); ++j) {
      slugs.push_back(rows[missing[j]].Row.Slug);
      index[slugs.back()] = missing[j];
    }
    auto bodies = store_.bodies(slugs);
    if (bodies.err) {
      r.err = bodies.err;
      return r;
    }
    std::set<std::string> found;
    for (const auto& [slug, body] : bodies.value) {
      auto decoded = readStoredReport(body);
      // The slug stays out of found, so the loop after this one fills its place from the row.
      // Nothing is cached for it, and the next call tries the body again.
      if (decoded.err) continue;
      const size_t k = index[slug];
      r.value[k] = runFactsOf(decoded.value);
      found.insert(slug);
      std::lock_guard lk(mu_);
      // Another thread may have added the slug while the lock was free. Pushing it again would
      // leave a second node in uses_ that no entry points at.
      if (entries_.count(slug)) continue;
      uses_.push_front(slug);
      entries_.emplace(slug, std::make_pair(r.value[k], uses_.begin()));
      // The new slug is at the front, and the size check on uses_ keeps it even if max_ is 0. The
      // entry is erased before the node is popped because the key is read from that node.
      while (entries_.size() > max_ && uses_.size() > 1) {
        entries_.erase(uses_.back());
        uses_.pop_back();
      }
    }
    // A body that cannot be read still has its row.
    for (const auto& slug : slugs)
      if (!found.count(slug)) r.value[index[slug]] = runFactsOfRow(rows[index[slug]].Row);
  }
  return r;
}

// The sign of a change means better or worse depending on the figure, so sizes are compared
// without it: -0.12 and +0.30 give 0.30. With no marks the result is 0.
double FleetEntry::Worst() const {
  double w = 0;
  for (const auto& m : Marks) w = std::max(w, std::fabs(m.Mark.Change));
  return w;
}

void sortFleet(std::vector<FleetEntry>& fleet) {
  std::stable_sort(fleet.begin(), fleet.end(), [](const FleetEntry& a, const FleetEntry& b) {
    if (a.Worst() != b.Worst()) return a.Worst() > b.Worst();
    return a.Host < b.Host;
  });
}

// Slug and TimeNs are those of the newest run even when the mark is on an earlier one; each
// FleetMark carries its own run's slug and time. Improvements, disturbed runs and suspected
// regressions do not put a host on the panel.
std::optional<FleetEntry> fleetEntryOf(const std::string& host, const HostHistory& h) {
  if (h.Runs.empty()) return std::nullopt;
  FleetEntry e;
  e.Host = host;
  e.Slug = h.Runs.back().Row.Slug;
  e.TimeNs = h.Runs.back().Row.GeneratedNs;
  // With 60 runs this starts at 57 and covers 57, 58 and 59. The size check keeps the unsigned
  // subtraction from wrapping for a host with fewer runs than that.
  const size_t from = h.Runs.size() > kFleetRecentRuns ? h.Runs.size() - kFleetRecentRuns : 0;
  for (size_t k = from; k < h.Runs.size(); ++k)
    for (const auto& m : h.Verdicts[k].Marks)
      if (m.Kind == MarkKind::Regression && m.Confirmed)
        e.Marks.push_back({h.Runs[k].Row.Slug, h.Runs[k].Row.GeneratedNs, m});
  if (e.Marks.empty()) return std::nullopt;
  return e;
}

Histories::Histories(Store& store, const RegressionSettings& settings)
    : store_(store), settings_(settings), facts_(store, kFactsEntries) {}

// Turns the store's newest-first order into the oldest-first order of HostHistory, moving the
// elements out of its arguments. Both vectors must have the same length and order, since run k,
// its facts and its prior are matched by index alone.
HostHistory Histories::judge(std::vector<ListedReport> newestFirst, std::vector<RunFacts> facts) {
  HostHistory h;
  h.Runs.assign(std::make_move_iterator(newestFirst.rbegin()), std::make_move_iterator(newestFirst.rend()));
  h.Facts.assign(std::make_move_iterator(facts.rbegin()), std::make_move_iterator(facts.rend()));
  std::vector<FigureValues> priors;
  {
    // Held only while the priors are copied out, not during detection. rebuild() replaces the
    // whole map under the same mutex, so a reader sees either the old set or the new one.
    std::lock_guard lk(priorMu_);
    for (const auto& run : h.Runs) {
      auto it = priors_.find(run.Row.Chip);
      // A run without a chip, or with one that has come up since the last rebuild, is judged with
      // an empty prior. The others ask for the prior at the time they were received, not at the
      // present time.
      priors.push_back(run.Row.Chip.empty() || it == priors_.end() ? FigureValues{}
                                                                   : it->second.at(run.Row.ReceivedNs));
    }
  }
  h.Verdicts = detectRegressions(h.Facts, settings_, priors);
  return h;
}

// The fleet is brought up to date first because rebuild() is what fills priors_; without that, a
// host page read right after start would be judged with empty priors. The price is that a store
// error in the fleet's work fails this call too.
Result<HostHistory> Histories::host(const std::string& host, int depth) {
  Result<HostHistory> r;
  // The prior noise of machines alike comes with the fleet's first look.
  auto now = stampOf(store_);
  if ((r.err = now.err)) return r;
  if ((r.err = fleet(now.value).err)) return r;
  ListQuery q;
  q.Host = host;
  q.ExactHost = true;
  q.Limit = depth;
  auto rows = store_.list(q);
  if (rows.err) {
    r.err = rows.err;
    return r;
  }
  auto facts = facts_.factsOf(rows.value);
  if (facts.err) {
    r.err = facts.err;
    return r;
  }
  r.value = judge(std::move(rows.value), std::move(facts.value));
  return r;
}

// Replays the history as it grew: it judges the runs up to just before the first new one, then
// adds one run at a time and reports what each step newly confirms. With runs 0 to 7 old and 8 and
// 9 new, it compares the first 8 runs with the first 9, then those with all 10.
Result<std::vector<NewMark>> Histories::newConfirmedMarks(const std::string& name, int64_t sinceNs) {
  Result<std::vector<NewMark>> r;
  auto h = host(name, kHistoryRuns);
  if (h.err) {
    r.err = h.err;
    return r;
  }
  const auto& runs = h.value.Runs;
  size_t first = 0;
  while (first < runs.size() && runs[first].Row.ReceivedNs < sinceNs) ++first;
  if (first == runs.size()) return r;
  // The verdicts on the oldest n runs, as the page showed them then.
  const auto upTo = [&](size_t n) {
    // The full history was already judged by host(), so the last step costs no second detector
    // run.
    if (n == runs.size()) return h.value.Verdicts;
    // judge() wants newest first, so the prefix is turned round again. For 10 runs and n = 9, one
    // element is skipped from the back and runs 8 down to 0 are copied; h.value stays whole for
    // the next step.
    const auto newestFirst = [&](const auto& v) {
      return std::vector(v.rbegin() + static_cast<std::ptrdiff_t>(v.size() - n), v.rend());
    };
    return judge(newestFirst(runs), newestFirst(h.value.Facts)).Verdicts;
  };
  using Key = std::tuple<size_t, size_t, MarkKind>;  // run, figure, kind
  // Run indexes can serve as keys across steps because every prefix starts at the same oldest run.
  // Suspected marks are left out, so one that turns confirmed counts as new.
  const auto confirmed = [](const std::vector<RunVerdict>& verdicts) {
    std::set<Key> out;
    for (size_t k = 0; k < verdicts.size(); ++k)
      for (const auto& m : verdicts[k].Marks)
        if (m.Confirmed) out.emplace(k, m.Figure, m.Kind);
    return out;
  };
  std::set<Key> before = confirmed(upTo(first));
  for (size_t n = first + 1; n <= runs.size(); ++n) {
    const auto verdicts = upTo(n);
    // All runs of the prefix are searched, not just the added one, because a new run can confirm a
    // mark that sits on the run before it.
    for (size_t k = 0; k < verdicts.size(); ++k)
      for (const auto& m : verdicts[k].Marks)
        if (m.Confirmed && !before.count({k, m.Figure, m.Kind})) r.value.push_back({runs[k].Row, m});
    before = confirmed(verdicts);
  }
  return r;
}

// fleetMu_ is held through the whole refresh, so callers that arrive meanwhile wait and then find
// the result ready. priorMu_ and the cache's mutex are taken inside it; taking fleetMu_ while
// holding either would risk a deadlock.
Result<std::vector<FleetEntry>> Histories::fleet(const StoreStamp& now) {
  Result<std::vector<FleetEntry>> r;
  std::lock_guard lk(fleetMu_);
  // A deletion (on any server sharing the database) can take a host's runs
  // away: everything is judged again.
  if (now.LatestId != lastId_ || now.Deletions != deletions_) {
    const bool whole = lastId_ < 0 || Clock::now() - builtAt_ >= kFullRebuild || now.Deletions != deletions_;
    deletions_ = now.Deletions;
    if (Error e = whole ? rebuild(now.LatestId) : update(now.LatestId)) {
      r.err = e;
      return r;
    }
    fleet_.clear();
    for (const auto& [host, entry] : regressed_) fleet_.push_back(entry);
    sortFleet(fleet_);
  }
  r.value = fleet_;
  return r;
}

// The order matters: judge() reads priors_, so the noise of every chip must be in place before the
// first host is judged. Both store reads come before any member changes, so an error leaves the
// earlier panel and priors as they were.
Error Histories::rebuild(int64_t latest) {
  auto rows = store_.latestPerHost(kFleetHistoryRuns);
  if (rows.err) return rows.err;
  auto facts = facts_.factsOf(rows.value);
  if (facts.err) return facts.err;
  // Rows come grouped by host, each host's newest first. The noise of each
  // chip first, from every host that has it; then each host's marks.
  struct Span {
    size_t From, To;
  };
  std::vector<Span> spans;
  // Each run counts towards its own chip's noise: a host that moved to
  // another machine does not mix the two.
  std::map<std::string, std::vector<TimedRuns>> byChip;
  int64_t newest = 0;
  for (size_t i = 0; i < rows.value.size();) {
    size_t j = i;
    while (j < rows.value.size() && rows.value[j].Row.Host == rows.value[i].Row.Host) ++j;
    spans.push_back({i, j});
    std::map<std::string, TimedRuns> own;
    // Counts down from j - 1 to i, which turns the newest-first rows into oldest-first runs: for i
    // = 3 and j = 6 the order is 5, 4, 3.
    for (size_t k = j; k-- > i;) {
      const ReportRow& row = rows.value[k].Row;
      newest = std::max(newest, row.ReceivedNs);
      if (row.Chip.empty()) continue;
      own[row.Chip].TimesNs.push_back(row.ReceivedNs);
      own[row.Chip].Facts.push_back(facts.value[k]);
    }
    for (auto& [chip, runs] : own) byChip[chip].push_back(std::move(runs));
    i = j;
  }
  {
    std::lock_guard lk(priorMu_);
    priors_.clear();
    for (const auto& [chip, hosts] : byChip) priors_.emplace(chip, PriorTimeline(hosts, settings_));
  }
  // The first multiple of kDayNs after the newest run: 2.4 days gives 3, and exactly 2 also gives
  // 3. With no rows it is one day after the epoch, so the first report to arrive makes update()
  // rebuild.
  periodEnd_ = newest - newest % kDayNs + kDayNs;
  regressed_.clear();
  for (const auto& s : spans) {
    const auto at = [&](auto& v, size_t k) { return v.begin() + static_cast<std::ptrdiff_t>(k); };
    auto h = judge(std::vector<ListedReport>(at(rows.value, s.From), at(rows.value, s.To)),
                   std::vector<RunFacts>(at(facts.value, s.From), at(facts.value, s.To)));
    const std::string& host = rows.value[s.From].Row.Host;
    if (auto entry = fleetEntryOf(host, h)) regressed_[host] = std::move(*entry);
  }
  // latest was read before the rows, so a report that came in between may already be counted. Its
  // id is above lastId_, and the next look judges its host once more.
  lastId_ = latest;
  builtAt_ = Clock::now();
  return {};
}

Error Histories::update(int64_t latest) {
  // One more than the limit is asked for so that a full batch can be told from a larger one: 1000
  // rows are handled here, 1001 lead to a rebuild.
  auto fresh = store_.figuresAfter(lastId_, kFleetIncremental + 1);
  if (fresh.err) return fresh.err;
  if (fresh.value.size() > static_cast<size_t>(kFleetIncremental)) return rebuild(latest);
  // A run received in a new period needs that period's prior, made of the
  // runs before it; the new runs were received about now.
  const int64_t now = epochNs();
  if (!fresh.value.empty() && now >= periodEnd_) return rebuild(latest);
  std::set<std::string> hosts;
  for (const auto& row : fresh.value) hosts.insert(row.Host);
  for (const auto& host : hosts) {
    ListQuery q;
    q.Host = host;
    q.ExactHost = true;
    q.Limit = kFleetHistoryRuns;
    auto runs = store_.list(q);
    // lastId_ has not moved yet, so after an error the next look starts from the same id and goes
    // over these hosts again.
    if (runs.err) return runs.err;
    auto facts = facts_.factsOf(runs.value);
    if (facts.err) return facts.err;
    // Erased first so that a host whose regression has left its newest runs drops off the panel;
    // only a fresh entry puts it back.
    regressed_.erase(host);
    if (auto entry = fleetEntryOf(host, judge(std::move(runs.value), std::move(facts.value))))
      regressed_[host] = std::move(*entry);
  }
  // What was read may be newer than latest; the next look starts after it.
  lastId_ = fresh.value.empty() ? latest : std::max(latest, fresh.value.back().Id);
  return {};
}
