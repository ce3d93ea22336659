// SPDX-License-Identifier: Apache-2.0
#include "report.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/temp_tree.hpp"
#include "platform.hpp"
#include "support/child.hpp"

namespace {

// A report with every optional line present and both device stages available.
Report fullReport() {
  // Many figures sit close to a rounding edge so that FullReport checks the number of decimals
  // too. Changing a value here also changes the expected text in several tests below.
  Report r;
  r.Name = "torvane";
  r.Version = "2026.09.07-2";
  r.DurationSeconds = 41.234;
  auto& p = r.Platform;
  p.Hostname = "bench-01";
  p.OS = "linux";
  p.Arch = "amd64";
  p.Distribution = "Debian GNU/Linux 12 (bookworm)";
  p.Kernel = "6.1.0-18-amd64";
  p.Model = "Example Board X570";
  p.Chip = "AMD Ryzen 9 5950X 16-Core Processor";
  p.LogicalCores = 32;
  p.PhysicalCores = 16;
  p.MemoryBytes = 68719476736;  // 64 GiB
  p.GPUs = {"card0 (0x1002:0x73bf)", "card1 (0x10de:0x2684)"};
  p.WorkingDirectory = "/data";
  auto& d = r.Disk;
  d.Path = "/data/.torvane-1234.tmp";
  d.FileSizeBytes = 536870912;
  d.SequentialWriteMiBPerSecond = 1890.44;
  d.SequentialReadMiBPerSecond = 3120.06;
  // 87.25 is exact in binary and so a true tie at one decimal. It goes to the even digit and
  // prints as 87.2.
  d.RandomReadUs = 87.25;
  d.SyncWriteUs = 1210.0;
  d.CacheBypass = "O_DIRECT";
  auto& c = r.CPU;
  c.Kernel = "avx2-fma";
  c.IntegerKernel = "avx2";
  c.AllCoreFPGFLOPS = 1234.56;
  c.SingleCoreFPGFLOPS = 78.94;
  c.AllCoreIntGops = 456.7;
  c.Workers = 32;
  c.Notes = "native helper";
  auto& m = r.Memory;
  m.Method = "native avx2";
  // Printed without decimals. 38765.5 is also an exact tie, and the even neighbour is 38766.
  m.CopyMiBPerSecond = 38765.5;
  m.TriadMiBPerSecond = 40001.4;
  m.PointerChaseNS = 92.06;
  m.BufferBytes = 268435456;
  m.Workers = 16;
  m.Notes = "arrays 8x L3";
  auto& io = r.IO;
  io.Model = "Example Board X570";
  io.Source = "sysfs";
  io.StorageBus = "NVMe";
  io.PCIeMax = "Gen4 x16";
  // The members are name, port count, speed in Gb/s and detail. A speed below 1 is printed in
  // Mb/s, so 0.48 becomes 480 Mb/s.
  io.Interfaces = {{"USB 3.2 Gen 2 (10 Gb/s class)", 3, 10, ""}, {"Wi-Fi wlp5s0", 1, 0.48, "802.11ax"}};
  io.Notes = {"first note", "second note"};
  GPUResult g;
  g.Available = true;
  g.Backend = "vulkan";
  g.Device = "AMD Radeon RX 6900 XT";
  g.DeviceType = "discrete";
  g.APIVersion = "1.3.246";
  g.ApproxGFLOPS = 23040.4;
  g.DeviceCopyGBps = 412.345;
  // GPU transfer figures have two decimals, while the AI section prints the same kind of figure
  // with one: 412.345 becomes 412.35 here, and 912.34 becomes 912.3 there.
  g.UploadGBps = 12.5;
  g.DownloadGBps = 13.004;
  g.Notes = "timestamps";
  r.GPU = g;
  AIResult a;
  a.Available = true;
  a.Backend = "cuda";
  a.CUDAVersion = "12.4";
  a.Device = "NVIDIA GeForce RTX 4090";
  a.ComputeCapability = "8.9";
  a.GemmN = 8192;
  // A result of 0 still gets its line, "0.0 TOPS"; rows of this table are not dropped for being
  // zero.
  a.Gemm = {{"fp32", 82.61, 10}, {"fp16", 165.04, 10}, {"int8", 0, 0}};
  a.DeviceCopyGBps = 912.34;
  a.UploadGBps = 24.96;
  a.DownloadGBps = 26.31;
  a.Notes = "tf32 off";
  r.AI = a;
  r.Warnings = {"disk benchmark: open /data: permission denied", "gpu benchmark: something odd"};
  RunConditions cond;
  cond.LoadAverage = 0.4;
  cond.Disk = StageConditions{90, 2, 0, 64 << 20, 512 << 20};
  // The second value is the other load in percent. 37.2 is reported as "37% other load", while the
  // GPU stage's 9.9 below leaves no trace in the Conditions line.
  cond.Compute = StageConditions{30, 37.2, 0.1, std::nullopt, std::nullopt};
  cond.GPU = StageConditions{2, 9.9, 0, std::nullopt, std::nullopt};
  cond.AI = StageConditions{2, 0, 0, std::nullopt, std::nullopt};
  r.Conditions = cond;
  return r;
}

TEST(TextReport, FullReport) {
  // Compares the whole text at once, so the order of sections, the blank lines and the spacing are
  // all fixed here. A label is padded to 18 characters after an indent of two; the long USB name
  // is not shortened but pushes its colon to the right.
  EXPECT_EQ(textReport(fullReport()),
            "torvane 2026.09.07-2\n"
            "\n=== System ===\n"
            "  Hostname           : bench-01\n"
            "  OS                 : linux (amd64)\n"
            "  Distribution       : Debian GNU/Linux 12 (bookworm)\n"
            "  Kernel             : 6.1.0-18-amd64\n"
            "  Model              : Example Board X570\n"
            "  Chip               : AMD Ryzen 9 5950X 16-Core Processor\n"
            "  Cores              : 32 logical  16 physical\n"
            "  Memory             : 64.0 GiB\n"
            "  GPU                : card0 (0x1002:0x73bf), card1 (0x10de:0x2684)\n"
            "  Work directory     : /data\n"
            "\n=== Disk ===\n"
            "  Path               : /data/.torvane-1234.tmp\n"
            "  File size          : 512.0 MiB\n"
            "  Sequential write   : 1890.4 MiB/s\n"
            "  Sequential read    : 3120.1 MiB/s\n"
            "  Random read QD1    : 87.2 us (4 KiB block)\n"
            "  Sync write         : 1210.0 us (fsync per op)\n"
            "  Cache bypass       : O_DIRECT\n"
            "\n=== CPU ===\n"
            "  FP kernel          : avx2-fma\n"
            "  Int kernel         : avx2\n"
            "  Multi-core FP      : 1234.6 GFLOPS  (32 workers)\n"
            "  Single-core FP     : 78.9 GFLOPS\n"
            "  Multi-core INT     : 456.7 Gops/s  (32 workers)\n"
            "  Notes              : native helper\n"
            "\n=== Memory ===\n"
            "  Method             : native avx2\n"
            "  STREAM copy        : 38766 MiB/s  (16 workers)\n"
            "  STREAM triad       : 40001 MiB/s\n"
            "  Pointer chase      : 92.1 ns  (random-order)\n"
            "  Buffer             : 256.0 MiB per array\n"
            "  Notes              : arrays 8x L3\n"
            "\n=== I/O ===\n"
            "  Model              : Example Board X570\n"
            "  Source             : sysfs\n"
            "  Storage bus        : NVMe\n"
            "  PCIe max           : Gen4 x16\n"
            "  USB 3.2 Gen 2 (10 Gb/s class) : 3 ports  10 Gb/s\n"
            "  Wi-Fi wlp5s0       : 1 port  480 Mb/s  802.11ax\n"
            "  Note               : first note\n"
            "  Note               : second note\n"
            "\n=== GPU ===\n"
            "  Backend            : vulkan\n"
            "  Device             : AMD Radeon RX 6900 XT\n"
            "  Type               : discrete\n"
            "  API                : 1.3.246\n"
            "  Compute            : 23040 GFLOPS\n"
            "  Device copy        : 412.35 GB/s\n"
            "  Host -> GPU        : 12.50 GB/s\n"
            "  GPU -> Host        : 13.00 GB/s\n"
            "  Notes              : timestamps\n"
            "\n=== AI ===\n"
            "  Backend            : cuBLAS (CUDA 12.4)\n"
            "  Device             : NVIDIA GeForce RTX 4090  (sm 8.9)\n"
            "  Matrix size        : 8192 x 8192\n"
            "  GEMM fp32          : 82.6 TFLOPS\n"
            "  GEMM fp16          : 165.0 TFLOPS\n"
            "  GEMM int8          : 0.0 TOPS\n"
            "  Device copy        : 912.3 GB/s  (read+write)\n"
            "  Host -> GPU        : 25.0 GB/s\n"
            "  GPU -> Host        : 26.3 GB/s\n"
            "  Notes              : tf32 off\n"
            "\n=== Warnings ===\n"
            "  - disk benchmark: open /data: permission denied\n"
            "  - gpu benchmark: something odd\n"
            "\n=== Summary ===\n"
            "  Conditions         : disk: other I/O; compute: 37% other load\n"
            "  Total runtime      : 41.23 s\n"
            "\n");
}

// An empty report: optional lines disappear, the others show zeros, and
// with no warnings the Summary follows the AI section directly.
TEST(TextReport, EmptyReportWithUnavailableDevices) {
  Report r;
  r.Version = "v";
  // A result that is present but not Available prints as "unavailable", with its notes if there
  // are any. This differs from an empty optional, which prints as "skipped". The AI result below
  // has no notes, so its section is the status line alone.
  r.GPU = GPUResult{};
  r.GPU->Notes = "no Vulkan loader";
  r.AI = AIResult{};
  // Sizes of zero bytes read "unknown", since a zero there means nothing was found out. Zero
  // speeds are printed as 0.0, except the triad, whose line is left out.
  EXPECT_EQ(textReport(r),
            "torvane v\n"
            "\n=== System ===\n"
            "  Hostname           : \n"
            "  OS                 :  ()\n"
            "  Cores              : 0 logical\n"
            "  Memory             : unknown\n"
            "  Work directory     : \n"
            "\n=== Disk ===\n"
            "  Path               : \n"
            "  File size          : unknown\n"
            "  Sequential write   : 0.0 MiB/s\n"
            "  Sequential read    : 0.0 MiB/s\n"
            "  Random read QD1    : 0.0 us (4 KiB block)\n"
            "  Sync write         : 0.0 us (fsync per op)\n"
            "\n=== CPU ===\n"
            "  Multi-core FP      : 0.0 GFLOPS  (0 workers)\n"
            "  Single-core FP     : 0.0 GFLOPS\n"
            "  Multi-core INT     : 0.0 Gops/s  (0 workers)\n"
            "\n=== Memory ===\n"
            "  STREAM copy        : 0 MiB/s  (0 workers)\n"
            "  Pointer chase      : 0.0 ns  (random-order)\n"
            "\n=== I/O ===\n"
            "\n=== GPU ===\n"
            "  Status             : unavailable\n"
            "  Notes              : no Vulkan loader\n"
            "\n=== AI ===\n"
            "  Status             : unavailable\n"
            "\n=== Summary ===\n"
            "  Total runtime      : 0.00 s\n"
            "\n");
}

// Only the device sections differ between the skipped forms, so compare the tail.
TEST(TextReport, SkippedStages) {
  Report r = fullReport();
  // An empty optional means that the stage was not run, and the report names the option that skips
  // it.
  r.GPU.reset();
  r.AI.reset();
  r.Warnings.clear();
  const std::string text = textReport(r);
  const std::string tail =
      "\n=== GPU ===\n"
      "  Status             : skipped (-skip-gpu)\n"
      "\n=== AI ===\n"
      "  Status             : skipped (-skip-ai)\n"
      "\n=== Summary ===\n"
      "  Conditions         : disk: other I/O; compute: 37% other load\n"
      "  Total runtime      : 41.23 s\n"
      "\n";
  // If the text were shorter than the tail, the unsigned subtraction below would wrap round and
  // substr would throw, so the test stops here first.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

  // -skip-gpu alone: the AI section stays complete.
  r = fullReport();
  r.GPU.reset();
  const std::string gpuOnly = textReport(r);
  // The search string runs on from the GPU status into the first line of the AI section, so it
  // also shows that nothing is printed between them.
  EXPECT_NE(gpuOnly.find("\n=== GPU ===\n  Status             : skipped (-skip-gpu)\n\n=== AI ===\n"
                         "  Backend            : cuBLAS (CUDA 12.4)\n"),
            std::string::npos)
      << gpuOnly;
}

// A repeated run shows each figure with its spread and how many
// repetitions its median was taken from; a figure without an entry, and the
// rest of each line, read as in a single run.
TEST(TextReport, RepeatedFiguresShowTheirSpread) {
  // An entry holds the figure's key, one value per repetition, the numbers of the repetitions left
  // out (counted from 1), then minimum, median, maximum and the spread in percent of the median.
  // The spread is the median distance from the median, so a single wild repetition hardly moves
  // it.
  Report r = fullReport();
  RepeatedRun rep;
  rep.Repetitions = 5;
  // Median 109.1; deviations 1.3, 0, 1.4, 0.8, 2.9 have the median 1.3:
  // 1.19% of the median.
  rep.Figures.push_back(
      {"cpu.single_core_fp_gflops", {107.8, 109.1, 110.5, 108.3, 112.0}, {}, 107.8, 109.1, 112.0, 100 * 1.3 / 109.1});
  // Repetitions 2 and 5 left out, 4 measured nothing: two runs kept.
  rep.Figures.push_back(
      {"cpu.all_core_fp_gflops", {1230, 900, 1239.12, 0, 1240}, {2, 5}, 1230, 1234.56, 1239.12, 0.37});
  // The distances from 92.06 are 0.06, 0, 2.94, 1.06 and 0.04. Their median is 0.06, which is
  // 0.07% of the figure and prints as 0.1%.
  rep.Figures.push_back({"memory.pointer_chase_ns", {92, 92.06, 95, 91, 92.1}, {}, 91, 92.06, 95, 0.07});
  rep.Figures.push_back({"disk.random_read_us", {87.25, 80, 90, 88, 86}, {}, 80, 87.25, 90, 1.43});
  // The last part of the key names the row of the GEMM table, so fp16 gets a spread and fp32 does
  // not.
  rep.Figures.push_back({"ai.gemm.fp16", {165.04, 160, 170, 165, 166}, {}, 160, 165.04, 170, 0.6});
  r.Repeat = rep;
  // The other medians above already equal the figures in fullReport. This one is 78.94 there, so
  // it is set to match its entry.
  r.CPU.SingleCoreFPGFLOPS = 109.1;
  const std::string text = textReport(r);
  // The run count is what remains after the exclusions: for the multi-core figure, 5 values less
  // repetitions 2 and 5 and the zero leave 2 runs. The spread follows the unit and comes before
  // any remark in brackets. Multi-core INT has no entry and stays plain.
  for (const char* line : {
           "  Single-core FP     : 109.1 GFLOPS \u00b1 1.2% (5 runs)\n",
           "  Multi-core FP      : 1234.6 GFLOPS \u00b1 0.4% (2 runs)  (32 workers)\n",
           "  Multi-core INT     : 456.7 Gops/s  (32 workers)\n",
           "  Pointer chase      : 92.1 ns \u00b1 0.1% (5 runs)  (random-order)\n",
           "  Random read QD1    : 87.2 us \u00b1 1.4% (5 runs) (4 KiB block)\n",
           "  GEMM fp16          : 165.0 TFLOPS \u00b1 0.6% (5 runs)\n",
           "  GEMM fp32          : 82.6 TFLOPS\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // Nothing else changes: the same report without "repeat" differs only in
  // those lines.
  r.Repeat.reset();
  std::string single = textReport(r);
  // The plus-minus sign is not used anywhere else in the report, so its absence shows that no
  // spread is left.
  EXPECT_EQ(single.find("\u00b1"), std::string::npos);
  // A spread lengthens a line but must not add one, hence equal line counts.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(single.begin(), single.end(), '\n'));
}

// The Conditions line comes from the run's conditions and is left out of a
// report that has none.
TEST(TextReport, ConditionsLine) {
  Report r = fullReport();
  // Small disturbances are not reported: 1 MiB of other disk I/O and 3% other load read as
  // "quiet", where fullReport's values were both named. The GPU stage still has its 9.9 and does
  // not prevent "quiet" either.
  r.Conditions->Disk->OtherIOBytes = 1 << 20;
  r.Conditions->Compute->OtherLoadPercent = 3;
  const std::string summary = "\n=== Summary ===\n  Conditions         : quiet\n  Total runtime      : 41.23 s\n\n";
  std::string text = textReport(r);
  ASSERT_GE(text.size(), summary.size());
  EXPECT_EQ(text.substr(text.size() - summary.size()), summary);

  // Without conditions there is no line at all. "quiet" would claim a measurement that was not
  // made.
  r.Conditions.reset();
  text = textReport(r);
  EXPECT_EQ(text.find("Conditions"), std::string::npos);
  EXPECT_NE(text.find("\n=== Summary ===\n  Total runtime      : 41.23 s\n\n"), std::string::npos);
}

TEST(TextReport, LabelColumnCountsCharacters) {
  // The label and the complete line expected for it when the value is "v".
  struct Case {
    std::string label, line;
  };
  const std::vector<Case> cases = {
      {"", "                     : v\n"},
      {"exactly 18 chars..", "  exactly 18 chars.. : v\n"},
      {"nineteen characters", "  nineteen characters : v\n"},
      // Two-, three- and four-byte characters each count once.
      {"Gerät", "  Gerät              : v\n"},
      {"µs → ns 😀", "  µs → ns 😀          : v\n"},
      {"ÄÖÜäöüßÄÖÜäöüßÄÖÜä", "  ÄÖÜäöüßÄÖÜäöüßÄÖÜä : v\n"},
      // Bytes that are not UTF-8 count one each and pass through unchanged,
      // except 0x80..0x9F, C1 controls to a terminal that reads bytes:
      // those are escaped, and the escape counts as what it shows.
      {"a\xff\xa0z", "  a\xff\xa0z               : v\n"},
      {"a\xff\x80z", "  a\xff\\x80z            : v\n"},
      {"\xe2\x82", "  \xe2\\x82              : v\n"},
  };
  // Padding goes by characters shown, not bytes. "Gerät" is 6 bytes but 5 characters, so it gets
  // 13 spaces of padding. In "a\xff\x80z" the escaped byte takes four places, which makes 7 in all
  // and leaves 11. A label of 19 characters gets no padding and is not cut.
  for (const auto& c : cases) EXPECT_EQ(formatKV(c.label, "v"), c.line) << c.label;
}

TEST(TextReport, NonFiniteAndRoundedNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double v;
    int decimals;
    std::string text;
  };
  // Rounding works on the stored binary value. 0.25 and 2.5 are exact ties and go to the even
  // digit, 0.2 and 2; 0.35 is stored slightly below and gives 0.3. A negative value that rounds to
  // zero keeps its sign, NaN is printed without one, and large values are written out with no
  // exponent.
  const std::vector<Case> cases = {
      {nan, 1, "NaN"},      {-nan, 2, "NaN"}, {inf, 0, "+Inf"}, {-inf, 1, "-Inf"},  {0.25, 1, "0.2"},
      {0.35, 1, "0.3"},     {2.5, 0, "2"},    {3.5, 0, "4"},    {-0.04, 1, "-0.0"}, {1e21, 0, "1000000000000000000000"},
      {12.005, 2, "12.01"},  // 12.005 is stored above .005
  };
  for (const auto& c : cases) EXPECT_EQ(formatFixed(c.v, c.decimals), c.text) << c.v;

  Report r;
  r.DurationSeconds = nan;
  r.Disk.SequentialWriteMiBPerSecond = inf;
  r.Memory.TriadMiBPerSecond = nan;  // not > 0: no triad line
  r.GPU = GPUResult{};
  r.GPU->Available = true;
  // Optional speed lines appear only for values above zero. Infinity passes that test and is
  // printed; NaN fails every comparison, so the download line vanishes. The disk speed and the
  // total runtime are printed whatever they hold.
  r.GPU->UploadGBps = inf;
  r.GPU->DownloadGBps = nan;
  const std::string text = textReport(r);
  EXPECT_NE(text.find("  Sequential write   : +Inf MiB/s\n"), std::string::npos);
  EXPECT_EQ(text.find("STREAM triad"), std::string::npos);
  EXPECT_NE(text.find("  Host -> GPU        : +Inf GB/s\n"), std::string::npos);
  EXPECT_EQ(text.find("GPU -> Host"), std::string::npos);
  EXPECT_NE(text.find("  Total runtime      : NaN s\n\n"), std::string::npos);
}

TEST(TextReport, Cores) {
  struct Case {
    int64_t logical, perf, eff, physical;
    std::string text;
  };
  // When there is a positive count of performance or efficiency cores, the split replaces the
  // physical count: {16, 6, 4, 10} shows 6P + 4E and not 10. One positive side is enough, as in 0P
  // + 4E. Zero and negative counts are treated as not known.
  const std::vector<Case> cases = {
      {4, 0, 0, 0, "4 logical"},
      {16, 0, 0, 8, "16 logical  8 physical"},
      {16, 6, 4, 10, "16 logical  6P + 4E"},
      {8, 0, 4, 4, "8 logical  0P + 4E"},
      {2, -1, 0, -3, "2 logical"},
  };
  for (const auto& c : cases) {
    PlatformInfo p;
    p.LogicalCores = c.logical;
    p.PerfCores = c.perf;
    p.EffCores = c.eff;
    p.PhysicalCores = c.physical;
    // Compares the value alone, without the "Cores" label that textReport puts before it.
    EXPECT_EQ(coresText(p, kTextStyle), c.text);
  }
}

TEST(TextReport, Interfaces) {
  struct Case {
    IOInterface iface;
    std::string text;
  };
  // Port count, speed and detail are joined by two spaces, and each is left out when it is empty
  // or not positive. The choice of Mb/s depends on the speed before rounding, so 0.0001 Gb/s is
  // 0.1 Mb/s and prints as "0 Mb/s" instead of disappearing.
  const std::vector<Case> cases = {
      {{"x", 1, 0.48, "Intel AX200"}, "1 port  480 Mb/s  Intel AX200"},
      {{"x", 3, 10, ""}, "3 ports  10 Gb/s"},
      {{"x", 0, 1, ""}, "1 Gb/s"},
      {{"x", 2, 0, "d"}, "2 ports  d"},
      {{"x", 0, 0.0001, ""}, "0 Mb/s"},
      {{"x", 0, 0, ""}, ""},
      {{"x", -1, -5, ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(interfaceText(c.iface, kTextStyle), c.text);

  Report r;
  // An interface about which nothing is known still gets its line, with the name and an empty
  // value.
  r.IO.Interfaces = {{"lo", 0, 0, ""}};
  EXPECT_NE(textReport(r).find("\n  lo                 : \n"), std::string::npos);
}

TEST(TextReport, AIBackendsAndUnits) {
  struct Case {
    std::string backend, cudaVersion, capability, device, backendLine, deviceLine;
  };
  // Backend names are matched exactly. Only the lower-case "cuda" becomes cuBLAS and shows the
  // CUDA version; "CUDA" is passed through as it stands and its 12.4 is dropped. The compute
  // capability is added for any backend, even when the device name is empty.
  const std::vector<Case> cases = {
      {"cuda", "12.4", "8.9", "RTX", "cuBLAS (CUDA 12.4)", "RTX  (sm 8.9)"},
      {"cuda", "", "", "RTX", "cuBLAS", "RTX"},
      {"mps", "", "", "M2", "MPS (Metal)", "M2"},
      {"vulkan-coopmat", "", "", "", "Vulkan coop-matrix", ""},
      {"CUDA", "12.4", "", "d", "CUDA", "d"},
      {"", "", "7.5", "", "", "  (sm 7.5)"},
  };
  for (const auto& c : cases) {
    Report r;
    AIResult a;
    a.Available = true;
    a.Backend = c.backend;
    a.CUDAVersion = c.cudaVersion;
    a.ComputeCapability = c.capability;
    a.Device = c.device;
    r.AI = a;
    const std::string text = textReport(r);
    // The Summary heading is part of the search string, so this also proves that figures left at
    // zero and empty notes add no lines after the device.
    EXPECT_NE(text.find("=== AI ===\n" + formatKV("Backend", c.backendLine) + formatKV("Device", c.deviceLine) +
                        "\n=== Summary"),
              std::string::npos)
        << text;
  }

  Report r;
  r.AI = AIResult{};
  r.AI->Available = true;
  // Names that begin with lower-case "int" are counted in TOPS, all others in TFLOPS. "in" is too
  // short and "Int8" has the wrong case, so both fall on the TFLOPS side, as does an empty name.
  // The value 1.25 is a tie and prints as 1.2.
  r.AI->Gemm = {{"int8", 1.25, 1}, {"int4", 2, 1}, {"in", 3, 1}, {"Int8", 4, 1}, {"bf16", 5, 1}, {"", 6, 1}};
  const std::string text = textReport(r);
  EXPECT_NE(text.find(formatKV("GEMM int8", "1.2 TOPS") + formatKV("GEMM int4", "2.0 TOPS") +
                      formatKV("GEMM in", "3.0 TFLOPS") + formatKV("GEMM Int8", "4.0 TFLOPS") +
                      formatKV("GEMM bf16", "5.0 TFLOPS") + formatKV("GEMM ", "6.0 TFLOPS")),
            std::string::npos)
      << text;
  // The matrix size was left unset, so its line must be missing.
  EXPECT_EQ(text.find("Matrix size"), std::string::npos);
}

}  // namespace

// Names read from the machine reach the terminal without their control
// characters: a host name (set in a private UTS namespace where allowed), a
// DMI model and a graphics device from a fixture root, and every other kind
// of value from outside, each still on its own line.
TEST(TextReport, ControlCharactersFromOutsideAreEscaped) {
  TempTree t;
  // Only the final newline belongs to the file format and is dropped on reading. The one in the
  // middle is part of the value and has to come out as \x0a, or "Model" would start a line of its
  // own.
  t.write("sys/devices/virtual/dmi/id/product_name", "Board\x1b[2J\nModel\n");
  t.write("sys/class/drm/card0/device/vendor", "0x1002\n");
  t.write("sys/class/drm/card0/device/device", "0x73bf\x1b]52;c;cHduZWQ=\x07\nGPU  : fake\n");
  // Once printed raw, this would move the cursor up a line and then write a second host name line.
  const std::string evilHost = "host\x1b[1A\nHostname : spoof";
  const std::string got = outputOfChild([&] {
    // The order matters: sethostname runs only if unshare has given the process its own UTS
    // namespace. Otherwise it could rename the real machine. Where unshare is not permitted, the
    // rest of the test still runs with the ordinary host name.
    const bool renamed = unshare(CLONE_NEWUTS) == 0 && sethostname(evilHost.data(), evilHost.size()) == 0;
    Report r;
    r.Version = "v";
    r.Platform = collectPlatformInfoAt(t.root(), "/w\tdir").value;
    // The first character carries the outcome back along with the text: "R" for renamed, "-" for
    // not.
    return (renamed ? "R" : "-") + textReport(r);
  });
  // Must come before got[0] and substr(1), which need at least one character.
  ASSERT_FALSE(got.empty());
  const bool renamed = got[0] == 'R';
  const std::string text = got.substr(1);

  EXPECT_NE(text.find("  Model              : Board\\x1b[2J\\x0aModel\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  GPU                : AMD 0x73bf\\x1b]52;c;cHduZWQ=\\x07\\x0aGPU  : fake\n"), std::string::npos)
      << text;
  // A tab is turned into a space and not into an escape, unlike the other control characters here.
  EXPECT_NE(text.find("  Work directory     : /w dir\n"), std::string::npos) << text;
  if (renamed) {
    EXPECT_NE(text.find("  Hostname           : host\\x1b[1A\\x0aHostname : spoof\n"), std::string::npos) << text;
  }
  for (char c : text) {
    // char may be signed, in which case bytes from 0x80 up would be negative and fail the
    // comparison with 0x20. UTF-8 text is allowed; among the ASCII control bytes only the newline
    // is.
    const auto b = static_cast<unsigned char>(c);
    ASSERT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7f)) << "control byte " << int(b) << " in\n" << text;
  }
  // The spoofed text may appear inside a value, but not at the start of a line, where it would
  // pass for a real entry.
  EXPECT_EQ(text.find("\nHostname : spoof"), std::string::npos);
  EXPECT_EQ(text.find("\nGPU  : fake"), std::string::npos);
  if (!renamed) std::printf("host name not renamed: no private UTS namespace here\n");
}

TEST(TextReport, NotesLabelsAndWarningsStayOnTheirLines) {
  Report r;
  r.Version = "v";
  // Nothing is trimmed when the report is printed: the trailing \r\n shows up as \x0d\x0a at the
  // end of the line.
  r.CPU.Notes = "helper said\x1b[31m red\r\n";
  // The literals are split because a hex escape takes in every hex digit that follows. Written in
  // one piece, "\x1b0" would be a single escape and no longer ESC followed by "0".
  r.IO.Interfaces = {
      {"eth\x1b"
       "0\n",
       1, 1,
       "detail\x9b"
       "2J"}};
  r.IO.Notes = {"note\twith tab"};
  GPUResult g;
  // These two bytes are the UTF-8 form of the C1 control U+009B. It is shown by its code point as
  // \x9b, just like the bare byte 0x9b in the interface detail above.
  g.Notes =
      "stderr: \xc2\x9b"
      "0m";
  // Available is still false, so this covers the notes of an unavailable device, which are printed
  // as well.
  r.GPU = g;
  r.Warnings = {"gpu benchmark: helper wrote\n\x1b[2Kfake line"};
  const std::string text = textReport(r);
  EXPECT_NE(text.find("  Notes              : helper said\\x1b[31m red\\x0d\\x0a\n"), std::string::npos) << text;
  // The escapes count at their printed width: the label takes 12 places and gets 6 spaces of
  // padding, so the colon stays in its column.
  EXPECT_NE(text.find("  eth\\x1b0\\x0a       : 1 port  1 Gb/s  detail\\x9b2J\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  Note               : note with tab\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  Notes              : stderr: \\x9b0m\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  - gpu benchmark: helper wrote\\x0a\\x1b[2Kfake line\n"), std::string::npos) << text;
}
