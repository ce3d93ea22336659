// SPDX-License-Identifier: Apache-2.0
// The HTML pages against a real torvane-server on a seeded database, once per
// storage back-end: ranks and percentiles against a brute-force count over
// the seeded reports, ratios on the compare page, regression marks on a
// constructed history, filters, sort and pages, error pages, and reports
// whose texts are hostile markup.
#include "pages.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "backends.hpp"
#include "chromium.hpp"
#include "figures.hpp"
#include "json.hpp"
#include "pages/markup_check.hpp"
#include "seed.hpp"
#include "server_harness.hpp"
#include "storage_pages.hpp"
#include "storage_sql.hpp"
#include "support/http_server.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono;

std::string cell(const std::string& page, const std::string& rowId, const std::string& cls) {
  const size_t row = page.find("id=\"" + rowId + "\"");
  if (row == std::string::npos) return "<no row " + rowId + ">";
  const size_t at = page.find("class=\"" + cls + "\">", row);
  if (at == std::string::npos) return "<no cell>";
  const size_t from = page.find('>', at) + 1;
  return markup::visibleText(page.substr(from, page.find("</td>", from) - from));
}

// What the tests expect of a report, read from the fields the seed fills
// rather than through the server's own summary, which is under test. A
// figure of 0 was not measured, as in a report.
struct SeededRow {
  std::string Host, Chip, Distribution;
  bool GPUMeasured = false;
  bool Warnings = false;
  FigureValues Figures{};
};

SeededRow seededRow(const Report& r) {
  auto best = [&](const char* precision) {
    double v = 0;
    if (r.AI)
      for (const auto& g : r.AI->Gemm)
        if (g.Precision == precision) v = std::max(v, g.TFLOPS);
    return v;
  };
  const GPUResult gpu = r.GPU.value_or(GPUResult{});
  const std::map<std::string_view, double> values = {
      {"single_core_fp_gflops", r.CPU.SingleCoreFPGFLOPS},
      {"all_core_fp_gflops", r.CPU.AllCoreFPGFLOPS},
      {"all_core_int_gops", r.CPU.AllCoreIntGops},
      {"copy_mib_s", r.Memory.CopyMiBPerSecond},
      {"triad_mib_s", r.Memory.TriadMiBPerSecond},
      {"pointer_chase_ns", r.Memory.PointerChaseNS},
      {"sequential_write_mib_s", r.Disk.SequentialWriteMiBPerSecond},
      {"sequential_read_mib_s", r.Disk.SequentialReadMiBPerSecond},
      {"random_read_us", r.Disk.RandomReadUs},
      {"sync_write_us", r.Disk.SyncWriteUs},
      {"gpu_device_copy_gb_s", gpu.DeviceCopyGBps},
      {"gpu_upload_gb_s", gpu.UploadGBps},
      {"gpu_download_gb_s", gpu.DownloadGBps},
      {"ai_fp32_tflops", best("fp32")},
      {"ai_tf32_tflops", best("tf32")},
      {"ai_fp16_tflops", best("fp16")},
      {"ai_bf16_tflops", best("bf16")},
      {"ai_int8_tops", best("int8")},
  };
  SeededRow row{r.Platform.Hostname, r.Platform.Chip, r.Platform.Distribution, false, !r.Warnings.empty(), {}};
  for (size_t i = 0; i < kFigureCount; ++i) {
    const auto v = values.find(kFigures[i].Name);
    if (v == values.end()) ADD_FAILURE() << "the tests do not know where a report keeps " << kFigures[i].Name;
    if (v != values.end() && v->second != 0) row.Figures[i] = v->second;
  }
  row.GPUMeasured = gpu.DeviceCopyGBps != 0 || gpu.UploadGBps != 0 || gpu.DownloadGBps != 0;
  return row;
}

// The seeded reports with ties: every fifth report has the same triad and
// pointer chase (ties in the middle, across chips), and reports 1 and 2 tie
// at the top on single-core FP and on GPU device copy.
std::vector<Report> seededWithTies() {
  auto reports = seed::reports(240, 42);
  for (size_t k = 0; k < reports.size(); k += 5) {
    reports[k].Memory.TriadMiBPerSecond = 50000;
    reports[k].Memory.PointerChaseNS = 90;
  }
  for (size_t k : {1, 2}) {
    Report& r = reports[k];
    r.CPU.SingleCoreFPGFLOPS = 100;
    r.Platform.GPUs = {"NVIDIA GeForce RTX 4070"};
    r.GPU = GPUResult{true, "vulkan", "NVIDIA GeForce RTX 4070", "discrete", "1.3.280", 20000, 600, 30, 30, 3, ""};
  }
  return reports;
}

// A figure as the pages write it: fixed decimals, thousands grouped.
std::string shown(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  const std::string s = b, whole = s.substr(0, s.find('.'));
  std::string g;
  for (size_t c = 0; c < whole.size(); ++c) {
    if (c && (whole.size() - c) % 3 == 0) g.push_back(',');
    g.push_back(whole[c]);
  }
  return g + (s.find('.') == std::string::npos ? "" : s.substr(s.find('.')));
}

class PagesTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    be_ = backend(GetParam());
    ASSERT_NE(be_, nullptr) << "no back-end named " << GetParam();
    ASSERT_EQ(be_->unavailable(), "");
    server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server_->start({"--database", be_->freshDatabase(), "--rate-limit", "0"})) << server_->stderrText();
  }

  std::string submit(const Report& r) {
    auto body = encodeReport(r, JsonStyle::Compact);
    EXPECT_FALSE(body.err);
    RawReply reply = rawExchange(server_->port(), httpRequest("POST", "/api/submit", body.value));
    EXPECT_EQ(reply.status, 201) << reply.body;
    auto j = json::parse(reply.body, nullptr, false);
    return j.is_object() && j.contains("slug") ? j["slug"].get<std::string>() : "";
  }

  // Submits each report and takes its expected row from the report itself.
  void submitAll(const std::vector<Report>& reports, std::vector<std::string>& slugs, std::vector<SeededRow>& rows) {
    for (const auto& r : reports) {
      slugs.push_back(submit(r));
      rows.push_back(seededRow(r));
    }
  }

  RawReply get(const std::string& target) { return rawExchange(server_->port(), httpRequest("GET", target)); }

  // A page that must exist: 200, HTML, the page policy, well-formed.
  std::string page(const std::string& target) {
    RawReply r = get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body.substr(0, 500) << (r.status ? "" : server_->stderrText());
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8") << target;
    const std::string csp = r.headers["content-security-policy"];
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << target;
    EXPECT_EQ(csp.find("script-src"), std::string::npos) << target;
    EXPECT_EQ(csp.find("unsafe"), std::string::npos) << target;
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(markup::structureError(r.body), "") << target;
    return r.body;
  }

  Backend* be_ = nullptr;
  std::unique_ptr<ServerProcess> server_;
};

TEST_P(PagesTest, RanksPercentilesAndRatiosMatchABruteForceCount) {
  const auto reports = seededWithTies();
  std::vector<std::string> slugs;
  std::vector<SeededRow> rows;
  submitAll(reports, slugs, rows);
  ASSERT_EQ(std::count(slugs.begin(), slugs.end(), ""), 0);
  // Two real runs join the generated ones (on one back-end: they take a
  // while), side by side since only their figures matter here.
  if (GetParam() == "sqlite") {
    const auto work = std::filesystem::temp_directory_path() / ("torvane-pages-" + std::to_string(getpid()));
    std::vector<Spawned> clients;
    for (int i = 0; i < 2; ++i) {
      std::filesystem::create_directories(work / std::to_string(i));
      clients.push_back(spawnWithPipes({TORVANE_BIN, "-skip-gpu", "-skip-ai", "-workdir",
                                        (work / std::to_string(i)).string(), "-submit", "-server", server_->base()}));
    }
    for (auto& c : clients) {
      Finished done = finish(c);
      ASSERT_TRUE(WIFEXITED(done.status) && WEXITSTATUS(done.status) == 0) << done.err;
      const size_t at = done.out.rfind("/r/");
      ASSERT_NE(at, std::string::npos) << done.out;
      const std::string slug = done.out.substr(at + 3, done.out.find('\n', at) - at - 3);
      RawReply body = get("/api/reports/" + slug);
      auto decoded = decodeReport(body.body);
      ASSERT_FALSE(decoded.err) << decoded.err.message();
      slugs.push_back(slug);
      rows.push_back(seededRow(decoded.value));
    }
    std::filesystem::remove_all(work);
  }

  // Plain reports, tied ones, ones with figures missing, and the real runs.
  std::vector<size_t> checked = {0, 1, 2, 7, 100, 239};
  size_t tiesSeen = 0;
  for (size_t k = 240; k < slugs.size(); ++k) checked.push_back(k);
  for (size_t k : checked) {
    const std::string html = page("/r/" + slugs[k]);
    for (size_t i = 0; i < kFigureCount; ++i) {
      const std::string name(kFigures[i].Name);
      SCOPED_TRACE("report " + std::to_string(k) + " figure " + name);
      const bool lower = kFigures[i].LowerIsBetter;
      std::vector<double> all;
      for (const auto& row : rows)
        if (row.Figures[i]) all.push_back(*row.Figures[i]);
      const auto& mine = rows[k].Figures[i];
      const std::string rank = cell(html, "f-" + name, mine ? "rank" : "rank missing");
      if (!mine) {
        EXPECT_EQ(rank, "\u2014");
        EXPECT_NE(cell(html, "f-" + name, "num missing").find("not measured"), std::string::npos);
        continue;
      }
      EXPECT_EQ(cell(html, "f-" + name, "num"),
                shown(*mine, kFigures[i].Decimals) + " " + std::string(kFigures[i].Unit));
      // The counts by brute force; their wording has a table of its own.
      size_t worse = 0, equal = 0, chipCount = 0, chipBetter = 0, chipEqual = 0;
      for (size_t j = 0; j < rows.size(); ++j) {
        const auto& v = rows[j].Figures[i];
        if (!v) continue;
        worse += lower ? *v > *mine : *v < *mine;
        equal += *v == *mine;
        if (rows[j].Chip == rows[k].Chip) {
          ++chipCount;
          chipBetter += lower ? *v < *mine : *v > *mine;
          chipEqual += *v == *mine;
        }
      }
      EXPECT_EQ(rank,
                rankWording(Standing{worse, all.size(), equal}, ChipRank{chipBetter + 1, chipCount, chipEqual}, lower));
      if (equal > 1) {
        EXPECT_EQ(rank.find("faster than 0%"), std::string::npos);
        ++tiesSeen;
      }
      // The bar's text alternative names the marks: median by the
      // interpolated definition, and the extremes.
      std::sort(all.begin(), all.end());
      const double h = (all.size() - 1) * 0.5;
      const size_t lo = static_cast<size_t>(h);
      const double med = lo + 1 < all.size() ? all[lo] + (h - lo) * (all[lo + 1] - all[lo]) : all[lo];
      const int decimals = kFigures[i].Decimals;
      const std::string desc = "minimum " + shown(all.front(), decimals) + ", 10th percentile";
      EXPECT_NE(html.find(desc), std::string::npos) << desc;
      EXPECT_NE(html.find("median " + shown(med, decimals) + ", 90th"), std::string::npos) << shown(med, decimals);
      EXPECT_NE(html.find("maximum " + shown(all.back(), decimals)), std::string::npos);
    }
  }

  EXPECT_GE(tiesSeen, 6u);  // reports 0, 1, 2 and 100, each on two figures

  // Compare: the ratio of every measured figure against the first column.
  const std::vector<size_t> picked = {3, 4, 5};
  const std::string cmp = page("/compare?r=" + slugs[3] + "," + slugs[4] + "," + slugs[5]);
  for (size_t i = 0; i < kFigureCount; ++i) {
    const auto& base = rows[3].Figures[i];
    for (size_t k : {4u, 5u}) {
      const auto& v = rows[k].Figures[i];
      if (!base || !v) continue;
      const long pct = std::lround((*v / *base - 1) * 100);
      if (pct == 0) continue;
      const bool better = (pct > 0) != kFigures[i].LowerIsBetter;
      const std::string text = (pct > 0 ? "+" : "\u2212") + std::to_string(std::labs(pct)) + "%";
      const std::string span = std::string("class=\"ratio ") + (better ? "better" : "worse") + "\" title=\"" +
                               (better ? "better" : "worse") + "\">" + text;
      EXPECT_NE(cmp.find(span), std::string::npos) << kFigures[i].Name << " " << span;
    }
  }
  // A column without GPU figures says why.
  for (size_t k : picked) {
    if (reports[k].GPU) continue;
    EXPECT_NE(cmp.find(">skipped (-skip-gpu)<"), std::string::npos);
  }
}

