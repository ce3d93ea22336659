// SPDX-License-Identifier: Apache-2.0
#include "baseline.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "json.hpp"
#include "support/http_server.hpp"

namespace {

// Builds small reports by hand, compares them with compareWithBaseline and checks the resulting
// changes, their text, Markdown and JSON renderings, and the loading of a baseline from a file or
// a server. This helper picks one figure out of a comparison by its short name and gives nullptr
// when the comparison has no entry for it. The pointer refers into the comparison's own list, so
// the comparison has to outlive it. The tests with a limit pass it in percent, and a figure's
// direction decides whether a rise or a fall counts as worse.
const FigureChange* find(const BaselineComparison& c, std::string_view name) {
  for (const auto& ch : c.Changes)
    if (ch.Info->Name == name) return &ch;
  return nullptr;
}

std::string writeTemp(const std::string& name, const std::string& text) {
  // The process id keeps test runs that share the temporary directory from overwriting each
  // other's files.
  const std::string path = ::testing::TempDir() + "/" + name + "-" + std::to_string(getpid());
  // The unnamed stream is closed at the end of this statement, so the text is on file before the
  // path is used.
  std::ofstream(path) << text;
  return path;
}

// A report whose single-core FP was measured once per value, repeated when
// there is more than one.
Report withSingleCore(const std::vector<double>& values) {
  // values must not be empty, because the median is read from it by index.
  Report r;
  r.Name = "torvane";
  r.Version = "1";
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  // The middle element for an odd count: {80, 88, 101} gives index 1, so 88. An even count would
  // give the upper of the two middle values.
  r.CPU.SingleCoreFPGFLOPS = sorted[sorted.size() / 2];
  // A single value leaves Repeat unset, so the comparison has no spread to weigh.
  if (values.size() > 1) {
    RepeatedRun rep;
    rep.Repetitions = static_cast<int64_t>(values.size());
    FigureSpread f;
    // The spread is keyed by section and name, while find() looks for the name without "cpu.".
    f.Figure = "cpu.single_core_fp_gflops";
    f.Values = values;
    f.Min = sorted.front(), f.Median = r.CPU.SingleCoreFPGFLOPS, f.Max = sorted.back();
    rep.Figures.push_back(f);
    r.Repeat = rep;
  }
  return r;
}

}  // namespace

// The change is relative to the baseline, so 100 to 80 is -20%. A fall is worse for throughput and
// a rise is worse for latency, and only a change beyond the limit is a regression: exactly 10% is
// worse but passes.
TEST(Baseline, DirectionLimitAndUnmeasuredFigures) {
  Report base, now;
  base.CPU.SingleCoreFPGFLOPS = 100, now.CPU.SingleCoreFPGFLOPS = 80;  // 20% worse
  base.CPU.AllCoreFPGFLOPS = 100, now.CPU.AllCoreFPGFLOPS = 90;        // exactly at the limit
  base.CPU.AllCoreIntGops = 100, now.CPU.AllCoreIntGops = 150;         // better
  base.Memory.PointerChaseNS = 100, now.Memory.PointerChaseNS = 125;   // lower is better: 25% worse
  base.Disk.RandomReadUs = 100, now.Disk.RandomReadUs = 50;            // lower is better: better
  // A figure that only one report has keeps its entry, with a change of 0 and no verdict against
  // it.
  base.Memory.CopyMiBPerSecond = 1000;                                 // not measured now
  const BaselineComparison c = compareWithBaseline(base, now, 10);

  const struct {
    const char* name;
    double change;
    bool worse, regression;
  } cases[] = {
      {"single_core_fp_gflops", -20, true, true}, {"all_core_fp_gflops", -10, true, false},
      {"all_core_int_gops", 50, false, false},    {"pointer_chase_ns", 25, true, true},
      {"random_read_us", -50, false, false},      {"copy_mib_s", 0, false, false},
  };
  for (const auto& k : cases) {
    const FigureChange* ch = find(c, k.name);
    // Stops before ch is dereferenced below.
    ASSERT_NE(ch, nullptr) << k.name;
    EXPECT_NEAR(ch->ChangePercent, k.change, 1e-9) << k.name;
    EXPECT_EQ(ch->Worse, k.worse) << k.name;
    EXPECT_EQ(ch->Regression, k.regression) << k.name;
  }
  EXPECT_TRUE(c.Regressed);
  EXPECT_EQ(find(c, "triad_mib_s"), nullptr) << "measured by neither report";
  EXPECT_FALSE(compareWithBaseline(base, base, 10).Regressed);
  // The largest loss is 25%, so a limit of 30 lets the same pair pass.
  EXPECT_FALSE(compareWithBaseline(base, now, 30).Regressed);
}

