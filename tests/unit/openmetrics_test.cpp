// SPDX-License-Identifier: Apache-2.0
#include "openmetrics.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "figure_table.hpp"
#include "support/promtool.hpp"

namespace fs = std::filesystem;

namespace {

// Every headline figure measured, each with a value easy to check by hand.
Report fullReport() {
  Report r;
  r.Version = "2026.12.1";
  // A whole number of seconds, so the timestamp sample can be compared with the same number.
  r.GeneratedAt = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1800000000));
  r.DurationSeconds = 95.5;
  r.CPU.SingleCoreFPGFLOPS = 100;
  r.CPU.AllCoreFPGFLOPS = 200;
  r.CPU.AllCoreIntGops = 50;
  r.Memory.CopyMiBPerSecond = 1000;
  r.Memory.TriadMiBPerSecond = 2000;
  r.Memory.PointerChaseNS = 80;
  r.Disk.SequentialWriteMiBPerSecond = 1;
  r.Disk.SequentialReadMiBPerSecond = 2;
  r.Disk.RandomReadUs = 90;
  r.Disk.SyncWriteUs = 500;
  // GPU and AI are optional parts of the report: each gets a value first, and its fields are then
  // set through it.
  r.GPU = GPUResult{};
  r.GPU->Available = true;
  r.GPU->DeviceCopyGBps = 400;
  r.GPU->UploadGBps = 12;
  r.GPU->DownloadGBps = 13;
  r.AI = AIResult{};
  r.AI->Available = true;
  // All five precisions get the same 3, which the test below expects as 3e12 for both the
  // floating-point and the integer series.
  for (const char* p : {"fp32", "tf32", "fp16", "bf16", "int8"}) r.AI->Gemm.push_back({p, 3});
  return r;
}

// The samples of an exposition, by series ("name" or "name{labels}").
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space, so a space inside a label value would stay part of the
    // series name.
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return out;
}

}  // namespace

TEST(OpenMetrics, FiguresInBaseUnits) {
  const auto s = samples(metricsText(fullReport()));
  // Rates in G units are multiplied by 1e9 and those in MiB by 1048576, so 1000 MiB/s becomes
  // 1048576000. Times go to seconds: 80 ns is 80e-9 and 90 us is 90e-6.
  const std::pair<const char*, double> expected[] = {
      {"torvane_cpu_single_core_fp_flops", 100e9},
      {"torvane_cpu_all_core_int_ops_per_second", 50e9},
      {"torvane_memory_copy_bytes_per_second", 1000.0 * 1048576},
      {"torvane_memory_pointer_chase_seconds", 80e-9},
      {"torvane_disk_random_read_seconds", 90e-6},
      {"torvane_disk_sequential_read_bytes_per_second", 2.0 * 1048576},
      {"torvane_gpu_device_copy_bytes_per_second", 400e9},
      {"torvane_ai_int8_ops_per_second", 3e12},
      {"torvane_ai_fp16_flops", 3e12},
      {"torvane_run_timestamp_seconds", 1800000000},
      {"torvane_run_duration_seconds", 95.5},
      {"torvane_build_info{version=\"2026.12.1\"}", 1},
  };
  for (const auto& [name, value] : expected) {
    // Stops before s.at, which would throw for a series that is not there.
    ASSERT_TRUE(s.count(name)) << name;
    EXPECT_DOUBLE_EQ(s.at(name), value) << name;
  }

  // One series per figure, each name of its own and valid in Prometheus.
  size_t figures = 0;
  std::set<std::string> names;
  for (const auto& [series, v] : s) {
    // Without labels both searches return npos, which means that every character is allowed. With
    // labels, the first character outside the set has to be the opening brace.
    EXPECT_EQ(series.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), series.find('{')) << series;
    names.insert(series.substr(0, series.find('{')));
    // Series with labels and the two about the run itself are not figures; what remains has to
    // match the size of the figure table.
    if (series.find('{') == std::string::npos && series.rfind("torvane_run_", 0) != 0) ++figures;
  }
  EXPECT_EQ(figures, kFigureCount);
  // Equal sizes mean that no two series share a name. That holds for this report because it sets
  // no stage conditions, whose series differ just by label.
  EXPECT_EQ(names.size(), s.size());
}