// Every filter and sort of the browse page, walked page by page, lists
// exactly the seeded reports it should, in order: newest first, or best
// first by the sort figure with the reports that did not measure it left
// out and ties newest first, the same on every page.
TEST_P(PagesTest, BrowseListsExactlyTheMatchingReportsInOrder) {
  const auto reports = seededWithTies();
  std::vector<std::string> slugs;
  std::vector<SeededRow> rows;
  submitAll(reports, slugs, rows);
  ASSERT_EQ(std::count(slugs.begin(), slugs.end(), ""), 0);

  using Match = std::function<bool(const SeededRow&)>;
  const Match any = [](const SeededRow&) { return true; };
  const std::string chip = seed::kChips[2].Name, chip0 = seed::kChips[0].Name;
  const std::string distribution = seed::kDistributions[1];
  struct Case {
    std::string query;
    Match match;
    std::optional<size_t> sort;
  };
  const std::vector<Case> cases = {
      {"", any, std::nullopt},
      {"chip=" + urlEncode(chip), [&](const SeededRow& r) { return r.Chip == chip; }, std::nullopt},
      {"host=node-3", [](const SeededRow& r) { return r.Host == "node-3"; }, std::nullopt},
      {"distribution=" + urlEncode(distribution), [&](const SeededRow& r) { return r.Distribution == distribution; },
       std::nullopt},
      {"gpu=yes", [](const SeededRow& r) { return r.GPUMeasured; }, std::nullopt},
      {"gpu=no", [](const SeededRow& r) { return !r.GPUMeasured; }, std::nullopt},
      {"warnings=yes", [](const SeededRow& r) { return r.Warnings; }, std::nullopt},
      {"warnings=no", [](const SeededRow& r) { return !r.Warnings; }, std::nullopt},
      {"host=nobody", [](const SeededRow&) { return false; }, std::nullopt},
      // Ties in the middle and missing figures; higher is better.
      {"sort=triad_mib_s", any, figureAt("triad_mib_s")},
      // Ties, lower is better.
      {"sort=pointer_chase_ns", any, figureAt("pointer_chase_ns")},
      // Missing figures, lower is better.
      {"sort=sync_write_us", any, figureAt("sync_write_us")},
      // A two-way tie at the top; not a default column.
      {"sort=gpu_device_copy_gb_s", any, figureAt("gpu_device_copy_gb_s")},
      {"chip=" + urlEncode(chip0) + "&gpu=no&sort=single_core_fp_gflops",
       [&](const SeededRow& r) { return r.Chip == chip0 && !r.GPUMeasured; }, figureAt("single_core_fp_gflops")},
      {"distribution=" + urlEncode(distribution) + "&warnings=no&sort=triad_mib_s",
       [&](const SeededRow& r) { return r.Distribution == distribution && !r.Warnings; }, figureAt("triad_mib_s")},
  };
  const std::vector<size_t> defaultColumns = {figureAt("single_core_fp_gflops"), figureAt("all_core_fp_gflops"),
                                              figureAt("triad_mib_s"), figureAt("pointer_chase_ns"),
                                              figureAt("sequential_read_mib_s")};
  for (const auto& c : cases) {
    SCOPED_TRACE("/?" + c.query);
    // The expected order from the seed: submission order is receiving order.
    std::vector<size_t> expected;
    for (size_t k = rows.size(); k-- > 0;)
      if (c.match(rows[k]) && (!c.sort || rows[k].Figures[*c.sort])) expected.push_back(k);
    if (c.sort) {
      const bool lower = kFigures[*c.sort].LowerIsBetter;
      std::stable_sort(expected.begin(), expected.end(), [&](size_t a, size_t b) {
        const double x = *rows[a].Figures[*c.sort], y = *rows[b].Figures[*c.sort];
        return lower ? x < y : x > y;
      });
    }
    std::vector<size_t> columns = defaultColumns;
    if (c.sort && std::find(columns.begin(), columns.end(), *c.sort) == columns.end()) columns.push_back(*c.sort);

    std::vector<std::string> seen;
    for (int p = 1; p <= 20; ++p) {
      const std::string target = "/?" + c.query + (c.query.empty() ? "" : "&") + "page=" + std::to_string(p);
      const std::string html = page(target);
      const std::string rest = html.substr(html.find("<table class=\"browse\">"));
      const std::regex row("<tr><th scope=\"row\"><a href=\"/r/([^\"]+)\">.*?</tr>");
      for (auto it = std::sregex_iterator(rest.begin(), rest.end(), row); it != std::sregex_iterator(); ++it) {
        const std::string slug = (*it)[1], tr = it->str();
        const auto k = std::find(slugs.begin(), slugs.end(), slug) - slugs.begin();
        ASSERT_LT(static_cast<size_t>(k), slugs.size()) << "an unknown report " << slug;
        seen.push_back(slug);
        // The row shows the report's own chip and figures.
        EXPECT_NE(markup::visibleText(tr).find(rows[k].Chip), std::string::npos) << tr;
        std::vector<std::string> nums;
        const std::regex num("<td class=\"num[^\"]*\">([^<]*)</td>");
        for (auto n = std::sregex_iterator(tr.begin(), tr.end(), num); n != std::sregex_iterator(); ++n)
          nums.push_back((*n)[1]);
        ASSERT_EQ(nums.size(), columns.size()) << tr;
        for (size_t col = 0; col < columns.size(); ++col) {
          const auto& v = rows[k].Figures[columns[col]];
          EXPECT_EQ(nums[col], v ? shown(*v, kFigures[columns[col]].Decimals) : "not measured")
              << kFigures[columns[col]].Name << " of report " << k;
        }
      }
      if (seen.empty()) {
        EXPECT_NE(html.find("No report matches."), std::string::npos);
      }
      if (html.find("rel=\"next\"") == std::string::npos) break;
    }
    std::vector<std::string> want;
    for (size_t k : expected) want.push_back(slugs[k]);
    EXPECT_EQ(seen, want);
  }
}