TEST(Baseline, RenderingsNameTheWorseFigures) {
  Report base, now;
  base.Name = now.Name = "torvane";
  base.CPU.SingleCoreFPGFLOPS = 100, now.CPU.SingleCoreFPGFLOPS = 50;
  base.Memory.CopyMiBPerSecond = now.Memory.CopyMiBPerSecond = 1000;
  BaselineComparison c = compareWithBaseline(base, now, 10);
  // The pipe character shows the difference between the formats: Markdown must escape it, JSON
  // must carry it unchanged.
  c.Source = "base|line.json";

  const std::string text = baselineText(c);
  EXPECT_NE(text.find("Single-core FP     : 100.0 GFLOPS -> 50.0 GFLOPS  (-50.0%)  worse\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("STREAM copy        : 1000 MiB/s -> 1000 MiB/s  (+0.0%)  same or better\n"), std::string::npos)
      << text;
  // The line ends after the first name, so the unchanged copy figure must not be listed.
  EXPECT_NE(text.find("Verdict            : worse by more than 10.0%: Single-core FP\n"), std::string::npos) << text;

  const std::string md = baselineMarkdown(c);
  EXPECT_NE(md.find("| Single-core FP | 100.0 GFLOPS | 50.0 GFLOPS | -50.0% | worse |\n"), std::string::npos) << md;
  EXPECT_NE(md.find("Baseline: base\\|line.json"), std::string::npos) << md;

  const auto j = nlohmann::json::parse(baselineJSON(c));
  EXPECT_EQ(j["source"], "base|line.json");
  EXPECT_EQ(j["regressed"], true);
  // Only the two figures set above appear; those measured by neither report are left out.
  ASSERT_EQ(j["figures"].size(), 2u);
  EXPECT_EQ(j["figures"][0]["name"], "single_core_fp_gflops");
  EXPECT_DOUBLE_EQ(j["figures"][0]["change_percent"].get<double>(), -50);
  EXPECT_EQ(j["figures"][0]["regression"], true);
}

TEST(Baseline, UnreadableOrForeignFilesAreNamed) {
  Report r;
  r.Name = "torvane";
  r.Version = "1";
  const std::string good = writeTemp("good.json", encodeReport(r, JsonStyle::Indented).value);
  // A proper report written the same way loads, so the failures below come from the path or the
  // content of each case.
  EXPECT_FALSE(loadBaseline(good).err);

  const struct {
    std::string path, message;
  } cases[] = {
      {"/nonexistent/base.json", "-baseline /nonexistent/base.json: cannot read: No such file or directory"},
      {writeTemp("text.json", "not json"), "not a torvane report"},
      {writeTemp("foreign.json", R"({"benchmarks": []})"), "not a torvane report: json: missing key"},
      {writeTemp("other.json",
                 [] {
                   Report o;
                   o.Name = "other";
                   return encodeReport(o, JsonStyle::Compact).value;
                 }()),
       "not a torvane report: its \"name\" is not \"torvane\""},
  };
  for (const auto& c : cases) {
    const Result<Report> b = loadBaseline(c.path);
    ASSERT_TRUE(b.err) << c.path;
    // Searched as a part of the message, because the temporary paths in it vary from run to run.
    EXPECT_NE(b.err.message().find(c.message), std::string::npos) << b.err.message();
  }
}

// Medians are compared first, then the spreads. Overlapping runs go from 100 to 88, which is -12%,
// yet do not fail; the separate ones go from 100.5 to 87, about -13.4%, and do. With three runs
// against one, a highest value of 101 reaches the baseline's 100 and excuses the loss, while 88
// does not.
TEST(Baseline, DifferencesWithinTheNoiseFailNoJob) {
  // Every current run is at least 12% worse than the baseline's median, beyond
  // the 10% limit; only the spreads decide.
  const struct {
    const char* what;
    std::vector<double> base, now;
    bool regression;
  } cases[] = {
      {"single runs have no spread to judge by", {100}, {85}, true},
      {"five against five, overlapping: the rank test finds nothing",
       {80, 90, 100, 110, 120},
       {70, 80, 88, 95, 105},
       false},
      {"five against five, apart: the rank test finds a shift",
       {99, 100, 100.5, 101, 102},
       {85, 86, 87, 88, 88.5},
       true},
      {"three runs whose range reaches the single baseline", {100}, {80, 88, 101}, false},
      {"three runs whose range stays below it", {100}, {80, 86, 88}, true},
  };
  for (const auto& c : cases) {
    const BaselineComparison cmp = compareWithBaseline(withSingleCore(c.base), withSingleCore(c.now), 10);
    const FigureChange* ch = find(cmp, "single_core_fp_gflops");
    ASSERT_NE(ch, nullptr) << c.what;
    EXPECT_TRUE(ch->Worse) << c.what;
    EXPECT_LT(ch->ChangePercent, -10) << c.what;
    EXPECT_EQ(ch->Regression, c.regression) << c.what;
    // Every case is beyond the limit, so a figure that is not a regression can only have been
    // excused by the noise.
    EXPECT_EQ(ch->WithinNoise, !c.regression) << c.what;
    EXPECT_EQ(cmp.Regressed, c.regression) << c.what;
    if (!c.regression) {
      EXPECT_NE(baselineText(cmp).find("worse, within noise"), std::string::npos) << c.what;
    }
  }
}

TEST(Baseline, FetchedFromAServerByPageOrAPIURL) {
  // A proxy set in the environment could otherwise receive the requests meant for the loopback
  // server. The variables stay unset for the rest of the process.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  Report r = withSingleCore({42});
  const std::string body = encodeReport(r, JsonStyle::Compact).value;
  // Targets are matched exactly, so a page address only works if the loader turns /sub/r/abc into
  // /sub/api/reports/abc, keeps the /sub prefix and drops the query and fragment. Other targets
  // get valid JSON with a foreign name, which makes /elsewhere fail on its content and not on its
  // status.
  HttpServer server([&](const HttpRequest& req, int) {
    if (req.target == "/sub/api/reports/abc")
      return HttpServer::reply("200 OK", body, "Content-Type: application/json\r\n");
    if (req.target == "/sub/api/reports/gone")
      return HttpServer::reply("404 Not Found", R"({"error":"no report gone"})", "Content-Type: application/json\r\n");
    return HttpServer::reply("200 OK", R"({"name":"other"})", "Content-Type: application/json\r\n");
  });
  for (const std::string& url :
       {server.base() + "/sub/r/abc", server.base() + "/sub/r/abc?x=1#top", server.base() + "/sub/api/reports/abc"}) {
    const Result<Report> b = loadBaseline(url);
    ASSERT_FALSE(b.err) << url << ": " << b.err.message();
    EXPECT_EQ(b.value.CPU.SingleCoreFPGFLOPS, 42) << url;
  }
  // The last address has no test server behind it; its message shows that the request already used
  // the rewritten API path.
  const struct {
    std::string url, message;
  } errors[] = {
      {server.base() + "/sub/r/gone", "404 Not Found: no report gone"},
      {server.base() + "/elsewhere", "not a torvane report"},
      {"http://127.0.0.1:1/r/abc", "Get \"http://127.0.0.1:1/api/reports/abc\""},
  };
  for (const auto& e : errors) {
    const Result<Report> b = loadBaseline(e.url);
    ASSERT_TRUE(b.err) << e.url;
    // rfind with position 0 is a prefix test: the message must open with the address as the user
    // gave it, not the rewritten one.
    EXPECT_EQ(b.err.message().rfind("-baseline " + e.url + ": ", 0), 0u) << b.err.message();
    EXPECT_NE(b.err.message().find(e.message), std::string::npos) << b.err.message();
  }
  for (const auto& req : server.requests()) EXPECT_EQ(req.method, "GET");
}
