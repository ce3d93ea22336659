// SPDX-License-Identifier: Apache-2.0
// The pages over what is stored: the same on both back-ends for the same
// reports, the same after a restart, and fed by every server that shares
// the database.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "backends.hpp"
#include "figures.hpp"
#include "json.hpp"
#include "pages/markup_check.hpp"
#include "seed.hpp"
#include "server_harness.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono;

std::string bodyOf(const Report& r) {
  auto e = encodeReport(r, JsonStyle::Compact);
  EXPECT_FALSE(e.err) << e.err.message();
  return e.value;
}

std::string submitBody(const ServerProcess& s, const std::string& body) {
  RawReply r = rawExchange(s.port(), httpRequest("POST", "/api/submit", body));
  EXPECT_EQ(r.status, 201) << r.body;
  auto j = json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("slug") ? j["slug"].get<std::string>() : "";
}

std::string fetch(const ServerProcess& s, const std::string& target) {
  RawReply r = rawExchange(s.port(), httpRequest("GET", target));
  EXPECT_EQ(r.status, 200) << target << ": " << r.body.substr(0, 300);
  return r.body;
}

// The text of a report page's cell of one figure row.
std::string rankCell(const std::string& page, const std::string& figure) {
  const size_t row = page.find("id=\"f-" + figure + "\"");
  if (row == std::string::npos) return "<no row " + figure + ">";
  const size_t at = page.find("class=\"rank\">", row);
  if (at == std::string::npos) return "<no rank>";
  const size_t from = page.find('>', at) + 1;
  return markup::visibleText(page.substr(from, page.find("</td>", from) - from));
}

// Where two texts part, with some of each around it ("" when equal).
std::string difference(const std::string& a, const std::string& b) {
  if (a == b) return "";
  const size_t at = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
  const size_t from = at < 200 ? 0 : at - 200;
  return "at byte " + std::to_string(at) + ":\n" + a.substr(from, 400) + "\n--- against ---\n" + b.substr(from, 400);
}

// Hosts with a history the fleet panel reads: "steady" stepped 20% down on
// its last two runs (a confirmed regression), "fine" stayed within its noise.
std::vector<Report> histories() {
  const auto t0 = sys_days{2026y / 10 / 1} + 0h;
  const std::pair<const char*, double> runs[] = {
      {"steady", 1000}, {"steady", 1010}, {"steady", 990}, {"steady", 1000}, {"steady", 1005}, {"steady", 995},
      {"steady", 1000}, {"steady", 1010}, {"steady", 990}, {"steady", 800},  {"steady", 800},  {"fine", 1000},
      {"fine", 1000},   {"fine", 960},    {"fine", 1000},  {"fine", 990},    {"fine", 1010},   {"fine", 1000},
      {"fine", 995},    {"fine", 1005},   {"fine", 1000}};
  std::vector<Report> out;
  for (size_t i = 0; i < std::size(runs); ++i) {
    Report r = seed::base(runs[i].first, seed::kChips[1].Name, t0 + hours(static_cast<int64_t>(i)));
    r.Memory.TriadMiBPerSecond = runs[i].second;
    out.push_back(r);
  }
  return out;
}

std::string fleetPanel(const std::string& browse) {
  const size_t at = browse.find("id=\"fleet\"");
  if (at == std::string::npos) return "<no fleet panel>";
  return browse.substr(at, browse.find("</section>", at) - at);
}

// The seeded reports of both comparisons: varied ones, ties, missing
// figures, hostile text and the histories.
std::vector<std::string> seededBodies() {
  std::vector<std::string> out;
  for (const auto& r : seed::reports(60, 17)) out.push_back(bodyOf(r));
  Report tie = seed::base("tie-a", seed::kChips[0].Name, sys_days{2026y / 9 / 30} + 0h);
  out.push_back(bodyOf(tie));
  tie.Platform.Hostname = "tie-b";
  out.push_back(bodyOf(tie));
  out.push_back(bodyOf(seed::hostile(sys_days{2026y / 9 / 30} + 1h)));
  for (const auto& r : histories()) out.push_back(bodyOf(r));
  return out;
}

