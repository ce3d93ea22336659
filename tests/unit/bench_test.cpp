#include "bench.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "compute.hpp"
#include "fixtures/temp_tree.hpp"
#include "json.hpp"
#include "report.hpp"
#include "support/scoped_env.hpp"

TEST(AbsoluteWorkDir, CleansLexically) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", here},
      {".", here},
      {"a/../b/.", here == "/" ? "/b" : here + "/b"},
      {"/x//y/./z/", "/x/y/z"},
      {"/../..", "/"},
      {"/a/b/../../../c", "/c"},
  };
  for (const auto& c : cases) {
    auto r = absoluteWorkDir(c.in);
    ASSERT_FALSE(r.err) << c.in;
    EXPECT_EQ(r.value, c.want) << c.in;
  }
}

// A run repeated three times, its compute stage a shell-script helper image
// that prints a different object each time (through the real extract, run and
// cleanup path) and its disk stage the real one on a small file.
class RepeatedRunTest : public ::testing::Test {
 protected:
  void SetUp() override { tmpdir_.emplace("TMPDIR", tmp_.root()); }
  void TearDown() override { tmpdir_.reset(); }

  // The helper's n-th run prints the n-th of fp (single-core FP) and chase.
  std::vector<std::byte> computeImage(const std::vector<std::string>& fp, const std::vector<std::string>& chase) {
    std::string body = "#!/bin/sh\nn=$(cat '" + state_.path("count") + "' 2>/dev/null || echo 0)\nn=$((n + 1))\n" +
                       "echo $n > '" + state_.path("count") + "'\ncase $n in\n";
    for (size_t i = 0; i < fp.size(); ++i)
      body += std::to_string(i + 1) + ") fp=" + fp[i] + "; chase=" + chase[i] + " ;;\n";
    body +=
        "esac\ncat <<END\n"
        "{\"cpu\": {\"single_core_fp_gflops\": $fp, \"all_core_fp_gflops\": 200, \"all_core_int_gops\": 50,"
        " \"workers\": 2, \"kernel\": \"k\", \"duration_seconds\": 1},"
        " \"memory\": {\"copy_mib_s\": 1000, \"triad_mib_s\": 0, \"pointer_chase_ns\": $chase,"
        " \"buffer_bytes\": 4096, \"workers\": 2, \"duration_seconds\": 1}}\nEND\n";
    std::vector<std::byte> image;
    for (char c : body) image.push_back(static_cast<std::byte>(c));
    return image;
  }

  MeasuringStages stages(const std::vector<std::byte>& image) {
    MeasuringStages s;
    s.Disk = [](const std::string& dir, const DiskPhaseFn& onPhase) {
      return runDiskBenchmarkWithSize(dir, 1 << 20, onPhase);
    };
    s.Compute = [&image](uint64_t memoryBytes) {
      return runComputeBenchmarks(memoryBytes, image, [](uint64_t) { return ComputeResult{}; });
    };
    return s;
  }

  TempTree tmp_, work_, state_;
  std::optional<ScopedEnv> tmpdir_;
};

// The middle one of three values, worked out here rather than by the code
// under test.
double middleOfThree(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[1];
}