TEST_P(PagesTest, HostPageFleetPanelAndHistoryApiShowTheSameMarks) {
  const auto t0 = sys_days{2026y / 10 / 1} + 0h;
  // Eight quiet runs per host (every figure steady), then what sets each
  // host apart: "steady" loses 21% of its triad on the night its kernel
  // changes and keeps the new level; "slipping" drops 12% on its newest
  // run; "disturbed" drops 30% on a run whose compute stage other load
  // disturbed, then recovers; "updated" changes kernel and nothing else;
  // "faster" gains 20%.
  const std::string kOld = "6.1.0-18-amd64", kNew = "6.1.0-21-amd64";
  struct Night {
    double triad;
    bool newKernel = false, disturbed = false;
  };
  const std::map<std::string, std::vector<Night>> tails = {
      {"steady", {{790, true}, {790, true}}},
      {"slipping", {{880}}},
      {"disturbed", {{700, false, true}, {1000}}},
      {"updated", {{1000, true}, {1000, true}}},
      {"faster", {{1200}, {1200}}},
  };
  std::map<std::string, std::vector<std::string>> slugs;
  int hour = 0;
  for (const auto& [host, tail] : tails) {
    std::vector<Night> nights(8, Night{1000});
    nights.insert(nights.end(), tail.begin(), tail.end());
    for (const auto& n : nights) {
      Report r = seed::base(host, "Chip A", t0 + hours(hour++));
      r.Memory.TriadMiBPerSecond = n.triad;
      r.Platform.Kernel = n.newKernel ? kNew : kOld;
      if (n.disturbed) {
        r.Conditions = RunConditions{};
        r.Conditions->Compute = StageConditions{10, 40.0, 0.0, std::nullopt, std::nullopt};
      }
      slugs[host].push_back(submit(r));
    }
  }

  // The marks table of a host page: one visible text per row, by class.
  auto marksOf = [&](const std::string& host) {
    const std::string html = page("/host/" + host);
    const std::regex row("<tr class=\"(regression|improvement|disturbed)\">(.*?)</tr>");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), row); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1].str() + ": " + markup::visibleText((*it)[2].str()));
    return out;
  };
  auto history = [&](const std::string& host, const std::string& query = "") {
    RawReply r = get("/api/hosts/" + host + "/history" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], "application/json");
    return json::parse(r.body, nullptr, false);
  };

  // The step is marked once, confirmed, on the run where it starts, and
  // names the kernel change; the run after it is the new level.
  const auto steady = marksOf("steady");
  ASSERT_EQ(steady.size(), 1u) << ::testing::PrintToString(steady);
  EXPECT_EQ(steady[0].rfind("regression: ", 0), 0u) << steady[0];
  EXPECT_NE(steady[0].find("STREAM triadregression, confirmed790 MiB/s1,000 MiB/s21.0% worsesince kernel " + kOld +
                           " \u2192 " + kNew),
            std::string::npos)
      << steady[0];
  const std::string steadyPage = page("/host/steady");
  EXPECT_NE(steadyPage.find("href=\"/r/" + slugs["steady"][8] + "\">"), std::string::npos);
  const std::string triadChart = steadyPage.substr(steadyPage.find("id=\"trend-triad_mib_s\""));
  const std::string triadSvg = triadChart.substr(0, triadChart.find("</svg>"));
  EXPECT_NE(triadSvg.find("class=\"point regression\""), std::string::npos);
  EXPECT_NE(triadSvg.find("class=\"noiseband\""), std::string::npos);
  EXPECT_NE(triadSvg.find("class=\"platform\""), std::string::npos);

  json h = history("steady");
  ASSERT_TRUE(h.is_object());
  EXPECT_EQ(h["host"], "steady");
  ASSERT_EQ(h["runs"].size(), 10u);
  for (size_t k = 0; k < 10; ++k) {
    const json& run = h["runs"][k];
    EXPECT_EQ(run["slug"], slugs["steady"][k]);  // oldest first
    EXPECT_EQ(run["url"].get<std::string>().substr(run["url"].get<std::string>().rfind('/') + 1), slugs["steady"][k]);
    EXPECT_TRUE(run["generated_at"].is_string());
    EXPECT_TRUE(run["received_at"].is_string());
    EXPECT_EQ(run["figures"]["triad_mib_s"], k < 8 ? 1000.0 : 790.0);
    EXPECT_TRUE(run["figures"]["ai_int8_tops"].is_null());
    if (k != 8) {
      EXPECT_EQ(run["marks"], json::array()) << k;
    }
  }
  const json want = json::parse(R"([{"figure": "triad_mib_s", "kind": "regression", "confirmed": true,
      "change": -0.21, "baseline": 1000.0,
      "platform_changes": [{"field": "kernel", "from": "6.1.0-18-amd64", "to": "6.1.0-21-amd64"}]}])");
  ASSERT_EQ(h["runs"][8]["marks"].size(), 1u) << h["runs"][8]["marks"].dump();
  EXPECT_NEAR(h["runs"][8]["marks"][0]["change"].get<double>(), -0.21, 1e-12);
  json got = h["runs"][8]["marks"];
  got[0]["change"] = -0.21;
  EXPECT_EQ(got, want);
  // limit: the newest runs, still oldest first and judged on the whole
  // history.
  json last = history("steady", "?limit=2");
  ASSERT_EQ(last["runs"].size(), 2u);
  EXPECT_EQ(last["runs"][0]["slug"], slugs["steady"][8]);
  EXPECT_EQ(last["runs"][0]["marks"], h["runs"][8]["marks"]);

  // A drop on the newest run is suspected, not confirmed.
  const auto slipping = marksOf("slipping");
  ASSERT_EQ(slipping.size(), 1u);
  EXPECT_NE(slipping[0].find("STREAM triadregression, suspected880 MiB/s1,000 MiB/s12.0% worse"), std::string::npos)
      << slipping[0];
  EXPECT_EQ(history("slipping")["runs"][8]["marks"][0]["confirmed"], false);

  // A disturbed run is marked disturbed on the compute stage's figures, and
  // never regressed.
  const auto disturbed = marksOf("disturbed");
  ASSERT_FALSE(disturbed.empty());
  for (const auto& m : disturbed) EXPECT_EQ(m.rfind("disturbed: ", 0), 0u) << m;
  json d = history("disturbed");
  std::set<std::string> kinds, figures;
  for (const auto& m : d["runs"][8]["marks"]) {
    kinds.insert(m["kind"]);
    figures.insert(m["figure"]);
  }
  EXPECT_EQ(kinds, std::set<std::string>{"disturbed"});
  EXPECT_TRUE(figures.count("triad_mib_s"));
  EXPECT_FALSE(figures.count("sequential_read_mib_s"));  // the disk stage was quiet
  EXPECT_EQ(d["runs"][9]["marks"], json::array());

  // A kernel change alone is on the timeline, and no mark.
  EXPECT_TRUE(marksOf("updated").empty());
  EXPECT_NE(page("/host/updated").find(": kernel " + kOld + " \u2192 " + kNew + "</li>"), std::string::npos);

  const auto faster = marksOf("faster");
  ASSERT_EQ(faster.size(), 1u);
  EXPECT_NE(faster[0].find("STREAM triadimprovement, confirmed1,200 MiB/s1,000 MiB/s20.0% better"), std::string::npos)
      << faster[0];

  // The fleet panel lists the confirmed regression, with its change and the
  // kernel change, and no other host.
  const std::string browse = page("/");
  const size_t at = browse.find("id=\"fleet\"");
  const std::string fleet = browse.substr(at, browse.find("</section>", at) - at);
  EXPECT_NE(fleet.find(">steady<"), std::string::npos) << fleet;
  EXPECT_NE(markup::visibleText(fleet).find("21.0% worse than the baseline 1,000 MiB/s"), std::string::npos) << fleet;
  EXPECT_NE(fleet.find("since kernel " + kOld + " \u2192 " + kNew), std::string::npos) << fleet;
  for (const char* other : {">slipping<", ">disturbed<", ">updated<", ">faster<"})
    EXPECT_EQ(fleet.find(other), std::string::npos) << other;

  // Unknown hosts and bad limits.
  RawReply none = get("/api/hosts/nobody/history");
  EXPECT_EQ(none.status, 404);
  EXPECT_TRUE(json::parse(none.body, nullptr, false).contains("error")) << none.body;
  for (const char* bad : {"?limit=0", "?limit=501", "?limit=x"})
    EXPECT_EQ(get(std::string("/api/hosts/steady/history") + bad).status, 400) << bad;
}

