// SPDX-License-Identifier: Apache-2.0
#include "conditions.hpp"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixtures/temp_tree.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, not an error. replaceLine then finds no
// matching line and fails with the file's name.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A recorded pair taken two seconds apart; the device is the work
// directory's disk.
struct Pair {
  ConditionsSnapshot before, after;
};

// The statistics file is passed in directly, so these tests do not depend on finding a device
// through sys/dev/block.
Pair readPair(const std::string& dir) {
  Pair p;
  p.before = takeSnapshot(dir + "/before", dir + "/before/sys/block/vda/stat");
  p.after = takeSnapshot(dir + "/after", dir + "/after/sys/block/vda/stat");
  // Both ends are read back within moments of each other, so the time of reading says nothing
  // about the recording. This puts back the two seconds that ElapsedSeconds is checked against.
  p.after.at = p.before.at + 2s;
  return p;
}

// A copy of a recorded pair that a case may change.
struct PairCopy {
  TempTree tree;
  // Copies the whole recording, so a case can rewrite or delete counter files without touching the
  // fixture that other tests read.
  explicit PairCopy(const std::string& recorded) {
    fs::copy(fixtureRoot("load/" + recorded), tree.root(), fs::copy_options::recursive);
  }
  std::string root() const { return tree.root(); }
  // Replaces the first line of rel that starts with prefix.
  void replaceLine(const std::string& rel, const std::string& prefix, const std::string& line) const {
    std::istringstream in(slurp(tree.path(rel)));
    std::string out;
    bool done = false;
    for (std::string l; std::getline(in, l);) {
      // The match must be at the start of the line. "cpu " with its space picks the summed line
      // and not cpu0 or cpu1; an empty prefix matches the first line, which suits the one-line
      // stat files.
      if (!done && l.rfind(prefix, 0) == 0) {
        l = line;
        done = true;
      }
      out += l + "\n";
    }
    // A prefix that matches nothing would leave the recording as it was and let a case check the
    // wrong numbers. The assertion leaves this function before the write, but the calling test
    // runs on.
    ASSERT_TRUE(done) << rel << " has no line " << prefix;
    tree.write(rel, out);
  }
};

TEST(ConditionsRecorded, LoadedMachineFlagsTheStage) {
  // Two processes spun on both processors while the recording process used
  // 17 ticks and wrote 8 MiB: 393 busy ticks of 393, steal 0.
  const Pair p = readPair(fixtureRoot("load/busy"));
  const StageConditions c = stageConditions(p.before, p.after);
  EXPECT_DOUBLE_EQ(c.ElapsedSeconds, 2);
  ASSERT_TRUE(c.OtherLoadPercent);
  // 376 of 393 ticks are 95.67%, kept to one decimal; the warning below rounds it to 96%.
  EXPECT_DOUBLE_EQ(*c.OtherLoadPercent, 95.7);  // (393 - 17) / 393
  ASSERT_TRUE(c.StealPercent);
  EXPECT_DOUBLE_EQ(*c.StealPercent, 0);
  // The device moved 16416 sectors, less than the process's own count.
  ASSERT_TRUE(c.OwnIOBytes);
  EXPECT_EQ(*c.OwnIOBytes, 8437760u);
  ASSERT_TRUE(c.OtherIOBytes);
  // 16416 sectors are 8404992 bytes, 32768 fewer than the process's own count. The difference is
  // held at 0, where plain unsigned subtraction would give a huge number.
  EXPECT_EQ(*c.OtherIOBytes, 0u);
  EXPECT_EQ(disturbanceWarnings("compute", c),
            std::vector<std::string>{"compute: other processes used 96% of the processors during the measurement; "
                                     "the CPU and memory figures are probably low"});
}

