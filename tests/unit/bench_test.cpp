// SPDX-License-Identifier: Apache-2.0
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
// cleanup path) and its disk stage the real one on a small file. The
// disturbance counters are a recorded /proc tree, the same before and after
// each stage (undisturbed) until a test puts a loaded recording in place.
class RepeatedRunTest : public ::testing::Test {
 protected:
  static constexpr const char* kLoad = TORVANE_SOURCE_DIR "/tests/fixtures/load/busy/";

  void SetUp() override {
    tmpdir_.emplace("TMPDIR", tmp_.root());
    std::filesystem::copy(std::string(kLoad) + "before", proc_.root(), std::filesystem::copy_options::recursive);
  }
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

  // The counters of the recording's loaded end: a stage that spans this
  // change saw others use 96% of the processors.
  void loadArrives() const {
    std::filesystem::copy(std::string(kLoad) + "after", proc_.root(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }

  MeasuringStages stages(const std::vector<std::byte>& image) {
    MeasuringStages s;
    s.ConditionsRoot = proc_.root();
    s.Disk = [](const std::string& dir, const DiskPhaseFn& onPhase) {
      return runDiskBenchmarkWithSize(dir, 1 << 20, onPhase);
    };
    s.Compute = [&image](uint64_t memoryBytes) {
      return runComputeBenchmarks(memoryBytes, image, [](uint64_t) { return ComputeResult{}; });
    };
    return s;
  }

  TempTree tmp_, work_, state_, proc_;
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

  // Each headline is the median of its three values; no repetition was
  // disturbed, so none is left out.
  for (const auto& [path, f] : figures) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(f.contains("left_out"));
    std::vector<double> values;
    for (const auto& v : f["values"]) values.push_back(v.get<double>());
    const double want = middleOfThree(values);
    EXPECT_DOUBLE_EQ(f["median"].get<double>(), want);
    const std::string section = path.substr(0, path.find('.'));
    EXPECT_DOUBLE_EQ(j[section][path.substr(path.find('.') + 1)].get<double>(), want);
  }
  // 100, 130, 90 have median 100 and deviations 0, 30, 10, whose median is
  // 10: a spread of 10%.
  const auto& fp = figures["cpu.single_core_fp_gflops"];
  EXPECT_EQ(fp["spread_percent"], 10);
  EXPECT_EQ(fp["min"], 90);
  EXPECT_EQ(fp["max"], 130);
  EXPECT_EQ(rep["stages"].size(), 6u);  // disk and compute, three each

  // The text shows each repeated figure with its spread.
  const std::string text = textReport(r.value);
  const size_t line = text.find("  Single-core FP     : ");
  ASSERT_NE(line, std::string::npos) << text;
  EXPECT_EQ(text.substr(line, text.find('\n', line) - line),
            "  Single-core FP     : 100.0 GFLOPS \u00b1 10.0% (3 runs)");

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

// Others load the machine during the second compute repetition: it is
// named, left out of the compute medians, and the report says so; the disk
// figures keep all three.
TEST_F(RepeatedRunTest, ADisturbedRepetitionIsLeftOutAndTheReportSaysSo) {
  const auto image = computeImage({"100", "130", "90"}, {"80", "200", "82"});
  MeasuringStages s = stages(image);
  int calls = 0;
  s.Compute = [&](uint64_t memoryBytes) {
    if (++calls == 2) loadArrives();
    return runComputeBenchmarks(memoryBytes, image, [](uint64_t) { return ComputeResult{}; });
  };
  const Result<Report> r = runBenchmarks({work_.root(), true, true, 3}, nullptr, s);
  ASSERT_FALSE(r.err) << r.err.message();
  const Report& report = r.value;
  ASSERT_TRUE(report.Repeat);

  const std::vector<std::string> want = {
      "compute, run 2 of 3: other processes used 96% of the processors during the measurement; the CPU and memory "
      "figures are probably low",
      "compute: run 2 of 3 was disturbed and is left out of the medians"};
  // After the platform's own warnings, which depend on the machine.
  ASSERT_GE(report.Warnings.size(), want.size());
  const auto at = std::search(report.Warnings.begin(), report.Warnings.end(), want.begin(), want.end());
  EXPECT_NE(at, report.Warnings.end()) << testing::PrintToString(report.Warnings);

  for (const auto& f : report.Repeat->Figures) {
    SCOPED_TRACE(f.Figure);
    const bool compute = f.Figure.rfind("cpu.", 0) == 0 || f.Figure.rfind("memory.", 0) == 0;
    EXPECT_EQ(f.LeftOut, compute ? std::vector<int64_t>{2} : std::vector<int64_t>{});
  }
  // Kept: 100 and 90, 80 and 82; the medians are their means.
  EXPECT_EQ(report.CPU.SingleCoreFPGFLOPS, 95);
  EXPECT_EQ(report.Memory.PointerChaseNS, 81);
  for (const auto& st : report.Repeat->Stages)
    EXPECT_EQ(st.Disturbed, st.Stage == "compute" && st.Repetition == 2) << st.Stage << " " << st.Repetition;
  // The stage's own entry names the worst repetition, so the Conditions line
  // does too.
  ASSERT_TRUE(report.Conditions && report.Conditions->Compute && report.Conditions->Compute->OtherLoadPercent);
  EXPECT_DOUBLE_EQ(*report.Conditions->Compute->OtherLoadPercent, 95.7);
  EXPECT_NE(textReport(report).find("compute: 96% other load\n"), std::string::npos) << textReport(report);
  EXPECT_NE(textReport(report).find("Single-core FP     : 95.0 GFLOPS \u00b1 5.3% (2 runs)"), std::string::npos)
      << textReport(report);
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