TEST_P(PagesTest, UnknownThingsAre404AndBadQueriesAre400Pages) {
  const std::string slug = submit(seed::base("one", "Chip A", sys_days{2026y / 10 / 1} + 0h));
  const std::pair<std::string, int> cases[] = {
      {"/r/zzzzzzzzzzzz", 404},    {"/host/nobody", 404}, {"/compare?r=" + slug + ",zzzzzzzzzzzz", 404},
      {"/compare?r=" + slug, 400}, {"/compare", 400},     {"/compare?r=" + slug + "," + slug + ",a,b,c,d,e,f,g", 400},
      {"/?sort=nonsense", 400},    {"/?page=0", 400},     {"/?page=2x", 400},
      {"/?warnings=maybe", 400},   {"/?gpu=1", 400},      {"/?host=" + std::string(300, 'x'), 400},
  };
  for (const auto& [target, status] : cases) {
    RawReply r = get(target);
    EXPECT_EQ(r.status, status) << target;
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8") << target;
    EXPECT_NE(r.headers["content-security-policy"].find("default-src 'none'"), std::string::npos) << target;
    EXPECT_EQ(markup::structureError(r.body), "") << target;
    EXPECT_NE(r.body.find(status == 404 ? "<h1>Not found</h1>" : "<h1>Bad request</h1>"), std::string::npos) << target;
  }
  EXPECT_EQ(get("/compare?r=" + slug + "," + slug).status, 200);
  EXPECT_EQ(get("/?page=3&sort=random_read_us&warnings=no&gpu=yes").status, 200);
  RawReply css = get("/static/torvane.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.headers["content-type"], "text/css; charset=utf-8");
  EXPECT_NE(css.body.find("prefers-color-scheme:dark"), std::string::npos);
}

// One table of hostile texts over every page type, the error pages that
// echo what was asked for, the fleet panel and the CSV: each stays the text
// it was, and none becomes an element or an attribute.
TEST_P(PagesTest, HostileTextsStayTextOnEveryPage) {
  const auto t = sys_days{2026y / 10 / 1} + 0h;
  // A chip name with markup, quotes, a comma and a line break (CR and LF).
  const std::string hostileChip = "Chip \"A\", <b>bold</b> & co\r\nsecond line";
  std::string bad;
  // Eight steady runs, then two with the triad 37.5% lower: a confirmed
  // regression, so the host is on the fleet panel.
  for (int i = 0; i < 10; ++i) {
    Report r = seed::hostile(t + hours(i));
    r.Platform.Chip = hostileChip;
    r.Memory.TriadMiBPerSecond = i >= 8 ? 30000 : 48000;
    bad = submit(r);
  }
  const std::string good = submit(seed::base("plain", "Chip A", t + 10h));
  // A page shows a CR as U+FFFD (a browser would fold it away); the LF stays.
  const std::string pageChip = "Chip \"A\", <b>bold</b> & co\xEF\xBF\xBD\nsecond line";
  const std::vector<std::string> all = {seed::kHostileHost, seed::kHostileDevice, seed::kHostileWarning, pageChip};
  struct Case {
    std::string target;
    int status;
    std::vector<std::string> texts;  // each must read as it was
  };
  const std::vector<Case> cases = {
      {"/r/" + bad, 200, all},
      {"/compare?r=" + good + "," + bad, 200, {seed::kHostileHost, seed::kHostileDevice, pageChip}},
      {"/host/" + urlEncode(seed::kHostileHost), 200, all},
      {"/", 200, all},
      {"/?chip=" + urlEncode(hostileChip), 200, all},
      {"/?host=" + urlEncode(seed::kHostileHost) + "&distribution=" + urlEncode(seed::kHostileDevice),
       200,
       {seed::kHostileHost}},  // the filters' values are attributes: checked by the structure
      {"/host/" + urlEncode(seed::kHostileWarning), 404, {seed::kHostileWarning}},
      {"/compare?r=" + good + "," + urlEncode(seed::kHostileHost), 404, {seed::kHostileHost}},
      {"/?sort=" + urlEncode(seed::kHostileDevice), 400, {seed::kHostileDevice}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawReply r = get(c.target);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 500);
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(markup::structureError(r.body), "");
    const std::string& html = r.body;
    // No element or attribute came from a report.
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("<img"), std::string::npos);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    for (const auto& attr : markup::attributeNames(html)) EXPECT_NE(attr.rfind("on", 0), 0u) << attr;
    // (as text, escaped, the payloads still read " onmouseover=&quot;" and
    // " onerror=alert": only a real quote would make an attribute)
    EXPECT_EQ(html.find(" onmouseover=\""), std::string::npos);
    // And a reader sees each text as it was submitted.
    const std::string text = markup::visibleText(html);
    for (const auto& t : c.texts) EXPECT_NE(text.find(t), std::string::npos) << t;
  }
  // The fleet panel names the hostile host as text.
  const std::string browse = get("/").body;
  const size_t at = browse.find("id=\"fleet\"");
  ASSERT_NE(at, std::string::npos);
  const std::string fleet = browse.substr(at, browse.find("</section>", at) - at);
  EXPECT_NE(markup::visibleText(fleet).find(seed::kHostileHost), std::string::npos) << fleet;

  // The CSV quotes a field with a quote, a comma, CR or LF (RFC 4180), and
  // leaves the markup as it is: a CSV is not HTML.
  RawReply csv = get("/api/reports.csv?host=" + urlEncode(seed::kHostileHost) + "&limit=1");
  ASSERT_EQ(csv.status, 200) << csv.body;
  const std::string quotedChip = "\"Chip \"\"A\"\", <b>bold</b> & co\r\nsecond line\"";
  ASSERT_NE(csv.body.find("," + seed::kHostileHost + "," + quotedChip + ","), std::string::npos) << csv.body;
  // Two lines (header and row), each ending in CRLF, once the quoted field
  // is taken out.
  std::string unquoted = csv.body;
  unquoted.erase(unquoted.find(quotedChip), quotedChip.size());
  EXPECT_EQ(std::count(unquoted.begin(), unquoted.end(), '\n'), 2) << csv.body;
  EXPECT_EQ(std::count(unquoted.begin(), unquoted.end(), '\r'), 2) << csv.body;
}