// Both back-ends, one server each on a fresh database, fed the same reports
// in the same order: every page, reply and CSV must be the same but for the
// slugs, which are random.
TEST(StoredPages, BothBackEndsGiveTheSamePagesForTheSameReports) {
  const std::vector<std::string> bodies = seededBodies();
  std::set<std::string> hosts, chips, distributions;
  for (const auto& body : bodies) {
    auto r = decodeReport(body);
    ASSERT_FALSE(r.err) << r.err.message();
    hosts.insert(r.value.Platform.Hostname);
    chips.insert(r.value.Platform.Chip);
    distributions.insert(r.value.Platform.Distribution);
  }
  struct Side {
    Backend* be = nullptr;
    ServerProcess server;
    std::vector<std::string> slugs;
  };
  Side sides[2];
  const char* names[] = {"sqlite", "postgres"};
  for (int i = 0; i < 2; ++i) {
    sides[i].be = backend(names[i]);
    ASSERT_EQ(sides[i].be->unavailable(), "");
    ASSERT_TRUE(sides[i].server.start(
        {"--database", sides[i].be->freshDatabase(), "--rate-limit", "0", "--public-url", "https://results.example"}))
        << sides[i].server.stderrText();
  }
  for (const auto& body : bodies)
    for (auto& side : sides) side.slugs.push_back(submitBody(side.server, body));

  std::vector<std::string> targets = {"/",
                                      "/?page=2",
                                      "/?gpu=yes",
                                      "/?gpu=no",
                                      "/?warnings=yes",
                                      "/?warnings=no",
                                      "/api/reports?limit=500",
                                      "/api/reports.csv?limit=500"};
  for (const auto& f : kFigures) {
    targets.push_back("/?sort=" + std::string(f.Name));
    targets.push_back("/?sort=" + std::string(f.Name) + "&page=2&gpu=yes");
  }
  for (const auto& h : hosts) targets.push_back("/host/" + urlEncode(h));
  for (const auto& c : chips) targets.push_back("/?chip=" + urlEncode(c));
  for (const auto& d : distributions) targets.push_back("/?distribution=" + urlEncode(d) + "&sort=triad_mib_s");
  // Slug targets name the report by its index, each side with its own slug.
  auto mark = [](size_t k) { return std::string("{").append(std::to_string(k)).append("}"); };
  for (size_t k = 0; k < bodies.size(); ++k) {
    targets.push_back("/r/" + mark(k));
    targets.push_back("/compare?r=" + mark(k) + "," + mark((k + 1) % bodies.size()) + "," +
                      mark((k + 2) % bodies.size()));
  }
  auto withSlugs = [&](std::string target, const Side& side) {
    for (size_t k = 0; k < side.slugs.size(); ++k)
      for (size_t at; (at = target.find(mark(k))) != std::string::npos;)
        target.replace(at, mark(k).size(), side.slugs[k]);
    return target;
  };
  auto withoutSlugs = [&](std::string text, const Side& side) {
    for (size_t k = 0; k < side.slugs.size(); ++k)
      for (size_t at; (at = text.find(side.slugs[k])) != std::string::npos;)
        text.replace(at, side.slugs[k].size(), mark(k));
    return text;
  };
  for (const auto& target : targets) {
    const std::string a = withoutSlugs(fetch(sides[0].server, withSlugs(target, sides[0])), sides[0]);
    const std::string b = withoutSlugs(fetch(sides[1].server, withSlugs(target, sides[1])), sides[1]);
    EXPECT_EQ(difference(a, b), "") << target;
  }
  // The comparison saw what it should: ranks, a regression, the hostile text.
  const std::string report = fetch(sides[0].server, "/r/" + sides[0].slugs[0]);
  EXPECT_NE(rankCell(report, "single_core_fp_gflops").find("faster than"), std::string::npos);
  EXPECT_NE(fleetPanel(fetch(sides[0].server, "/")).find(">steady<"), std::string::npos);
}

class StoredPagesTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    be_ = backend(GetParam());
    ASSERT_NE(be_, nullptr) << GetParam();
    ASSERT_EQ(be_->unavailable(), "");
  }
  Backend* be_ = nullptr;
};

// The ranks and the fleet panel are caches over the database: a restarted
// server rebuilds them to the same pages, and a report stored through
// another server on the same database reaches them.
TEST_P(StoredPagesTest, ARestartKeepsRanksAndASecondServersReportsReachThem) {
  const std::string db = be_->freshDatabase();
  const std::vector<std::string> args = {"--database", db, "--rate-limit", "0"};
  std::vector<std::string> slugs;
  std::vector<Report> reports = seed::reports(40, 23);
  for (const auto& r : histories()) reports.push_back(r);
  std::map<std::string, std::string> before;  // target -> page
  {
    ServerProcess first;
    ASSERT_TRUE(first.start(args)) << first.stderrText();
    for (const auto& r : reports) slugs.push_back(submitBody(first, bodyOf(r)));
    for (const std::string& target :
         std::vector<std::string>{"/r/" + slugs[0], "/r/" + slugs[17], "/", "/host/steady", "/?sort=triad_mib_s"})
      before[target] = fetch(first, target);
    first.signal(SIGTERM);
    first.wait();
  }
  ASSERT_NE(fleetPanel(before["/"]).find(">steady<"), std::string::npos) << before["/"];

  ServerProcess restarted;
  ASSERT_TRUE(restarted.start(args)) << restarted.stderrText();
  for (const auto& [target, page] : before) EXPECT_EQ(difference(fetch(restarted, target), page), "") << target;

  // Through a second server: a report faster than all on single-core FP, and
  // two runs that regress host "fine".
  ServerProcess second;
  ASSERT_TRUE(second.start(args)) << second.stderrText();
  Report fastest = seed::base("newcomer", seed::kChips[0].Name, sys_days{2026y / 11 / 1} + 0h);
  fastest.CPU.SingleCoreFPGFLOPS = 1000;
  const std::string slug = submitBody(second, bodyOf(fastest));
  for (int k = 1; k <= 2; ++k) {
    Report slower = histories().back();
    slower.GeneratedAt += hours(k);
    slower.Memory.TriadMiBPerSecond = 500;
    submitBody(second, bodyOf(slower));
    reports.push_back(slower);
  }
  size_t sameChip = 1, measured = 1;
  for (const auto& r : reports) {
    sameChip += r.Platform.Chip == fastest.Platform.Chip && r.CPU.SingleCoreFPGFLOPS != 0;
    measured += r.CPU.SingleCoreFPGFLOPS != 0;
  }
  const std::string mine = fetch(restarted, "/r/" + slug);
  EXPECT_EQ(rankCell(mine, "single_core_fp_gflops"), "faster than " + std::to_string((measured - 1) * 100 / measured) +
                                                         "% of " + std::to_string(measured) + " reports; 1st of " +
                                                         std::to_string(sameChip) + " with this chip");
  // An older report now counts one more beside it.
  const std::string older = rankCell(fetch(restarted, "/r/" + slugs[0]), "single_core_fp_gflops");
  EXPECT_NE(older.find(" of " + std::to_string(measured) + " reports"), std::string::npos) << older;
  const std::string fleet = fleetPanel(fetch(restarted, "/"));
  EXPECT_NE(fleet.find(">fine<"), std::string::npos) << fleet;
  EXPECT_NE(fleet.find(">steady<"), std::string::npos) << fleet;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Backends, StoredPagesTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });
