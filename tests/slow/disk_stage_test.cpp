// SPDX-License-Identifier: Apache-2.0
// The disk stage on real file systems: the build directory's, and ramfs and
// tmpfs mounts made in a private user and mount namespace (skipped where
// the system does not allow one). Small files keep these quick.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "disk.hpp"
#include "disk_linux.hpp"
#include "fixtures/temp_tree.hpp"
#include "support/child.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int64_t MiB = 1 << 20;

std::string tempName() { return ".torvane-" + std::to_string(getpid()) + ".tmp"; }

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void expectZero(const DiskResult& d) {
  EXPECT_EQ(d.Path, "");
  EXPECT_EQ(d.FileSizeBytes, 0);
  EXPECT_EQ(d.SequentialWriteMiBPerSecond, 0);
  EXPECT_EQ(d.SequentialReadMiBPerSecond, 0);
  EXPECT_EQ(d.RandomReadUs, 0);
  EXPECT_EQ(d.SyncWriteUs, 0);
  EXPECT_EQ(d.CacheBypass, "");
  EXPECT_FALSE(d.DirectIO);
  EXPECT_EQ(d.DurationSeconds, 0);
}

// A finished stage with its figures, and the phases' seconds fitting inside
// the stage's duration.
void expectMeasured(const StageResult<DiskResult>& s, const std::string& dir, int64_t size) {
  ASSERT_FALSE(s.err) << s.err.message();
  const DiskResult& d = s.value;
  EXPECT_EQ(d.Path, dir);
  EXPECT_EQ(d.FileSizeBytes, size);
  EXPECT_GT(d.SequentialWriteMiBPerSecond, 0);
  EXPECT_GT(d.SequentialReadMiBPerSecond, 0);
  EXPECT_GT(d.RandomReadUs, 0);
  EXPECT_GT(d.SyncWriteUs, 0);
  const double mib = static_cast<double>(size) / MiB;
  const double phases = mib / d.SequentialWriteMiBPerSecond + mib / d.SequentialReadMiBPerSecond +
                        (d.RandomReadUs * 2048 + d.SyncWriteUs * 96) / 1e6;
  EXPECT_GE(d.DurationSeconds, phases);
  EXPECT_LT(d.DurationSeconds, phases + 5);
}

TEST(DiskStage, MeasuresWithDirectIOOnTheBuildFileSystem) {
  TempTree t(TORVANE_BINARY_DIR);
  {
    DiskOpen probe = openLinuxDiskFile(t.path("probe"), O_RDWR | O_CREAT, false);
    ASSERT_FALSE(probe.err) << probe.err.message();
    if (!probe.directIO) GTEST_SKIP() << "the build directory's file system refuses O_DIRECT";
  }
  fs::remove(t.path("probe"));

  const StageResult<DiskResult> s = runDiskBenchmarkWithSize(t.root(), 8 * MiB);
  expectMeasured(s, t.root(), 8 * MiB);
  EXPECT_EQ(s.value.CacheBypass, "O_DIRECT");
  EXPECT_TRUE(s.value.DirectIO);
  EXPECT_TRUE(s.warnings.empty()) << s.warnings.front();
  EXPECT_TRUE(entries(t.root()).empty());
}

TEST(DiskStage, MissingDirectoryFailsTheFirstOpen) {
  TempTree t;
  const std::string dir = t.path("absent");
  const StageResult<DiskResult> s = runDiskBenchmarkWithSize(dir, 4 * MiB);
  EXPECT_EQ(s.err.message(), "open " + dir + " (unnamed file): No such file or directory");
  expectZero(s.value);
  EXPECT_TRUE(s.warnings.empty());
  EXPECT_FALSE(fs::exists(dir));
}

// What a stage run inside the namespace saw, carried back over a pipe.
struct Outcome {
  std::string skip;  // why the mount could not be made
  std::string err, method, tempName;
  bool directIO = false;
  int64_t size = 0;
  double write = 0, read = 0, randomRead = 0, syncWrite = 0, duration = 0;
  std::vector<std::string> warnings, left;
};