TEST(OpenMetrics, UnmeasuredFiguresAndStagesHaveNoSample) {
  Report r;
  // Holds a quote, a backslash and a newline, the three characters that a label value has to
  // escape.
  r.Version = "v\"1\\\n";
  r.Memory.CopyMiBPerSecond = 10;
  r.Conditions = RunConditions{};
  StageConditions busy, quiet;
  busy.OtherLoadPercent = 60;
  quiet.OtherLoadPercent = 0;
  r.Conditions->Compute = busy;
  r.Conditions->Disk = quiet;
  const std::string text = metricsText(r);
  const auto s = samples(text);
  EXPECT_TRUE(s.count("torvane_memory_copy_bytes_per_second"));
  EXPECT_FALSE(s.count("torvane_memory_triad_bytes_per_second")) << "0 is not measured, not a sample of 0";
  EXPECT_FALSE(s.count("torvane_gpu_device_copy_bytes_per_second"));
  EXPECT_EQ(s.at("torvane_stage_disturbed{stage=\"compute\"}"), 1);
  EXPECT_EQ(s.at("torvane_stage_disturbed{stage=\"disk\"}"), 0);
  EXPECT_FALSE(s.count("torvane_stage_disturbed{stage=\"gpu\"}"));
  // Each of the three gets a backslash and the newline becomes a backslash and an n, so the sample
  // stays on one line.
  EXPECT_NE(text.find("torvane_build_info{version=\"v\\\"1\\\\\\n\"} 1\n"), std::string::npos) << text;
  // Gauges only: the textfile collector refuses the other types.
  size_t types = 0;
  // Adding 7 skips "# TYPE ", the next space ends the metric name, and the 7 characters from there
  // are the type with its newline.
  for (size_t at = text.find("# TYPE "); at != std::string::npos; at = text.find("# TYPE ", at + 1), ++types)
    EXPECT_EQ(text.substr(text.find(' ', at + 7), 7), " gauge\n");
  // The two stage_disturbed samples share one TYPE line and count once.
  EXPECT_EQ(types, 5u);
}

TEST(OpenMetrics, PromtoolFindsNothing) {
  const fs::path file = fs::temp_directory_path() / ("torvane-metrics-" + std::to_string(getpid()) + ".prom");
  Report r = fullReport();
  // Conditions are filled in so that promtool also sees a series with a stage label.
  r.Conditions = RunConditions{};
  r.Conditions->Disk = StageConditions{};
  ASSERT_FALSE(writeMetricsFile(file.string(), r));
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  fs::remove(file);
  EXPECT_EQ(promtoolFindings(text.str()), "");
}

TEST(OpenMetrics, WritesAtomicallyAndReadablyByOthers) {
  // The process id keeps parallel runs apart, and a directory of its own lets the entry count
  // below see this test's files alone.
  const fs::path dir = fs::temp_directory_path() / ("torvane-om-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "torvane.prom";
  // Existing content makes the write replace a file rather than just create one.
  std::ofstream(file) << "old\n";
  // The umask belongs to the whole process. It is fixed so that the expected mode does not depend
  // on the caller, and put back before an assertion can leave the test.
  const mode_t old = umask(022);
  const Error e = writeMetricsFile(file.string(), fullReport());
  umask(old);
  ASSERT_FALSE(e) << e.message();
  std::ifstream in(file);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), metricsText(fullReport()));
  // The mode is 0644. A file made by mkstemp starts as 0600, which a collector running as another
  // user could not read.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";

  const Error missing = writeMetricsFile((dir / "no/such/dir.prom").string(), fullReport());
  EXPECT_TRUE(missing);
  EXPECT_EQ(missing.cause(), std::errc::no_such_file_or_directory);
  fs::remove_all(dir);
}

TEST(OpenMetrics, PathCheckedBeforeTheRun) {
  const fs::path dir = fs::temp_directory_path();
  const struct {
    std::string path;
    bool ok;
  } cases[] = {
      {(dir / "torvane.prom").string(), true},
      {"torvane.prom", true},  // the current directory
      {"", false},
      {dir.string() + "/", false},
      {dir.string(), false},  // a directory
      {"/nonexistent-dir/torvane.prom", false},
  };
  // The check returns an error that is true on refusal, so the negation turns it into the table's
  // ok.
  for (const auto& c : cases) EXPECT_EQ(!checkMetricsPath(c.path), c.ok) << c.path;
}