// A big fleet's panel shows the worst hosts and counts the others, rather
// than growing the page by a row per host.
TEST(FleetPanel, ShowsTheWorstAndCountsTheRest) {
  std::vector<FleetEntry> fleet;
  for (size_t i = 0; i < kFleetShown + 3; ++i) {
    FigureMark m;
    m.Figure = 4;
    m.Kind = MarkKind::Regression;
    m.Confirmed = true;
    m.Value = 1000;
    m.Baseline = 2000;
    m.Change = -0.9 + 0.01 * static_cast<double>(i);
    fleet.push_back({"host-" + std::to_string(i), "slug" + std::to_string(i), 0, {{"slug" + std::to_string(i), 0, m}}});
  }
  sortFleet(fleet);
  const std::string html = browsePage(BrowseQuery{}, {}, false, fleet);
  EXPECT_EQ(markup::structureError(html), "");
  EXPECT_NE(html.find(">host-0<"), std::string::npos);
  EXPECT_NE(html.find(">host-" + std::to_string(kFleetShown - 1) + "<"), std::string::npos);
  EXPECT_EQ(html.find(">host-" + std::to_string(kFleetShown) + "<"), std::string::npos);
  EXPECT_NE(html.find("And 3 more hosts whose latest runs regressed less"), std::string::npos);
  fleet.resize(kFleetShown);
  EXPECT_EQ(browsePage(BrowseQuery{}, {}, false, fleet).find("more host"), std::string::npos);
}