std::string encode(const StageResult<DiskResult>& s, const std::string& dir) {
  std::ostringstream o;
  o.precision(17);
  o << "err\t" << s.err.message() << "\nmethod\t" << s.value.CacheBypass << "\ndirect\t" << s.value.DirectIO
    << "\nsize\t" << s.value.FileSizeBytes << "\nfigures\t" << s.value.SequentialWriteMiBPerSecond << ' '
    << s.value.SequentialReadMiBPerSecond << ' ' << s.value.RandomReadUs << ' ' << s.value.SyncWriteUs << ' '
    << s.value.DurationSeconds << "\nname\t" << tempName() << '\n';
  for (const auto& w : s.warnings) o << "warning\t" << w << '\n';
  for (const auto& e : entries(dir)) o << "left\t" << e << '\n';
  return o.str();
}

Outcome decode(const std::string& text) {
  Outcome r;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    const std::string key = line.substr(0, tab), value = tab == std::string::npos ? "" : line.substr(tab + 1);
    if (key == "skip") r.skip = value;
    if (key == "err") r.err = value;
    if (key == "method") r.method = value;
    if (key == "direct") r.directIO = value == "1";
    if (key == "size") r.size = std::stoll(value);
    if (key == "figures") std::istringstream(value) >> r.write >> r.read >> r.randomRead >> r.syncWrite >> r.duration;
    if (key == "name") r.tempName = value;
    if (key == "warning") r.warnings.push_back(value);
    if (key == "left") r.left.push_back(value);
  }
  return r;
}

Outcome skipped(const std::string& why) {
  Outcome o;
  o.skip = why;
  return o;
}

