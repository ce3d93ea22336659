// SPDX-License-Identifier: Apache-2.0
#include "platform.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "fixtures/temp_tree.hpp"
#include "json.hpp"
#include "support/child.hpp"

namespace {

using Strings = std::vector<std::string>;

// Sets PATH for the life of the object so that runCommand finds fakes first.
class PathOverride {
 public:
  // The directory goes in front and the old list stays behind it, so a fake script can still find
  // ordinary tools such as sleep.
  explicit PathOverride(const std::string& dir) {
    const char* old = getenv("PATH");
    had_ = old != nullptr;
    // Copied before setenv runs, because the pointer from getenv may no longer be valid
    // afterwards.
    if (had_) old_ = old;
    setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  ~PathOverride() {
    if (had_)
      setenv("PATH", old_.c_str(), 1);
    else
      unsetenv("PATH");
  }

 private:
  // Tells an unset PATH from an empty one, so the destructor can remove the variable instead of
  // leaving it set to nothing.
  bool had_ = false;
  std::string old_;
};

// The mode matters: a PATH search passes over a file without execute permission and would go on to
// the real program.
void writeExecutable(const TempTree& t, const std::string& rel, const std::string& script) {
  t.write(rel, script);
  chmod(t.path(rel).c_str(), 0755);
}

// The tree lives until the function returns, by which time the file has been parsed into the
// result.
CPUInfo cpuInfoOf(const std::string& content) {
  TempTree t;
  t.write("cpuinfo", content);
  return parseCPUInfo(t.path("cpuinfo"));
}

}  // namespace

TEST(PlatformFixtures, Desktop) {
  auto r = collectPlatformInfoAt(fixtureRoot("desktop"), "/home/user/bench");
  const PlatformInfo& p = r.value;
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(p.OS, "linux");
  EXPECT_EQ(p.Arch, "amd64");
  EXPECT_EQ(p.Distribution, "Ubuntu 24.04.1 LTS");
  EXPECT_EQ(p.Model, "MS-7C56");
  EXPECT_EQ(p.Chip, "AMD Ryzen 7 5800X 8-Core Processor");
  // This count comes from the running process, not from the fixture's cpuinfo, so no fixed number
  // can stand here.
  EXPECT_EQ(p.LogicalCores, startupLogicalCores());
  EXPECT_EQ(p.PhysicalCores, 8);
  EXPECT_EQ(p.PerfCores, 0);
  EXPECT_EQ(p.EffCores, 0);
  // The kernel's kB are units of 1024 bytes: 32777332 kB give 33563987968.
  EXPECT_EQ(p.MemoryBytes, 32777332ull * 1024);
  EXPECT_EQ(p.GPUs, Strings{"NVIDIA 0x1b80"});  // connectors and render node left out
  EXPECT_EQ(p.WorkingDirectory, "/home/user/bench");
}

TEST(PlatformFixtures, ServerWithTwoPackagesCountsEveryCore) {
  auto r = collectPlatformInfoAt(fixtureRoot("server2p"), "/srv");
  const PlatformInfo& p = r.value;
  EXPECT_EQ(p.Distribution, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(p.Model, "H11DSi-NT");  // blank product name falls back to the board
  EXPECT_EQ(p.Chip, "AMD EPYC 7252 8-Core Processor");
  // Both packages number their cores 0 to 7, each with two threads.
  EXPECT_EQ(p.PhysicalCores, 16);
  EXPECT_EQ(p.MemoryBytes, 263856400ull * 1024);
  // The vendor id is not among the known ones, so it appears as it is after the word "vendor",
  // followed by the device id.
  EXPECT_EQ(p.GPUs, Strings{"vendor 0x1a03 0x2000"});
}

TEST(PlatformFixtures, ContainerWithoutDmiOrTopology) {
  auto r = collectPlatformInfoAt(fixtureRoot("container"), "/work");
  const PlatformInfo& p = r.value;
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(p.Distribution, "Alpine Linux v3.20");
  EXPECT_EQ(p.Model, "");
  EXPECT_EQ(p.Chip, "Intel(R) Xeon(R) CPU @ 2.20GHz");
  // With no core to count, the physical figure takes over the logical one instead of staying 0.
  EXPECT_EQ(p.PhysicalCores, p.LogicalCores);  // no "core id" lines
  EXPECT_EQ(p.MemoryBytes, 2097152ull * 1024);
  EXPECT_TRUE(p.GPUs.empty());
}

TEST(PlatformFixtures, EmptyRootLeavesFileFieldsEmpty) {
  TempTree t;
  auto r = collectPlatformInfoAt(t.root(), "/w");
  const PlatformInfo& p = r.value;
  // Missing files are a normal state, as in a container, and produce no warnings.
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(p.OS, "linux");
  EXPECT_EQ(p.Arch, "amd64");
  EXPECT_EQ(p.Distribution, "");
  EXPECT_EQ(p.Model, "");
  EXPECT_EQ(p.Chip, "");
  EXPECT_EQ(p.MemoryBytes, 0u);
  EXPECT_TRUE(p.GPUs.empty());
  EXPECT_GT(p.LogicalCores, 0);
  EXPECT_EQ(p.PhysicalCores, p.LogicalCores);
  EXPECT_EQ(p.WorkingDirectory, "/w");
}

// Files that exist but are malformed or unreadable (a directory where a file
// belongs cannot be read even by root) leave their fields empty.
TEST(PlatformFixtures, MalformedAndUnreadableSources) {
  TempTree t;
  t.mkdir("etc/os-release");
  // None of these lines has a colon except the first, so neither the model name nor a core is
  // found and the physical count falls back to the logical one.
  t.write("proc/cpuinfo", "processor : 0\nmodel name without colon\ncore id\n\n");
  // The first value does not begin with a number and the second line has no colon, so the memory
  // size stays 0.
  t.write("proc/meminfo", "MemTotal: lots kB\nMemFree 12 kB\n");
  t.mkdir("sys/devices/virtual/dmi/id/product_name");
  // The product name above cannot be read and the board name is just white space, so both sources
  // for the model come to nothing.
  t.write("sys/devices/virtual/dmi/id/board_name", "\n \t\n");
  t.mkdir("sys/class/drm/card0/device/vendor");
  auto p = collectPlatformInfoAt(t.root(), "/w").value;
  EXPECT_EQ(p.Distribution, "");
  EXPECT_EQ(p.Chip, "");
  EXPECT_EQ(p.PhysicalCores, p.LogicalCores);
  EXPECT_EQ(p.MemoryBytes, 0u);
  EXPECT_EQ(p.Model, "");
  EXPECT_EQ(p.GPUs, Strings{"vendor"});  // vendor unreadable, no device file
}

TEST(PlatformFixtures, DistributionAndModelFallbacks) {
  // PRETTY_NAME and the product name come first; NAME and the board name are used when the first
  // choice is blank or missing. A commented PRETTY_NAME counts as missing.
  struct Case {
    std::string osRelease, product, board, wantDistribution, wantModel;
  } cases[] = {
      {"NAME=\"Arch Linux\"\nPRETTY_NAME=\"  \"\n", "  \n", "X570 AORUS", "Arch Linux", "X570 AORUS"},
      {"PRETTY_NAME=\"\"\nNAME=Fedora\n", "", "", "Fedora", ""},
      {"# PRETTY_NAME=Commented\nNAME=Gentoo\n", "ThinkPad X1\n", "20XW", "Gentoo", "ThinkPad X1"},
      // Non-UTF-8 names are carried as they are.
      {"PRETTY_NAME=Caf\xE9 OS\n", "Mod\xFF\xFEl\n", "", "Caf\xE9 OS", "Mod\xFF\xFEl"},
  };
  for (const auto& c : cases) {
    // A fresh tree for each case, so no file from the case before can stand in for one.
    TempTree t;
    t.write("etc/os-release", c.osRelease);
    t.write("sys/devices/virtual/dmi/id/product_name", c.product);
    t.write("sys/devices/virtual/dmi/id/board_name", c.board);
    auto p = collectPlatformInfoAt(t.root(), "/").value;
    EXPECT_EQ(p.Distribution, c.wantDistribution) << c.osRelease;
    EXPECT_EQ(p.Model, c.wantModel) << c.product;
  }
}

TEST(ParseCPUInfo, ModelNameAndCores) {
  // Cores are counted as distinct pairs of package and core id, so two packages with cores 0 and 1
  // give 4, and two threads of one core give 1. In the case with processor lines, the second block
  // has no physical id and does not inherit the one before it, so its core 0 counts as another
  // core. Ids stay text: "1" and "01" are two cores.
  struct Case {
    const char* what;
    std::string content;
    std::string name;
    int64_t cores;
  } cases[] = {
      {"first model name kept", "model name\t: First\nmodel name\t: Second\n", "First", 0},
      {"colonless line skipped", "model name First\nmodel name : Second\n", "Second", 0},
      {"name trimmed, rest kept", "model name\t:  Intel(R) Core(TM) i7: 12700K \n", "Intel(R) Core(TM) i7: 12700K", 0},
      {"indented line does not count", "  model name : X\n", "", 0},
      {"CRLF dropped", "model name\t: CR CPU\r\ncore id\t: 0\r\n\r\ncore id\t: 0\r\n\r\ncore id\t: 1\r\n", "CR CPU", 2},
      {"core ids without packages", "core id : 0\n\ncore id : 1\n\ncore id : 0\n\ncore id : 1\n\ncore id : 2\n", "", 3},
      {"core ids compared as text", "core id : 1\n\ncore id :01\n\ncore id: 1 \n", "", 2},
      {"two packages, same core ids",
       "physical id : 0\ncore id : 0\n\nphysical id : 0\ncore id : 1\n\n"
       "physical id : 1\ncore id : 0\n\nphysical id : 1\ncore id : 1\n",
       "", 4},
      {"hyperthreads of one core", "physical id : 0\ncore id : 3\n\nphysical id : 0\ncore id : 3\n", "", 1},
      {"blocks without blank lines",
       "physical id : 0\ncore id : 0\nphysical id : 0\ncore id : 0\nphysical id : 1\ncore id : 0\n", "", 2},
      {"blocks started by processor lines", "processor : 0\nphysical id : 0\ncore id : 0\nprocessor : 1\ncore id : 0\n",
       "", 2},
      {"core id without colon", "core id 4\n", "", 0},
      {"empty file", "", "", 0},
  };
  for (const auto& c : cases) {
    CPUInfo info = cpuInfoOf(c.content);
    EXPECT_EQ(info.ModelName, c.name) << c.what;
    EXPECT_EQ(info.PhysicalCores, c.cores) << c.what;
  }
  // A file that cannot be opened gives the same result as an empty one.
  CPUInfo none = parseCPUInfo("/nonexistent/cpuinfo");
  EXPECT_EQ(none.ModelName, "");
  EXPECT_EQ(none.PhysicalCores, 0);
}

TEST(ParseCPUInfo, OverlongLineEndsReading) {
  // Longer than the 65536 characters that a line may have, so the model name and the third core
  // after it are not reached.
  const std::string longLine(70000, 'x');
  CPUInfo info = cpuInfoOf("core id : 0\n\ncore id : 1\n" + longLine + "\nmodel name : Late\n\ncore id : 2\n");
  EXPECT_EQ(info.ModelName, "");
  EXPECT_EQ(info.PhysicalCores, 2);  // what came before the long line stays

  // A line of exactly 64 KiB is still read.
  info = cpuInfoOf(std::string(64 * 1024, 'y') + "\nmodel name : Fits\n");
  EXPECT_EQ(info.ModelName, "Fits");
  // One character more than the line above that was still read; the newline does not count towards
  // the length.
  info = cpuInfoOf(std::string(64 * 1024 + 1, 'y') + "\nmodel name : Lost\n");
  EXPECT_EQ(info.ModelName, "");
}

TEST(ParseKeyValueFile, OsReleaseRules) {
  TempTree t;
  t.write("os-release",
          "# comment=ignored\n"
          "\n"
          "  PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"  \r\n"
          "NAME=\"\"Quoted\" 'inner' \"\n"
          "SINGLE='single'\n"
          "noequals\n"
          "ID=first\n"
          "ID=second\n"
          "KEY =spaced\n"
          "EMPTY=\n"
          "EQ=a=b\n");
  auto kv = parseKeyValueFile(t.path("os-release"));
  ASSERT_TRUE(kv.has_value());
  EXPECT_EQ(lookup(kv, "PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
  // Double quotes are stripped from both ends however many there are, here two in front and one
  // behind. The inner quote and the space before the closing one stay.
  EXPECT_EQ(lookup(kv, "NAME"), "Quoted\" 'inner' ");
  // Single quotes are ordinary characters here and are kept.
  EXPECT_EQ(lookup(kv, "SINGLE"), "'single'");
  EXPECT_EQ(lookup(kv, "ID"), "second");
  // White space is trimmed around the whole line, not around the equals sign, so the space remains
  // part of the key.
  EXPECT_EQ(lookup(kv, "KEY "), "spaced");
  // The first equals sign splits the line and later ones belong to the value.
  EXPECT_EQ(lookup(kv, "EQ"), "a=b");
  // Asked through count because the value is empty, and comparing it with an empty string would
  // not prove that the key is there.
  EXPECT_TRUE(kv->count("EMPTY"));
  EXPECT_FALSE(kv->count("noequals"));
  EXPECT_FALSE(kv->count("# comment"));
  // PRETTY_NAME, NAME, SINGLE, ID, "KEY ", EMPTY and EQ; the repeated ID counts once.
  EXPECT_EQ(kv->size(), 7u);

  // A missing file gives no map at all, which differs from an empty map, and lookup accepts that
  // and returns an empty string.
  auto missing = parseKeyValueFile(t.path("nope"));
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(lookup(missing, "NAME"), "");
}

TEST(ParseColonKeyValueFile, MeminfoRules) {
  TempTree t;
  t.write("meminfo", "MemTotal:       16318956 kB\n  SwapFree :  0 kB  \nno colon here\n\nMemTotal: 1 kB\nA:b:c\n");
  auto kv = parseColonKeyValueFile(t.path("meminfo"));
  ASSERT_TRUE(kv.has_value());
  // The later of two equal keys wins. Unlike in os-release, white space on both sides of the
  // separator is dropped.
  EXPECT_EQ(lookup(kv, "MemTotal"), "1 kB");
  EXPECT_EQ(lookup(kv, "SwapFree"), "0 kB");
  // The split is at the first colon.
  EXPECT_EQ(lookup(kv, "A"), "b:c");
  EXPECT_EQ(kv->size(), 3u);
  EXPECT_FALSE(parseColonKeyValueFile(t.path("nope")).has_value());
}

TEST(ParseMemInfoBytes, Table) {
  // The number has to be followed by a second word, whatever it is, and is multiplied by 1024:
  // 16318956 gives 16710610944. A lone number, a sign or a word in its place gives 0.
  struct Case {
    std::string in;
    uint64_t want;
  } cases[] = {
      {"16318956 kB", 16710610944ull},
      {"  16318956\tkB  ", 16710610944ull},
      {"16318956 MB", 16710610944ull},  // the unit is not examined
      {"16318956", 0},
      {"", 0},
      {"lots kB", 0},
      {"-5 kB", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMemInfoBytes(c.in), c.want) << c.in;
}

TEST(VendorName, Table) {
  // Ids are compared as text after trimming: upper-case digits or a missing 0x make an id unknown,
  // and it is then shown as written.
  struct Case {
    std::string id, want;
  } cases[] = {
      {"0x10de", "NVIDIA"},        {"0x1002\n", "AMD"},         {" 0x8086 ", "Intel"},   {"0x1af4", "VirtIO"},
      {"0x10DE", "vendor 0x10DE"}, {"0x1a03", "vendor 0x1a03"}, {"10de", "vendor 10de"},
  };
  for (const auto& c : cases) EXPECT_EQ(vendorName(c.id), c.want) << c.id;
}

TEST(CollectGPUDevices, ByteOrderNoDuplicates) {
  TempTree t;
  // A null device leaves the device file out. The test expects the same from a file with just
  // white space: the vendor's name stands alone.
  auto card = [&](const std::string& name, const std::string& vendor, const std::string* device) {
    t.write("sys/class/drm/" + name + "/device/vendor", vendor);
    if (device) t.write("sys/class/drm/" + name + "/device/device", *device);
  };
  const std::string nv = "0x2484\n", amd = "0x73bf\n", blank = " \n";
  card("card2", "0x1002\n", &amd);
  card("card10", "0x10de\n", &nv);
  card("card11", "0x10de\n", &nv);  // same as card10: one entry
  card("card3", "0x8086\n", nullptr);
  card("card4", "0x1af4\n", &blank);
  t.write("sys/class/drm/card0-DP-1/status", "connected\n");
  t.write("sys/class/drm/renderD128/device/vendor", "0x10de\n");
  t.write("sys/class/drm/card5/dev", "226:5\n");  // no device directory
  // The directories sort as card10, card11, card2, card3, card4, because the character 1 comes
  // before 2. The NVIDIA entry therefore leads although card2 was created first.
  EXPECT_EQ(collectGPUDevicesLinux(t.root()), (Strings{"NVIDIA 0x2484", "AMD 0x73bf", "Intel", "VirtIO"}));

  TempTree none;
  EXPECT_TRUE(collectGPUDevicesLinux(none.root()).empty());
}

TEST(PlatformKernel, FromUnameTrimmed) {
  TempTree t;
  // The fake insists on -r as its first argument and otherwise exits with 9, so the expected text
  // also shows how uname was called.
  writeExecutable(t, "bin/uname", "#!/bin/sh\n[ \"$1\" = -r ] || exit 9\nprintf ' 6.1.0-fake-amd64 \\n'\n");
  // Declared after the tree, so PATH is restored before the fake's directory is removed.
  PathOverride path(t.path("bin"));
  EXPECT_EQ(collectPlatformInfoAt(t.root(), "/").value.Kernel, "6.1.0-fake-amd64");
}

TEST(PlatformKernel, FailingOrHangingUnameLeavesKernelEmpty) {
  struct Case {
    const char* what;
    // Both scripts print a plausible version first, so the test shows that output from a failed or
    // stopped command is thrown away. The exec makes sleep take over the shell's process, leaving
    // no separate child to hold the output pipe open.
    std::string script;
  } cases[] = {
      {"fails", "#!/bin/sh\necho 6.1.0\nexit 1\n"},
      {"hangs", "#!/bin/sh\necho 6.1.0\nexec sleep 60\n"},
  };
  for (const auto& c : cases) {
    TempTree t;
    writeExecutable(t, "bin/uname", c.script);
    PathOverride path(t.path("bin"));
    // A steady clock, so that a change of the system time cannot distort the limit.
    const auto start = std::chrono::steady_clock::now();
    auto p = collectPlatformInfoAt(t.root(), "/").value;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(p.Kernel, "") << c.what;
    // Well past the 2 s limit, for a busy machine, and well before the sleep ends.
    EXPECT_LT(elapsed, std::chrono::seconds(20)) << c.what;
  }
}

// The count is the mask at start; narrowing the mask later changes nothing.
TEST(PlatformLogicalCores, TakenAtStart) {
  cpu_set_t startMask;
  ASSERT_EQ(sched_getaffinity(0, sizeof startMask, &startMask), 0);
  const int64_t now = CPU_COUNT(&startMask);
  EXPECT_EQ(startupLogicalCores(), now);
  if (now < 2) GTEST_SKIP() << "needs at least two usable processors";
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first processor in the current mask instead of assuming number 0, which the process
  // might not be allowed to use.
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &startMask)) {
      CPU_SET(i, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const int64_t seen = collectPlatformInfoAt("/nonexistent", "/").value.LogicalCores;
  // The mask is restored before the result is checked, so later tests run with every processor
  // they had.
  sched_setaffinity(0, sizeof startMask, &startMask);
  EXPECT_EQ(seen, now);
}

// A host name that is not UTF-8 is carried as bytes (the JSON writer deals
// with it). Needs a private UTS namespace; skipped where that is refused.
TEST(PlatformHostname, NonUtf8BytesCarried) {
  // A child process does the renaming, so the test process keeps its own namespace. The HOST
  // prefix tells an answer, even an empty host name, from SKIP.
  const std::string got = outputOfChild([] {
    const char name[] = "h\xff\xfest";
    // The order matters: sethostname runs only once the new namespace exists, or it would rename
    // the real machine. The size leaves out the terminating zero, so 5 bytes are set.
    if (unshare(CLONE_NEWUTS) == 0 && sethostname(name, sizeof name - 1) == 0)
      return "HOST" + collectPlatformInfoAt("/nonexistent", "/").value.Hostname;
    return std::string("SKIP");
  });
  if (got == "SKIP") GTEST_SKIP() << "cannot create a UTS namespace here";
  EXPECT_EQ(got, "HOSTh\xff\xfest");
}

TEST(PlatformRealMachine, CompletesWithBasics) {
  auto r = collectPlatformInfo("/some/dir");
  const PlatformInfo& p = r.value;
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(p.OS, "linux");
  EXPECT_EQ(p.Arch, "amd64");
  EXPECT_GT(p.LogicalCores, 0);
  EXPECT_GT(p.PhysicalCores, 0);
  EXPECT_EQ(p.WorkingDirectory, "/some/dir");
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  // Compared with what uname reports for the same machine, as no fixed text could be expected
  // here.
  EXPECT_EQ(p.Hostname, u.nodename);
  EXPECT_EQ(p.Kernel, u.release);
}

// Bytes that are not UTF-8 reach the report as they are and the encoder turns
// them into U+FFFD; the hybrid-core counts never appear on Linux.
TEST(PlatformJson, NonUtf8NamesStillGiveValidJson) {
  TempTree t;
  t.write("etc/os-release", "PRETTY_NAME=\"Caf\xE9 OS\"\n");
  t.write("sys/devices/virtual/dmi/id/product_name", "Mod\xFF\xFEl\n");
  Report report;
  report.Platform = collectPlatformInfoAt(t.root(), "/w").value;
  auto encoded = encodeReport(report, JsonStyle::Compact);
  ASSERT_FALSE(encoded.err) << encoded.err.message();
  // The output is parsed again, so the test checks that it is valid JSON and not just that the
  // encoder reported no error.
  auto doc = parseOneObject(encoded.value);
  ASSERT_FALSE(doc.err) << doc.err.message();
  const auto& platform = doc.value.at("platform");
  // Each invalid byte is replaced on its own: FF and FE give two marks here, and the single E9
  // below gives one.
  EXPECT_EQ(platform.at("model"), "Mod\uFFFD\uFFFDl");
  EXPECT_EQ(platform.at("distribution"), "Caf\uFFFD OS");
  // A count of 0 leaves the key out altogether instead of writing a zero.
  EXPECT_FALSE(platform.contains("perf_cores"));
  EXPECT_FALSE(platform.contains("eff_cores"));
  EXPECT_EQ(platform.at("physical_cores"), platform.at("logical_cores"));
}