// The queries a server runs against a big reports table must each walk an
// index in its own order: a sort of the whole table costs a second a query.
// The browse page sorts in memory, so no figure has an index of its own.
// (SQLite's plan; PostgreSQL plans by table statistics, not by shape alone.)
TEST(StoreQueries, EachWalksAnIndexWithoutSorting) {
  ServerProcess server;
  const std::string db = backend("sqlite")->freshDatabase();
  ASSERT_TRUE(server.start({"--database", db})) << server.stderrText();  // creates the schema
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  const auto mark = [](int) { return std::string("?"); };
  const struct {
    std::string name, sql, index;
  } cases[] = {
      {"list", listSql(false, false, mark), "USING INDEX reports_received "},
      {"list by host", listSql(true, false, mark), "USING INDEX reports_host "},
      {"list by chip", listSql(false, true, mark), "USING INDEX reports_chip "},
      {"list by host and chip", listSql(true, true, mark), "USING INDEX reports_"},
      {"figures after an id", figuresAfterSql(mark), "USING INTEGER PRIMARY KEY"},
  };
  for (const auto& c : cases) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn, ("EXPLAIN QUERY PLAN " + c.sql).c_str(), -1, &st, nullptr), SQLITE_OK)
        << c.name << ": " << sqlite3_errmsg(conn);
    std::string plan;
    while (sqlite3_step(st) == SQLITE_ROW)
      plan += reinterpret_cast<const char*>(sqlite3_column_text(st, 3)) + std::string("\n");
    sqlite3_finalize(st);
    EXPECT_NE(plan.find(c.index), std::string::npos) << c.name << ":\n" << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << c.name << ":\n" << plan;
  }
  sqlite3_close(conn);
  EXPECT_EQ(backend("sqlite")->sql(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'reports' "
                                       "AND instr(name, 'reports_by_') > 0"),
            "");
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Backends, PagesTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

namespace {

// Headless Chromium against the pages: each page loads with no console
// message (a blocked script or load would log one) and its DOM holds the
// figures and the hostile texts as text. (Their layout and screenshots:
// page_layout_test.cpp.)
TEST(PagesInBrowser, EveryPageLoadsCleanAndShowsHostileTextsAsText) {
  // The test command installs it: a missing browser is a failure, not a skip.
  ASSERT_TRUE(std::filesystem::exists(Chromium::kBin)) << Chromium::kBin << " is not installed";
  ServerProcess server;
  ASSERT_TRUE(server.start({"--database", backend("sqlite")->freshDatabase(), "--rate-limit", "0"}))
      << server.stderrText();
  auto submit = [&](const Report& r) {
    RawReply reply =
        rawExchange(server.port(), httpRequest("POST", "/api/submit", encodeReport(r, JsonStyle::Compact).value));
    EXPECT_EQ(reply.status, 201) << reply.body;
    return json::parse(reply.body, nullptr, false).value("slug", "");
  };
  std::string baseSlug, lastSlug;
  for (const auto& r : seed::reports(60, 5)) lastSlug = submit(r);
  const auto t = sys_days{2026y / 11 / 1} + 0h;
  for (int i = 0; i < 10; ++i) {
    Report r = seed::hostile(t + hours(i));
    r.Memory.TriadMiBPerSecond = i >= 8 ? 30000 : 48000;  // a confirmed regression on the last two runs
    baseSlug = submit(r);
  }

  const std::filesystem::path profile =
      std::filesystem::temp_directory_path() / ("torvane-chromium-" + std::to_string(getpid()));
  Chromium browser(profile);
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"report", "/r/" + baseSlug},
      {"compare", "/compare?r=" + lastSlug + "," + baseSlug},
      {"host", "/host/" + urlEncode(seed::kHostileHost)},
      {"browse", "/"},
      {"not-found", "/r/zzzzzzzzzzzz"},
  };
  for (const auto& [name, path] : pages) {
    SCOPED_TRACE(name);
    Finished dom = browser.run({"--dump-dom"}, server.base() + path);
    ASSERT_EQ(dom.status, 0) << dom.err;
    EXPECT_EQ(consoleLines(dom.err), "");
    // The DOM as the browser built it: no element came from a report.
    EXPECT_EQ(dom.out.find("<script"), std::string::npos);
    EXPECT_EQ(dom.out.find("<img"), std::string::npos);
    // (an event handler would be an attribute; the payloads' quotes are text)
    for (const auto& attr : markup::attributeNames(dom.out)) EXPECT_NE(attr.rfind("on", 0), 0u) << attr;
    if (name != "not-found") {
      const std::string text = markup::visibleText(dom.out);
      EXPECT_NE(text.find(seed::kHostileHost), std::string::npos);
      EXPECT_NE(text.find(seed::kHostileDevice), std::string::npos);
      EXPECT_NE(text.find(seed::kHostileWarning), std::string::npos);
    }
  }
  // The check above must be able to fail: the same report page, with the
  // same headers, through a proxy that adds what its policy refuses, logs a
  // console message; passed through unchanged, it logs none.
  std::mutex injectMu;
  std::string injected;
  HttpServer proxy([&](const HttpRequest& req, int) {
    RawReply r = rawExchange(server.port(), httpRequest("GET", req.target));
    std::string body = r.body;
    if (r.headers["content-type"].rfind("text/html", 0) == 0) {
      std::lock_guard lk(injectMu);
      body.insert(body.find("</main>"), injected);
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " Reply\r\n";
    for (const auto& [k, v] : r.headers)
      if (k != "content-length" && k != "connection") head += k + ": " + v + "\r\n";
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  });
  const std::pair<std::string, bool> controls[] = {
      {"", false},
      {"<script>document.title = 'ran'</script>", true},
      {"<p style=\"color: red\">inline style</p>", true},
      {"<img src=\"https://example.invalid/x.png\" alt=\"\">", true},
  };
  for (const auto& [addition, logs] : controls) {
    SCOPED_TRACE("added: [" + addition + "]");
    {
      std::lock_guard lk(injectMu);
      injected = addition;
    }
    Finished dom = browser.run({"--dump-dom"}, proxy.base() + "/r/" + baseSlug);
    ASSERT_EQ(dom.status, 0) << dom.err;
    EXPECT_NE(dom.out.find("Headline figures"), std::string::npos) << "the page did not come through the proxy";
    if (logs)
      EXPECT_NE(consoleLines(dom.err), "");
    else
      EXPECT_EQ(consoleLines(dom.err), "");
  }

  // The figures are on the pages as text too.
  Finished report = browser.run({"--dump-dom"}, server.base() + "/r/" + baseSlug);
  EXPECT_NE(report.out.find("30,000 MiB/s"), std::string::npos);
  Finished host = browser.run({"--dump-dom"}, server.base() + "/host/" + urlEncode(seed::kHostileHost));
  EXPECT_NE(markup::visibleText(host.out).find("30,000 MiB/s48,000 MiB/s37.5% worse"), std::string::npos);
  std::filesystem::remove_all(profile);
  // Every request the pages made was to this server, and the style sheet was
  // among them.
  EXPECT_NE(server.stderrText().find("GET \"/static/torvane.css\" 200"), std::string::npos);
}

}  // namespace