TEST(ConditionsRecorded, OtherWritesOnTheDevice) {
  const Pair p = readPair(fixtureRoot("load/shared_disk"));
  const StageConditions c = stageConditions(p.before, p.after);
  ASSERT_TRUE(c.OtherLoadPercent);
  // The divisor is all 405 ticks, not the 404 busy ones, which would give 91.1.
  EXPECT_DOUBLE_EQ(*c.OtherLoadPercent, 90.9);  // (404 - 36) / 405
  ASSERT_TRUE(c.OtherIOBytes && c.OwnIOBytes);
  EXPECT_EQ(*c.OwnIOBytes, 8417280u);
  // 11390976 bytes less 8417280 leaves 2973696, which the warning shows as 2.8 MiB.
  EXPECT_EQ(*c.OtherIOBytes, 22248u * 512 - 8417280u);
  EXPECT_EQ(disturbanceWarnings("disk", c),
            (std::vector<std::string>{
                "disk: other processes used 91% of the processors during the measurement; the disk figures are "
                "probably low",
                "disk: other processes moved 2.8 MiB on the device during the measurement, against 8.0 MiB of its "
                "own; the disk figures are probably low"}));
}

// Changes to the recorded loaded pair, and what the figures become.
TEST(ConditionsArithmetic, ChangedCounters) {
  const std::string kStat = "proc/stat", kDisk = "sys/block/vda/stat", kSelf = "proc/self/stat";
  // Load and steal are percentages and otherIO is in bytes; nullopt means the figure cannot be
  // known, which is not the same as a measured 0. In the quiet case 23 - 17 = 6 ticks of 383 give
  // 1.6. In the steal case 6 of 230 give 2.6 and 40 of 230 give 17.4, so stolen ticks count in the
  // total but not as other processes' load.
  struct Case {
    const char* name;
    std::function<void(const PairCopy&)> change;
    std::optional<double> load, steal;
    std::optional<uint64_t> otherIO;
    size_t warnings;
  } cases[] = {
      {"quiet: 23 busy ticks of 383, 17 of them ours",
       [&](const PairCopy& t) { t.replaceLine("after/" + kStat, "cpu ", "cpu  67290 0 19193 45593 391 0 252 0 0 0"); },
       1.6, 0, 0, 0},
      {"steal: 40 of 230 ticks",
       [&](const PairCopy& t) { t.replaceLine("after/" + kStat, "cpu ", "cpu  67290 0 19193 45400 391 0 252 40 0 0"); },
       2.6, 17.4, 0, 1},
      {"processor counters went backwards",
       [&](const PairCopy& t) { t.replaceLine("after/" + kStat, "cpu ", "cpu  67000 0 19188 45233 391 0 252 0 0 0"); },
       std::nullopt, std::nullopt, 0, 0},
      {"steal counter went backwards, the rest forward",
       [&](const PairCopy& t) {
         // Steal falls from 9 to 3 while user, system and idle time rise. One counter running
         // backwards is enough to make both shares unknown.
         t.replaceLine("before/" + kStat, "cpu ", "cpu  67272 0 19188 45233 391 0 252 9 0 0");
         t.replaceLine("after/" + kStat, "cpu ", "cpu  67630 0 19223 45300 391 0 252 3 0 0");
       },
       std::nullopt, std::nullopt, 0, 0},
      {"no /proc/stat after the stage", [&](const PairCopy& t) { fs::remove(t.tree.path("after/" + kStat)); },
       std::nullopt, std::nullopt, 0, 0},
      {"no /proc/stat at all",
       [&](const PairCopy& t) {
         fs::remove(t.tree.path("before/" + kStat));
         fs::remove(t.tree.path("after/" + kStat));
       },
       std::nullopt, std::nullopt, 0, 0},
      {"a truncated cpu line",
       [&](const PairCopy& t) { t.replaceLine("after/" + kStat, "cpu ", "cpu  67630 0 19223"); }, std::nullopt,
       std::nullopt, 0, 0},
      {"our own time is unreadable: no share, steal still known",
       [&](const PairCopy& t) { fs::remove(t.tree.path("after/" + kSelf)); }, std::nullopt, 0, 0, 0},
      {"our ticks exceed the machine's busy ticks: nobody else ran",
       [&](const PairCopy& t) {
         // The program name holds a space and a closing bracket, so fields have to be counted from
         // the last bracket. The user and system ticks are then 300 and 120, and the share is held
         // at 0 instead of going negative.
         t.replaceLine("after/" + kSelf, "", "16271 (py thon3) x) R 1 1 1 0 -1 0 0 0 0 0 300 120 16 18 20 0 1 0");
       },
       0, 0, 0, 0},
      {"device sectors wrapped",
       [&](const PairCopy& t) {
         // Sectors written, the seventh number, drop from 4294967000 to 16000. The drop is not
         // corrected as a 32-bit wrap: the device figure becomes unknown, and the one warning left
         // is for processor load.
         t.replaceLine("before/" + kDisk, "", "50487 11653 3129162 8372 39471 12921 4294967000 10125 0 9528 21914");
         t.replaceLine("after/" + kDisk, "", "50488 11653 3129170 8373 39477 12921 16000 10188 0 9588 22041");
       },
       95.7, 0, std::nullopt, 1},
      {"another writer: 1 GiB more on the device",
       [&](const PairCopy& t) {
         // Sectors written end 2097152 higher than in the recording, which is 1 GiB. The recorded
         // device bytes were 32768 short of the process's own, so the others' part is 1 GiB less
         // 32768 bytes.
         t.replaceLine("after/" + kDisk, "", "50488 11653 3129170 8373 39477 12921 5610536 10188 0 9588 22041");
       },
       95.7, 0, 2097152u * 512 + 8404992u - 8437760u, 2},
      {"no block statistics", [&](const PairCopy& t) { fs::remove(t.tree.path("after/" + kDisk)); }, 95.7, 0,
       std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairCopy copy("busy");
    c.change(copy);
    const Pair p = readPair(copy.root());
    const StageConditions s = stageConditions(p.before, p.after);
    // Comparing the optionals checks known against unknown as well as the value. Exact equality
    // works because the percentages are rounded to one decimal.
    EXPECT_EQ(s.OtherLoadPercent, c.load);
    EXPECT_EQ(s.StealPercent, c.steal);
    EXPECT_EQ(s.OtherIOBytes, c.otherIO);
    EXPECT_EQ(disturbanceWarnings("disk", s).size(), c.warnings);
  }
}

TEST(ConditionsArithmetic, StealWarningText) {
  StageConditions c;
  c.OtherLoadPercent = 2;
  c.StealPercent = 12.4;
  EXPECT_EQ(disturbanceWarnings("gpu", c),
            std::vector<std::string>{"gpu: the hypervisor took 12% of the processors' time (steal) during the "
                                     "measurement; the GPU figures are probably low"});
  c.StealPercent = 5;  // the limits are exclusive
  c.OtherLoadPercent = 10;
  EXPECT_TRUE(disturbanceWarnings("ai", c).empty());
}

TEST(ConditionsReaders, MachineSettings) {
  TempTree t;
  t.write("proc/loadavg", "1.52 0.98 0.40 2/345 6789\n");
  t.write("sys/kernel/mm/transparent_hugepage/enabled", "always [madvise] never\n");
  // Processor 10 is there to test the order: sorted as text, cpu10 would come before cpu2.
  for (int cpu : {0, 1, 2, 10}) {
    const std::string d = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/";
    t.write(d + "scaling_governor", cpu == 10 ? "powersave\n" : cpu == 2 ? "schedutil\n" : "performance\n");
    t.write(d + "scaling_max_freq", "3600000\n");
    t.write(d + "cpuinfo_max_freq", "3600000\n");
  }
  t.mkdir("sys/devices/system/cpu/cpufreq");  // not a processor
  t.write("sys/devices/system/cpu/cpuidle/x", "");

  EXPECT_EQ(readLoadAverage(t.root()), 1.52);
  EXPECT_EQ(readTransparentHugePages(t.root()), "madvise");
  // A governor is listed once, at the lowest processor number that uses it: 0 and 1 share
  // performance, then come 2 and 10.
  EXPECT_EQ(readGovernors(t.root()), (std::vector<std::string>{"performance", "schedutil", "powersave"}));
  EXPECT_TRUE(frequencyLimited(t.root()));  // cpu10's governor

  t.write("sys/devices/system/cpu/cpu10/cpufreq/scaling_governor", "performance\n");
  // Processor 2 still has schedutil, which does not count as a limit, while powersave did.
  EXPECT_FALSE(frequencyLimited(t.root()));
  // A maximum below the hardware's own, 1200000 against 3600000, counts even when a single
  // processor has it.
  t.write("sys/devices/system/cpu/cpu1/cpufreq/scaling_max_freq", "1200000\n");
  EXPECT_TRUE(frequencyLimited(t.root()));

  TempTree empty;  // a container without cpufreq, loadavg or THP
  EXPECT_EQ(readLoadAverage(empty.root()), std::nullopt);
  EXPECT_TRUE(readGovernors(empty.root()).empty());
  EXPECT_FALSE(frequencyLimited(empty.root()));
  EXPECT_EQ(readTransparentHugePages(empty.root()), "");
}

TEST(ConditionsReaders, DeviceOfTheWorkDirectory) {
  TempTree t;
  t.write("sys/block/vda/stat", "1 2 3 4 5 6 7 8 9 10 11\n");
  // The third number is sectors read and the seventh is sectors written, here 8 and 16.
  t.write("sys/block/vda/vda1/stat", "1 0 8 4 5 0 16 8 0 10 11\n");
  t.symlink("sys/dev/block/254:0", "../../block/vda");
  t.symlink("sys/dev/block/254:1", "../../block/vda/vda1");
  EXPECT_EQ(deviceStatPath(t.root(), makedev(254, 0)), t.root() + "/sys/dev/block/254:0/stat");
  // These statistics count units of 512 bytes, so the result is 24 * 512 = 12288. It comes from
  // the partition's own file, not the whole disk's.
  EXPECT_EQ(readDeviceBytes(deviceStatPath(t.root(), makedev(254, 1))), (8u + 16u) * 512);
  EXPECT_EQ(deviceStatPath(t.root(), makedev(254, 7)), "");  // not there
  EXPECT_EQ(deviceStatPath(t.root(), makedev(0, 45)), "");   // tmpfs, overlay: no device
  // A directory that does not exist gives an empty path, and an empty path reads as unknown below,
  // so the two calls can be chained without a check between them.
  EXPECT_EQ(deviceStatPathFor(t.root(), t.path("no/such/dir")), "");
  EXPECT_EQ(readDeviceBytes(""), std::nullopt);
}

TEST(ConditionsSummary, QuietDisturbedOrUnknown) {
  // Steal defaults to a known 0, so stage(4) counts as measured; passing nullopt for both shares
  // makes the load unknown.
  const auto stage = [](std::optional<double> load, std::optional<double> steal = 0,
                        std::optional<uint64_t> other = std::nullopt, std::optional<uint64_t> own = std::nullopt) {
    StageConditions s;
    s.OtherLoadPercent = load;
    s.StealPercent = steal;
    s.OtherIOBytes = other;
    s.OwnIOBytes = own;
    return s;
  };
  using S = std::optional<StageConditions>;
  const auto run = [](S disk, S compute, S gpu = {}, S ai = {}) {
    RunConditions r;
    r.Disk = disk, r.Compute = compute, r.GPU = gpu, r.AI = ai;
    return r;
  };
  // 10 foreign bytes against 1000 of its own leave the disk quiet, while 101 are reported. Quiet
  // stages are not listed beside a disturbed one, as with gpu in the fourth case. If no stage has
  // a known load the whole summary is "unknown"; next to a known disk stage, the unknown compute
  // stage is named instead.
  struct Case {
    RunConditions c;
    std::string want;
  } cases[] = {
      {run({}, {}), "unknown"},
      {run(stage(3, 0, 10, 1000), stage(4)), "quiet"},
      {run(stage(3, 0, 101, 1000), stage(37.2)), "disk: other I/O; compute: 37% other load"},
      {run({}, stage(12, 6), stage(1), stage(50)), "compute: 12% other load, 6% steal; ai: 50% other load"},
      {run(stage(std::nullopt, std::nullopt), stage(std::nullopt, std::nullopt)), "unknown"},
      {run(stage(2), stage(std::nullopt, std::nullopt)), "compute: load unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(conditionsSummary(c.c), c.want);
}

}  // namespace
