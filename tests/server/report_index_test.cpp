// SPDX-License-Identifier: Apache-2.0
// The listed reports in memory against the SQL they stand in for, once per
// back-end: the same reports in the same order for every filter, sort and
// offset, and the same ranks as counted over the listed rows, after reports
// arrive and after deletions; and the devices and warnings it reads from a
// body against the full decoder's.
#include "report_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "json.hpp"
#include "seed.hpp"
#include "storage.hpp"
#include "store_fixture.hpp"
#include "validate.hpp"

namespace {

using namespace std::chrono;

std::string encoded(const Report& r) {
  auto e = encodeReport(r, JsonStyle::Compact);
  EXPECT_FALSE(e.err) << e.err.message();
  return e.value;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// A row as the page shows it, for comparison.
std::string shown(const BrowseRow& r) {
  std::string s = r.Slug + " " + r.Host + " | " + r.Chip + " | " + r.Distribution + " | " + std::to_string(r.TimeNs) +
                  (r.HasWarnings ? " W" : " -");
  for (const auto& f : r.Figures) s += f ? " " + std::to_string(*f) : " _";
  return s;
}

class ReportIndexTest : public StoreOnBackend {
 protected:
  // Stores seed reports first..last-1, with ties on the received time (three
  // at a time) and on the first figure, some unlisted.
  void put(size_t first, size_t last) {
    const auto reports = seed::reports(last, 11);
    for (size_t i = first; i < last; ++i) {
      Report r = reports[i];
      if (i % 7 == 3) r = seed::hostile(sys_days{2026y / 9 / 1} + hours(i));
      ReportRow row = summarize(r);
      row.Slug = "bi-" + std::to_string(i);
      row.ClientAddr = "192.0.2.1";
      row.ReceivedNs = 1790000000LL * 1000000000LL + static_cast<int64_t>(i / 3) * 1000;
      if (i % 4 == 0) row.Figures[0] = 50.0;
      row.Unlisted = i % 13 == 5;
      auto stored = store_->put(row, encoded(r), "");
      ASSERT_FALSE(stored.err) << stored.err.message();
      ASSERT_TRUE(stored.value);
      reports_[row.Slug] = r;
    }
  }

  // Every filter, sort and page the index answers, against Store::browse.
  void expectSameAsSql(ReportIndex& index) {
    auto stamp = stampOf(*store_);
    ASSERT_FALSE(stamp.err);
    ASSERT_FALSE(index.refresh(stamp.value));
    std::vector<BrowseFilter> filters(11);
    filters[1].Host = "node-3";
    filters[2].Chip = seed::kChips[0].Name;
    filters[3].Distribution = seed::kDistributions[1];
    filters[4].HasGPU = true;
    filters[5].HasGPU = false;
    filters[6].HasWarnings = true;
    filters[7].HasWarnings = false;
    filters[8].Chip = seed::kChips[1].Name;
    filters[8].HasGPU = true;
    filters[8].HasWarnings = false;
    filters[9].Host = "no such host";
    filters[10].Host = seed::kHostileHost;
    size_t compared = 0;
    for (const auto& filter : filters)
      for (size_t sort = 0; sort <= kFigureCount; ++sort)
        for (const auto& [offset, limit] : {std::pair{0, 1000}, {0, 9}, {5, 9}, {40, 9}}) {
          BrowseFilter f = filter;
          if (sort < kFigureCount) {
            f.SortFigure = sort;
            f.LowerIsBetter = kFigures[sort].LowerIsBetter;
          }
          f.Offset = offset;
          f.Limit = limit;
          auto sql = store_->browse(f);
          ASSERT_FALSE(sql.err) << sql.err.message();
          std::vector<std::string> want, got;
          for (const auto& item : sql.value) {
            const ReportRow& r = item.Row;
            want.push_back(
                shown({r.Slug, r.Host, r.Chip, r.Distribution, "", {}, r.GeneratedNs, r.HasWarnings, r.Figures}));
          }
          const auto rows = index.select(f);
          for (const auto& r : rows) got.push_back(shown(r));
          ASSERT_EQ(got, want) << "filter " << (&filter - filters.data()) << ", sort " << sort << ", offset " << offset;
          compared += want.size();
          for (const auto& r : rows) {
            const Report& report = reports_.at(r.Slug);
            EXPECT_EQ(r.GPU, joined(report.Platform.GPUs)) << r.Slug;
            EXPECT_EQ(r.Warnings, report.Warnings) << r.Slug;
          }
        }
    EXPECT_GT(compared, 1000u);  // the filters match reports, not only nothing
    expectRanksOfTheListed(index);
  }

  // Each listed report's ranks, and a value no report has, against the
  // listed rows' own figures: overall, per chip, and for no chip.
  void expectRanksOfTheListed(ReportIndex& index) {
    BrowseFilter all;
    all.Limit = 100000;
    auto sql = store_->browse(all);
    ASSERT_FALSE(sql.err) << sql.err.message();
    auto column = [&](size_t figure, const std::string* chip) {
      std::vector<double> values;
      for (const auto& item : sql.value)
        if (item.Row.Figures[figure] && (!chip || item.Row.Chip == *chip)) values.push_back(*item.Row.Figures[figure]);
      std::sort(values.begin(), values.end());
      return values;
    };
    auto asked = sql.value;
    asked.push_back(sql.value.front());
    asked.back().Row.Chip = "a chip no report has";
    for (auto& f : asked.back().Row.Figures) f = 12345.5;
    asked.push_back(sql.value.front());
    asked.back().Row.Chip = "";
    for (const auto& item : asked) {
      const ReportRow& r = item.Row;
      const FigureRanks got = index.ranksOf(r.Figures, r.Chip);
      for (size_t i = 0; i < kFigureCount; ++i) {
        const bool lower = kFigures[i].LowerIsBetter;
        const std::vector<double> overall = column(i, nullptr), mine = column(i, &r.Chip);
        const auto want = spreadOf(overall);
        ASSERT_EQ(got[i].Marks.has_value(), want.has_value()) << kFigures[i].Name;
        if (want) {
          EXPECT_EQ(got[i].Marks->Count, want->Count) << kFigures[i].Name;
          EXPECT_EQ(got[i].Marks->P50, want->P50) << kFigures[i].Name;
        }
        if (!r.Figures[i]) continue;
        const Standing s = standingAmong(overall, *r.Figures[i], lower);
        EXPECT_EQ(std::tie(got[i].Overall.Worse, got[i].Overall.Equal, got[i].Overall.Count),
                  std::tie(s.Worse, s.Equal, s.Count))
            << r.Slug << " " << kFigures[i].Name;
        ASSERT_EQ(got[i].Chip.has_value(), !r.Chip.empty() && !mine.empty()) << r.Slug << " '" << r.Chip << "'";
        if (!got[i].Chip) continue;
        const ChipRank c = chipRankAmong(mine, *r.Figures[i], lower);
        EXPECT_EQ(std::tie(got[i].Chip->Rank, got[i].Chip->Equal, got[i].Chip->Count),
                  std::tie(c.Rank, c.Equal, c.Count))
            << r.Slug << " " << kFigures[i].Name;
      }
    }
  }

  // A listed report stored under a chosen id, as a second writer's
  // transaction that took its id earlier commits it.
  void putWithId(int64_t id, const std::string& slug) {
    const bool pg = GetParam() == "postgres";
    const std::string values = std::to_string(id) + ", '" + slug +
                               "', 1790000000000000000, '192.0.2.1', 'late-host', 'Late Chip', '', 'Debian', '', 1, "
                               "1, 1, 'v', 1790000000000000000, false";
    const std::string cols =
        "id, slug, received_ns, client_addr, host, chip, model, distribution, kernel, logical_cores, physical_cores, "
        "memory_bytes, version, generated_ns, has_warnings";
    const std::string sql =
        pg ? "INSERT INTO reports (" + cols + ", body) VALUES (" + values + ", convert_to('{}', 'UTF8'))"
           : "INSERT INTO reports (" + cols + ") VALUES (" + values +
                 "); INSERT INTO report_bodies (id, body) VALUES (" + std::to_string(id) + ", '{}')";
    ASSERT_EQ(be_->sql(db_, sql), "");
  }

  std::vector<std::string> listed(ReportIndex& index) {
    auto stamp = stampOf(*store_);
    EXPECT_FALSE(stamp.err);
    EXPECT_FALSE(index.refresh(stamp.value));
    std::vector<std::string> out;
    for (const auto& r : index.select(BrowseFilter{})) out.push_back(r.Slug);
    return out;
  }

  std::map<std::string, Report> reports_;
};

TEST_P(ReportIndexTest, ListsWhatTheSqlListsAfterArrivalsAndDeletions) {
  ReportIndex index(*store_);
  put(0, 40);
  expectSameAsSql(index);
  // Taken in since the last id and merged into the orders.
  put(40, 90);
  expectSameAsSql(index);
  EXPECT_EQ(index.size(), 90u - 7u);  // the unlisted are not in it
  // A deletion, the newest among them, reloads it whole.
  for (const char* slug : {"bi-89", "bi-0", "bi-43"}) {
    auto removed = store_->remove(slug, 1);
    ASSERT_FALSE(removed.err) << removed.err.message();
    ASSERT_TRUE(removed.value);
  }
  expectSameAsSql(index);
  EXPECT_EQ(index.size(), 90u - 7u - 3u);
  put(90, 100);
  expectSameAsSql(index);
}

// With several servers on PostgreSQL, a report can commit after one with a
// higher id: the newest id does not move, yet the page shows it within
// seconds, as it did when each page asked the database.
TEST_P(ReportIndexTest, TakesInAReportCommittedLateUnderALowerId) {
  ReportIndex index(*store_);
  put(0, 3);
  EXPECT_EQ(listed(index).size(), 3u);
  putWithId(100, "late-100");
  EXPECT_EQ(listed(index).size(), 4u);
  putWithId(50, "late-50");
  std::vector<std::string> seen;
  for (int i = 0; i < 40; ++i) {
    seen = listed(index);
    if (seen.size() == 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Newest first: the same received time, then by id.
  EXPECT_EQ(seen, (std::vector<std::string>{"late-100", "late-50", "bi-2", "bi-1", "bi-0"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, ReportIndexTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// The quick read of a body's devices and warnings gives what the full
// decoder gives, for the shapes a stored body takes.
TEST(BrowseDescription, MatchesTheFullDecoder) {
  std::vector<std::string> bodies;
  for (const auto& r : seed::reports(30, 5)) bodies.push_back(encoded(r));
  Report hostile = seed::hostile(sys_days{2026y / 9 / 1} + 0h);
  hostile.Platform.GPUs.push_back("second \"device\" \\ \u00e9");
  bodies.push_back(encoded(hostile));
  auto indented = encodeReport(hostile, JsonStyle::Indented);
  ASSERT_FALSE(indented.err);
  bodies.push_back(indented.value);
  // A key given twice (let through for bodies stored before that rule):
  // the last counts.
  std::string twice = encoded(hostile);
  twice.insert(twice.size() - 1, R"(,"warnings":["later \u00e9\n"])");
  bodies.push_back(twice);
  size_t withGPU = 0, withWarnings = 0;
  for (const auto& body : bodies) {
    auto full = readStoredReport(body);
    ASSERT_FALSE(full.err) << full.err.message() << "\n" << body;
    std::string gpu;
    std::vector<std::string> warnings;
    ASSERT_TRUE(gpusAndWarnings(body, gpu, warnings)) << body;
    EXPECT_EQ(gpu, joined(full.value.Platform.GPUs)) << body;
    EXPECT_EQ(warnings, full.value.Warnings) << body;
    withGPU += !gpu.empty();
    withWarnings += !warnings.empty();
  }
  EXPECT_GT(withGPU, 3u);
  EXPECT_GT(withWarnings, 3u);
  std::string gpu;
  std::vector<std::string> warnings;
  EXPECT_FALSE(gpusAndWarnings("not json", gpu, warnings));
}

}  // namespace