// Runs the stage on dir with fileSize in a child process, after plant(dir)
// and, where asked, in a private mount namespace (inside a new user
// namespace when that is what the system allows) with fsType mounted on dir
// and /proc hidden, so that the mounts die with the child.
Outcome runInChild(const std::string& dir, const std::string& fsType, const std::string& options, unsigned long flags,
                   int64_t fileSize, bool hideProc, const std::function<void(const std::string&)>& plant = {}) {
  int fds[2];
  if (pipe(fds) != 0) return skipped("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) return skipped("fork failed");
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    if (!fsType.empty() || hideProc) {
      if (!enterPrivateMountNamespace())
        out = std::string("skip\tno private mount namespace: ") + strerror(errno) + "\n";
      if (out.empty()) mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
      if (out.empty() && !fsType.empty() &&
          mount("none", dir.c_str(), fsType.c_str(), flags, options.empty() ? nullptr : options.c_str()) != 0)
        out = "skip\tcannot mount " + fsType + ": " + strerror(errno) + "\n";
      if (out.empty() && hideProc && mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
        out = std::string("skip\tcannot hide /proc: ") + strerror(errno) + "\n";
    }
    if (out.empty()) {
      if (plant) plant(dir);
      out = encode(runDiskBenchmarkWithSize(dir, fileSize), dir);
    }
    const bool ok = write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Outcome failed;
    failed.err = "child failed: status " + std::to_string(status);
    return failed;
  }
  return decode(text);
}

// The stage on a fresh mount of fsType (see runInChild).
Outcome runOnMount(const std::string& fsType, const std::string& options, unsigned long flags, int64_t fileSize,
                   bool hideProc = false) {
  TempTree t;
  t.mkdir("mnt");
  return runInChild(t.path("mnt"), fsType, options, flags, fileSize, hideProc);
}

// Whatever already has the file's name is someone else's: not followed, not
// opened, not truncated, not removed.
TEST(DiskStage, LeavesATakenNameAlone) {
  struct Case {
    std::string what;
    std::function<void(const TempTree&, const std::string& name)> plant;
    std::function<void(const TempTree&, const std::string& name)> check;
  };
  const std::vector<Case> cases = {
      {"symlink to a file",
       [](const TempTree& t, const std::string& name) {
         t.write("victim", "precious");
         t.symlink("work/" + name, t.path("victim"));
       },
       [](const TempTree& t, const std::string& name) {
         EXPECT_EQ(readFile(t.path("victim")), "precious");
         EXPECT_TRUE(fs::is_symlink(t.path("work/" + name)));
       }},
      {"dangling symlink",
       [](const TempTree& t, const std::string& name) { t.symlink("work/" + name, t.path("created-through-link")); },
       [](const TempTree& t, const std::string& name) {
         EXPECT_FALSE(fs::exists(fs::symlink_status(t.path("created-through-link"))));
         EXPECT_TRUE(fs::is_symlink(t.path("work/" + name)));
       }},
      {"regular file", [](const TempTree& t, const std::string& name) { t.write("work/" + name, "someone's data"); },
       [](const TempTree& t, const std::string& name) {
         EXPECT_EQ(readFile(t.path("work/" + name)), "someone's data");
       }},
      {"directory", [](const TempTree& t, const std::string& name) { t.mkdir("work/" + name + "/inside"); },
       [](const TempTree& t, const std::string& name) {
         EXPECT_TRUE(fs::is_directory(t.path("work/" + name + "/inside")));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The unnamed file never meets the name: the stage measures.
      TempTree t(TORVANE_BINARY_DIR);
      t.mkdir("work");
      c.plant(t, tempName());
      const StageResult<DiskResult> s = runDiskBenchmarkWithSize(t.path("work"), 4 * MiB);
      EXPECT_FALSE(s.err) << s.err.message();
      c.check(t, tempName());
      EXPECT_EQ(entries(t.path("work")), std::vector<std::string>{tempName()});
    }
    {
      // The named file (no /proc to reopen an unnamed one) refuses the name.
      TempTree t(TORVANE_BINARY_DIR);
      t.mkdir("work");
      const Outcome o =
          runInChild(t.path("work"), "", "", 0, 4 * MiB, true, [&](const std::string&) { c.plant(t, tempName()); });
      if (!o.skip.empty()) GTEST_SKIP() << o.skip;
      ASSERT_FALSE(o.tempName.empty()) << o.err;
      EXPECT_EQ(o.err.rfind("open " + t.path("work/" + o.tempName) + ": ", 0), 0u) << o.err;
      EXPECT_EQ(o.size, 0);
      EXPECT_EQ(o.method, "");
      EXPECT_TRUE(o.warnings.empty());
      c.check(t, o.tempName);
      EXPECT_EQ(entries(t.path("work")), std::vector<std::string>{o.tempName});
    }
  }
}

TEST(DiskStage, FallsBackToCacheAdviceWhereDirectIOIsRefused) {
  const Outcome o = runOnMount("ramfs", "", 0, 4 * MiB);
  if (!o.skip.empty()) GTEST_SKIP() << o.skip;
  ASSERT_EQ(o.err, "");
  EXPECT_EQ(o.method, "posix_fadvise");
  EXPECT_FALSE(o.directIO);
  EXPECT_EQ(o.size, 4 * MiB);
  EXPECT_GT(o.write, 0);
  EXPECT_GT(o.read, 0);
  EXPECT_GT(o.randomRead, 0);
  EXPECT_GT(o.syncWrite, 0);
  EXPECT_GT(o.duration, 0);
  // One note per open; ramfs accepts the eviction advice.
  EXPECT_EQ(o.warnings, std::vector<std::string>(4, kDirectIOFallbackNote));
  EXPECT_TRUE(o.left.empty());
}

// Without /proc the unnamed file could not be reopened per phase: the stage
// falls back to the named file and still measures, on ramfs with the cache
// advice too, and removes the name afterwards.
TEST(DiskStage, NamedFileWhereProcIsMissing) {
  for (const std::string fsType : {"ramfs", "tmpfs"}) {
    SCOPED_TRACE(fsType);
    const Outcome o = runOnMount(fsType, "", 0, 4 * MiB, true);
    if (!o.skip.empty()) GTEST_SKIP() << o.skip;
    ASSERT_EQ(o.err, "");
    EXPECT_EQ(o.size, 4 * MiB);
    EXPECT_GT(o.write, 0);
    EXPECT_GT(o.read, 0);
    EXPECT_GT(o.randomRead, 0);
    EXPECT_GT(o.syncWrite, 0);
    if (fsType == "ramfs") {
      EXPECT_EQ(o.method, "posix_fadvise");
      EXPECT_EQ(o.warnings, std::vector<std::string>(4, kDirectIOFallbackNote));
    } else {
      EXPECT_TRUE(o.warnings.empty() || o.warnings == std::vector<std::string>(4, kDirectIOFallbackNote));
    }
    EXPECT_TRUE(o.left.empty());
  }
}

TEST(DiskStage, FailuresNameTheOperationAndLeaveNothingBehind) {
  struct Case {
    std::string what, fsType, options;
    unsigned long flags;
    std::string wantPrefix, wantReason;
  };
  const Case cases[] = {
      {"read-only mount", "tmpfs", "", MS_RDONLY, "open ", "Read-only file system"},
      {"full file system", "tmpfs", "size=1m", 0, "write ", "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = runOnMount(c.fsType, c.options, c.flags, 4 * MiB);
    if (!o.skip.empty()) GTEST_SKIP() << o.skip;
    ASSERT_FALSE(o.tempName.empty()) << o.err;
    // The unnamed file is named after its directory (the child's mount point).
    const std::string suffix = "/mnt (unnamed file): " + c.wantReason;
    EXPECT_EQ(o.err.rfind(c.wantPrefix + "/", 0), 0u) << o.err;
    ASSERT_GE(o.err.size(), suffix.size());
    EXPECT_EQ(o.err.substr(o.err.size() - suffix.size()), suffix) << o.err;
    EXPECT_EQ(o.method, "");
    EXPECT_FALSE(o.directIO);
    EXPECT_EQ(o.size, 0);
    EXPECT_EQ(o.write + o.read + o.randomRead + o.syncWrite + o.duration, 0);
    // tmpfs before Linux 6.6 refuses O_DIRECT: the write phase's open then
    // notes its fallback before the space runs out.
    EXPECT_TRUE(o.warnings.empty() || o.warnings == std::vector<std::string>{kDirectIOFallbackNote})
        << o.warnings.front();
    EXPECT_TRUE(o.left.empty());
  }
}

// Whether process pid holds a descriptor on a file inside dir (an unnamed
// file shows as "dir/#inode (deleted)").
bool holdsFileIn(pid_t pid, const std::string& dir) {
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fdDir, ec)) {
    std::error_code linkEc;
    const std::string target = fs::read_symlink(e.path(), linkEc).string();
    if (!linkEc && target.rfind(dir + "/", 0) == 0) return true;
  }
  return false;
}

// A run killed with SIGKILL while its disk stage runs leaves nothing in the
// work directory: no handler runs, so only the kernel can free the file.
TEST(DiskStage, KilledRunLeavesNothingBehind) {
  TempTree t(TORVANE_BINARY_DIR);
  t.mkdir("work");
  const std::string dir = t.path("work");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    runDiskBenchmarkWithSize(dir, 256 * MiB);
    _exit(0);
  }
  bool seen = false;
  for (int i = 0; i < 60000 && !seen; ++i) {
    seen = holdsFileIn(pid, dir);
    if (!seen) usleep(1000);
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(seen) << "the stage never opened its file";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the stage ended before the kill";
  EXPECT_EQ(entries(dir), std::vector<std::string>{});
}

}  // namespace
