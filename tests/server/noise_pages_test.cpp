// SPDX-License-Identifier: Apache-2.0
// Repeated runs on a seeded database, once per storage back-end: the compare
// page says "within noise" where the runs' values cannot tell two figures
// apart and keeps the colour where they can, and a host's history judges a
// run against its own stored spread.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "backends.hpp"
#include "figures.hpp"
#include "json.hpp"
#include "pages/markup_check.hpp"
#include "seed.hpp"
#include "server_harness.hpp"
#include "spread.hpp"
#include "store_fixture.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono;

// Gives the report a "repeat" entry for each listed figure, with the
// headline set to the median, as a repeated run writes them.
void repeatFigures(Report& r, const std::map<std::string, std::vector<double>>& values) {
  RepeatedRun rep;
  for (FigureSlot& slot : figureSlots(r)) {
    const auto it = values.find(slot.Path);
    if (it == values.end()) continue;
    rep.Repetitions = static_cast<int64_t>(it->second.size());
    FigureSpread f;
    f.Figure = slot.Path;
    ASSERT_TRUE(summarizeFigure(it->second, {}, f));
    *slot.Value = f.Median;
    rep.Figures.push_back(f);
  }
  r.Repeat = rep;
}

// The ratio span of a figure's row in one compare column: its class, title
// and visible text.
std::string ratioIn(const std::string& page, const std::string& label) {
  const size_t row = page.find("<th scope=\"row\">" + label);
  if (row == std::string::npos) return "<no row " + label + ">";
  const size_t span = page.find("<span class=\"ratio", row);
  const size_t end = page.find("</td>", span);
  if (span == std::string::npos || end > page.find("</tr>", row)) return "<no ratio>";
  return page.substr(span, end - span);
}

class NoisePagesTest : public DatabaseOnBackend {
 protected:
  void SetUp() override {
    DatabaseOnBackend::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server_.start({"--database", db_, "--rate-limit", "0"})) << server_.stderrText();
  }

  std::string submit(const Report& r) {
    auto body = encodeReport(r, JsonStyle::Compact);
    EXPECT_FALSE(body.err);
    RawReply reply = rawExchange(server_.port(), httpRequest("POST", "/api/submit", body.value));
    EXPECT_EQ(reply.status, 201) << reply.body;
    auto j = json::parse(reply.body, nullptr, false);
    return j.is_object() && j.contains("slug") ? j["slug"].get<std::string>() : "";
  }

  std::string page(const std::string& target) {
    RawReply r = rawExchange(server_.port(), httpRequest("GET", target));
    EXPECT_EQ(r.status, 200) << target << ": " << r.body.substr(0, 300);
    EXPECT_EQ(markup::structureError(r.body), "") << target;
    return r.body;
  }

  ServerProcess server_;
};