TEST_F(RepeatedRunTest, ThreeRepetitionsGiveThreeValuesAndTheMedianAsHeadline) {
  const auto image = computeImage({"100", "130", "90"}, {"80.5", "80.5", "95"});
  const Result<Report> r = runBenchmarks({work_.root(), true, true, 3}, nullptr, stages(image));
  ASSERT_FALSE(r.err) << r.err.message();
  const auto doc = encodeReport(r.value, JsonStyle::Indented);
  ASSERT_FALSE(doc.err) << doc.err.message();
  const auto j = nlohmann::json::parse(doc.value);

  // "repeat" is the last key, after every key a single run writes.
  ASSERT_TRUE(j.contains("repeat"));
  const auto ordered = nlohmann::ordered_json::parse(doc.value);
  EXPECT_EQ(std::prev(ordered.end()).key(), "repeat");
  const auto& rep = j["repeat"];
  EXPECT_EQ(rep["repetitions"], 3);
  std::map<std::string, nlohmann::json> figures;
  for (const auto& f : rep["figures"]) figures[f["figure"]] = f;
  for (const char* path : {"cpu.single_core_fp_gflops", "cpu.all_core_fp_gflops", "cpu.all_core_int_gops",
                           "memory.copy_mib_s", "memory.pointer_chase_ns", "disk.sequential_write_mib_s",
                           "disk.sequential_read_mib_s", "disk.random_read_us", "disk.sync_write_us"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(figures.count(path));
    EXPECT_EQ(figures[path]["values"].size(), 3u);
  }
  // Triad was never measured: no entry rather than zeros.
  EXPECT_FALSE(figures.count("memory.triad_mib_s"));
  EXPECT_EQ(figures["cpu.single_core_fp_gflops"]["values"], nlohmann::json({100, 130, 90}));

  // Each headline is the median of the values its stage kept; a repetition
  // the machine disturbed may be left out, and then it is named.
  std::map<std::string, std::vector<int64_t>> disturbedOf;
  for (const auto& s : rep["stages"])
    if (s["disturbed"].get<bool>()) disturbedOf[s["stage"]].push_back(s["repetition"]);
  for (const auto& [path, f] : figures) {
    SCOPED_TRACE(path);
    std::vector<double> kept;
    std::vector<int64_t> leftOut = f.value("left_out", std::vector<int64_t>{});
    for (int64_t k : leftOut) {
      const std::string stage = path.rfind("disk", 0) == 0 ? "disk" : "compute";
      const auto& d = disturbedOf[stage];
      EXPECT_NE(std::find(d.begin(), d.end(), k), d.end()) << "left out but not disturbed: " << k;
    }
    for (size_t i = 0; i < 3; ++i)
      if (std::find(leftOut.begin(), leftOut.end(), static_cast<int64_t>(i + 1)) == leftOut.end())
        kept.push_back(f["values"][i].get<double>());
    const double want = kept.size() == 3 ? middleOfThree(kept) : (kept[0] + kept[1]) / 2;
    EXPECT_DOUBLE_EQ(f["median"].get<double>(), want);
    const std::string section = path.substr(0, path.find('.'));
    EXPECT_DOUBLE_EQ(j[section][path.substr(path.find('.') + 1)].get<double>(), want);
  }
  // Quiet repetitions: 100, 130, 90 have median 100 and deviations 0, 30, 10,
  // whose median is 10: a spread of 10%.
  if (figures["cpu.single_core_fp_gflops"].value("left_out", std::vector<int64_t>{}).empty()) {
    EXPECT_EQ(figures["cpu.single_core_fp_gflops"]["spread_percent"], 10);
    EXPECT_EQ(figures["cpu.single_core_fp_gflops"]["min"], 90);
    EXPECT_EQ(figures["cpu.single_core_fp_gflops"]["max"], 130);
  }

  // The text shows each repeated figure with its spread.
  const std::string text = textReport(r.value);
  const size_t line = text.find("  Single-core FP     : ");
  ASSERT_NE(line, std::string::npos) << text;
  const std::string single = text.substr(line, text.find('\n', line) - line);
  EXPECT_NE(single.find(" GFLOPS \u00b1 "), std::string::npos) << single;
  EXPECT_NE(single.find(" runs)"), std::string::npos) << single;

  // Back through the strict reader and the completeness check.
  EXPECT_FALSE(checkReportComplete(j));
  const auto back = decodeReport(doc.value);
  ASSERT_FALSE(back.err) << back.err.message();
  ASSERT_TRUE(back.value.Repeat);
  EXPECT_EQ(back.value.Repeat->Figures.size(), figures.size());

  // Every repetition's file and helper directory went again.
  EXPECT_TRUE(std::filesystem::is_empty(work_.root()));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.root()));
}

TEST_F(RepeatedRunTest, OneRepetitionWritesNoRepeatKey) {
  const auto image = computeImage({"100"}, {"80"});
  const Result<Report> r = runBenchmarks({work_.root(), true, true, 1}, nullptr, stages(image));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_FALSE(r.value.Repeat);
  EXPECT_EQ(r.value.CPU.SingleCoreFPGFLOPS, 100);
  const auto doc = encodeReport(r.value, JsonStyle::Compact);
  ASSERT_FALSE(doc.err);
  EXPECT_EQ(doc.value.find("\"repeat\""), std::string::npos);
}

TEST(LeftOutRepetitions, OnlyWhenEnoughUndisturbedOnesRemain) {
  struct Case {
    std::vector<bool> disturbed;
    std::vector<int64_t> want;
  } cases[] = {
      {{false, false, false}, {}},
      {{false, true, false}, {2}},
      {{true, false, true, false, false}, {1, 3}},
      // Half undisturbed is still enough.
      {{true, true, false, false}, {1, 2}},
      // Fewer than half, or fewer than two: the medians keep every repetition.
      {{true, true, true, false, false}, {}},
      {{true, false}, {}},
      {{true, true, true}, {}},
      {{true}, {}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (bool d : c.disturbed) label += d ? 'D' : '.';
    EXPECT_EQ(leftOutRepetitions(c.disturbed), c.want) << label;
  }
}
