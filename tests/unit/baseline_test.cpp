#include "baseline.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "json.hpp"

namespace {

const FigureChange* find(const BaselineComparison& c, std::string_view name) {
  for (const auto& ch : c.Changes)
    if (ch.Info->Name == name) return &ch;
  return nullptr;
}

std::string writeTemp(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + "/" + name + "-" + std::to_string(getpid());
  std::ofstream(path) << text;
  return path;
}

}  // namespace

TEST(Baseline, DirectionLimitAndUnmeasuredFigures) {
  Report base, now;
  base.CPU.SingleCoreFPGFLOPS = 100, now.CPU.SingleCoreFPGFLOPS = 80;  // 20% worse
  base.CPU.AllCoreFPGFLOPS = 100, now.CPU.AllCoreFPGFLOPS = 90;        // exactly at the limit
  base.CPU.AllCoreIntGops = 100, now.CPU.AllCoreIntGops = 150;         // better
  base.Memory.PointerChaseNS = 100, now.Memory.PointerChaseNS = 125;   // lower is better: 25% worse
  base.Disk.RandomReadUs = 100, now.Disk.RandomReadUs = 50;            // lower is better: better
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
    ASSERT_NE(ch, nullptr) << k.name;
    EXPECT_NEAR(ch->ChangePercent, k.change, 1e-9) << k.name;
    EXPECT_EQ(ch->Worse, k.worse) << k.name;
    EXPECT_EQ(ch->Regression, k.regression) << k.name;
  }
  EXPECT_TRUE(c.Regressed);
  EXPECT_EQ(find(c, "triad_mib_s"), nullptr) << "measured by neither report";
  EXPECT_FALSE(compareWithBaseline(base, base, 10).Regressed);
  EXPECT_FALSE(compareWithBaseline(base, now, 30).Regressed);
}

TEST(Baseline, RenderingsNameTheWorseFigures) {
  Report base, now;
  base.Name = now.Name = "torvane";
  base.CPU.SingleCoreFPGFLOPS = 100, now.CPU.SingleCoreFPGFLOPS = 50;
  base.Memory.CopyMiBPerSecond = now.Memory.CopyMiBPerSecond = 1000;
  BaselineComparison c = compareWithBaseline(base, now, 10);
  c.Source = "base|line.json";

  const std::string text = baselineText(c);
  EXPECT_NE(text.find("Single-core FP     : 100.0 GFLOPS -> 50.0 GFLOPS  (-50.0%)  worse\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("STREAM copy        : 1000 MiB/s -> 1000 MiB/s  (+0.0%)  same or better\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Verdict            : worse by more than 10.0%: Single-core FP\n"), std::string::npos) << text;

  const std::string md = baselineMarkdown(c);
  EXPECT_NE(md.find("| Single-core FP | 100.0 GFLOPS | 50.0 GFLOPS | -50.0% | worse |\n"), std::string::npos) << md;
  EXPECT_NE(md.find("Baseline: base\\|line.json"), std::string::npos) << md;

  const auto j = nlohmann::json::parse(baselineJSON(c));
  EXPECT_EQ(j["source"], "base|line.json");
  EXPECT_EQ(j["regressed"], true);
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
    EXPECT_NE(b.err.message().find(c.message), std::string::npos) << b.err.message();
  }
}