TEST_P(NoisePagesTest, OverlappingSpreadsReadWithinNoiseSeparatedOnesKeepTheirColour) {
  const auto t0 = sys_days{2026y / 11 / 1} + 0h;
  Report base = seed::base("alpha", "Chip A", t0);
  repeatFigures(base, {{"cpu.single_core_fp_gflops", {100, 102, 104}},
                       {"memory.triad_mib_s", {1000, 1010, 1020}},
                       {"memory.pointer_chase_ns", {100, 101, 102, 103, 106}},
                       {"disk.sequential_read_mib_s", {2000, 2010, 2020, 2030, 2040}}});
  Report other = seed::base("beta", "Chip A", t0 + hours(1));
  repeatFigures(other, {// +3%, ranges 100-104 and 103-107 overlap
                        {"cpu.single_core_fp_gflops", {103, 105, 107}},
                        // +20%, ranges apart
                        {"memory.triad_mib_s", {1200, 1210, 1220}},
                        // five each, ranges overlap, but the rank test sees a
                        // shift (U = 2, p = 0.032): +5% slower
                        {"memory.pointer_chase_ns", {104, 105, 107, 108, 109}},
                        // five each, interleaved (U = 6, p = 0.19): +1%
                        {"disk.sequential_read_mib_s", {2015, 2025, 2035, 2045, 2090}}});
  // Not repeated: one value, inside the baseline's range.
  Report single = seed::base("gamma", "Chip A", t0 + hours(2));
  single.CPU.SingleCoreFPGFLOPS = 103;
  single.Memory.TriadMiBPerSecond = 1010;

  const std::string a = submit(base), b = submit(other), c = submit(single);
  const std::string cmp = page("/compare?r=" + a + "," + b);

  EXPECT_EQ(markup::visibleText(ratioIn(cmp, "Single-core FP")), "+3% within noise");
  EXPECT_NE(ratioIn(cmp, "Single-core FP").find("class=\"ratio same\" title=\"within noise\""), std::string::npos);
  EXPECT_NE(ratioIn(cmp, "STREAM triad").find("class=\"ratio better\" title=\"better\">+20%"), std::string::npos)
      << ratioIn(cmp, "STREAM triad");
  EXPECT_NE(ratioIn(cmp, "Pointer chase").find("class=\"ratio worse\" title=\"worse\">+5%"), std::string::npos)
      << ratioIn(cmp, "Pointer chase");
  EXPECT_NE(ratioIn(cmp, "Sequential read").find("title=\"within noise\""), std::string::npos)
      << ratioIn(cmp, "Sequential read");
  // A figure that neither run repeated keeps today's colours.
  EXPECT_EQ(ratioIn(cmp, "Multi-core FP").find("within noise"), std::string::npos);
  // Each repeated figure shows its spread: 100, 102, 104 deviate by 2, 0, 2.
  EXPECT_NE(cmp.find("102.0<span class=\"spread\"> \u00b1\u00a02.0%</span>"), std::string::npos);

  // The report page shows the spread beside the headline figure and in the
  // CPU details; a figure that was not repeated shows none.
  const std::string report = page("/r/" + a);
  EXPECT_NE(report.find(">102.0 GFLOPS \u00b1 2.0% (3 runs)</td>"), std::string::npos);
  EXPECT_NE(report.find("<th scope=\"row\">Single-core FP</th><td>102.0 GFLOPS \u00b1 2.0% (3 runs)</td>"),
            std::string::npos);
  EXPECT_NE(report.find(">300.0 GFLOPS</td>"), std::string::npos);

  // A single run's value inside the baseline's range is within noise; the
  // same run's triad, 1,010 inside 1,000 to 1,020, too.
  const std::string withSingle = page("/compare?r=" + a + "," + c);
  EXPECT_NE(ratioIn(withSingle, "Single-core FP").find("within noise"), std::string::npos);
  // Two runs that were not repeated are never within noise.
  const std::string plain = page("/compare?r=" + c + "," + c);
  EXPECT_EQ(plain.find("within noise"), std::string::npos);
}

TEST_P(NoisePagesTest, AHostsHistoryTakesEachRunsStoredSpreadAsItsNoise) {
  const auto t0 = sys_days{2026y / 11 / 5} + 0h;
  // Two hosts, eight steady runs each, then a run 20% slower on single-core
  // FP: repeated with a 2% spread on "quiet" (a suspected regression: 20%
  // is over 5 noise widths of 1.4826 x 2%, even widened by the uncertainty
  // of a baseline of eight runs), with a 6.5% spread on "noisy".
  for (const char* host : {"quiet", "noisy"}) {
    for (int k = 0; k < 8; ++k) {
      Report r = seed::base(host, "Chip A", t0 + hours(k));
      r.CPU.SingleCoreFPGFLOPS = 100;
      submit(r);
    }
  }
  Report quiet = seed::base("quiet", "Chip A", t0 + hours(9));
  repeatFigures(quiet, {{"cpu.single_core_fp_gflops", {78.4, 80, 81.6}}});  // deviations 1.6, 0, 1.6: 2%
  submit(quiet);
  Report noisy = seed::base("noisy", "Chip A", t0 + hours(9));
  repeatFigures(noisy, {{"cpu.single_core_fp_gflops", {74.8, 80, 85.2}}});  // deviations 5.2: 6.5%
  submit(noisy);

  const std::regex regRow("<tr class=\"regression\">(.*?)</tr>");
  auto marked = [&](const std::string& host) {
    const std::string html = page("/host/" + host);
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), regRow); it != std::sregex_iterator(); ++it)
      out.push_back(markup::visibleText((*it)[1].str()));
    return out;
  };
  const auto q = marked("quiet");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_NE(q[0].find("Single-core FP"), std::string::npos) << q[0];
  EXPECT_TRUE(marked("noisy").empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, NoisePagesTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
