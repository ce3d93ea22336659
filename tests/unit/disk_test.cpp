// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk_common.hpp"
#include "disk_linux.hpp"
#include "fixtures/temp_tree.hpp"

namespace {

constexpr int64_t MiB = 1 << 20;

TEST(DiskFileSize, FollowsTheFreeSpace) {
  struct Case {
    uint64_t freeBytes;
    int64_t want;
  };
  const Case cases[] = {
      {0, 512 * MiB},                           // free space unknown
      {100ULL << 30, 512 * MiB},                // a sixteenth is above the cap
      {8ULL << 30, 512 * MiB},                  // exactly at the cap
      {2ULL << 30, 128 * MiB},                  //
      {1ULL << 30, 64 * MiB},                   // exactly at the floor
      {(1ULL << 30) + 16 * MiB, 65 * MiB},      //
      {800ULL * MiB, 64 * MiB},                 // a sixteenth is below the floor
      {1, 64 * MiB},                            // no room at all: the write will fail instead
      {1600000000ULL, 95 * MiB},                // 100,000,000 cut to whole MiB
      {(1ULL << 30) + 16 * MiB - 1, 64 * MiB},  // just short of 65 MiB
  };
  for (const auto& c : cases) EXPECT_EQ(diskFileSizeFor(c.freeBytes), c.want) << c.freeBytes << " bytes free";
  EXPECT_EQ(diskFileSizeFor(1600000000ULL), 99614720);
}

TEST(DiskFileSize, QueriesTheDirectorysFileSystem) {
  EXPECT_EQ(freeDiskBytes("/nonexistent/torvane"), 0u);
  EXPECT_EQ(chooseDiskFileSize("/nonexistent/torvane"), 512 * MiB);

  TempTree t;
  EXPECT_GT(freeDiskBytes(t.root()), 0u);
  const int64_t size = chooseDiskFileSize(t.root());
  EXPECT_GE(size, 64 * MiB);
  EXPECT_LE(size, 512 * MiB);
  EXPECT_EQ(size % MiB, 0);
}

TEST(DiskBuffers, AlignedInsideTheirAllocation) {
  // Gap to the next 4096 boundary for allocations of any alignment.
  const std::pair<uintptr_t, size_t> gaps[] = {{0, 0}, {1, 4095}, {16, 4080}, {4095, 1}, {4096, 0}, {8191, 1}};
  for (const auto& [address, gap] : gaps) EXPECT_EQ(alignmentGap(address), gap) << address;

  // Small allocations in between shift where the next buffer lands.
  std::vector<std::unique_ptr<char[]>> shifts;
  for (size_t length : {size_t{1}, size_t{100}, size_t{4096}, size_t{8191}, size_t{1 << 20}}) {
    for (int round = 0; round < 4; ++round) {
      shifts.push_back(std::make_unique<char[]>(static_cast<size_t>(round * 24 + 8)));
      DiskBuffer b = alignedBuffer(length);
      const auto base = reinterpret_cast<uintptr_t>(b.storage.get());
      const auto data = reinterpret_cast<uintptr_t>(b.data);
      EXPECT_EQ(data % 4096, 0u) << length;
      EXPECT_EQ(b.size, length);
      EXPECT_EQ(b.allocation, length + 4096);
      EXPECT_GE(data, base);
      EXPECT_LE(data + length, base + b.allocation) << length;
      for (size_t i = 0; i < length; ++i) ASSERT_EQ(b.data[i], std::byte{0}) << length << " at " << i;
    }
  }
  DiskBuffer p = plainBuffer(4096);
  EXPECT_EQ(p.size, 4096u);
  EXPECT_EQ(p.data, p.storage.get());
  for (size_t i = 0; i < p.size; ++i) ASSERT_EQ(p.data[i], std::byte{0});
}

TEST(DiskOffsets, StayInsideTheFileAndRepeat) {
  DiskOffsets a(64 * MiB), b(64 * MiB);
  EXPECT_EQ(a.maxBlock(), 16383);
  int64_t lowest = INT64_MAX, highest = -1;
  for (int i = 0; i < 200000; ++i) {
    const int64_t off = a.next();
    ASSERT_EQ(off, b.next()) << "draw " << i;
    ASSERT_EQ(off % 4096, 0) << off;
    lowest = std::min(lowest, off);
    highest = std::max(highest, off);
  }
  EXPECT_EQ(lowest, 0);
  EXPECT_EQ(highest, 67100672);  // the last block (67,104,768) is never touched

  // Files of one or two blocks only ever use block 0.
  for (int64_t size : {int64_t{4096}, int64_t{8192}}) {
    DiskOffsets tiny(size);
    EXPECT_EQ(tiny.maxBlock(), 1);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(tiny.next(), 0);
  }
}

TEST(DiskDirectIO, RefusalIsRecognisedThroughWrapping) {
  struct Case {
    Error err;
    bool want;
  };
  const Case cases[] = {
      {Error::fromErrno("open /x", EINVAL), true},
      {Error::fromErrno("open /x", EOPNOTSUPP), true},
      {Error::fromErrno("open /x", ENOTSUP), true},
      {Error::fromErrno("open /x", ENOSYS), true},
      {Error::fromErrno("open /x", EINVAL).wrap("disk: ").wrap("stage: "), true},
      {Error::fromErrno("open /x", ENOSYS).wrap("disk: "), true},
      {Error::fromErrno("open /x", EACCES).wrap("disk: "), false},
      {Error::fromErrno("open /x", ENOSPC), false},
      {Error::fromErrno("open /x", ENOENT), false},
      {Error("open /x: Invalid argument"), false},  // the text alone is not the cause
      {Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDirectIOUnsupported(c.err), c.want) << c.err.message();
}

// Direct I/O where the file system allows it; errors name the operation and path.
TEST(DiskDirectIO, OpensOnARealFileSystem) {
  TempTree t(TORVANE_BINARY_DIR);
  const std::string path = t.path("f");
  DiskOpen w = openLinuxDiskFile(path, O_RDWR | O_CREAT | O_EXCL, false);
  ASSERT_FALSE(w.err) << w.err.message();
  if (!w.directIO) GTEST_SKIP() << "the build directory's file system refuses O_DIRECT";
  EXPECT_EQ(w.method, "O_DIRECT");
  EXPECT_TRUE(w.notes.empty());
  EXPECT_TRUE(fcntl(w.file.fd(), F_GETFL) & O_DIRECT);

  DiskBuffer b = alignedBuffer(4096);
  ASSERT_EQ(pwrite(w.file.fd(), b.data, b.size, 0), 4096);
  EXPECT_FALSE(durableSync(w.file));
  EXPECT_FALSE(linuxFadvise(w.file, 0, 0, POSIX_FADV_DONTNEED));
  EXPECT_FALSE(w.file.close());
  EXPECT_FALSE(w.file.isOpen());

  DiskOpen r = openLinuxDiskFile(path, O_RDONLY, true);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.directIO);

  // Not a refusal of direct I/O: returned as is, no second attempt, no note.
  DiskOpen missing = openLinuxDiskFile(t.path("missing"), O_RDONLY, false);
  EXPECT_EQ(missing.err.message(), "open " + t.path("missing") + ": No such file or directory");
  EXPECT_EQ(missing.err.cause(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(missing.file.isOpen());
  EXPECT_TRUE(missing.notes.empty());
  EXPECT_TRUE(missing.method.empty());

  DiskOpen again = openLinuxDiskFile(path, O_RDWR | O_CREAT | O_EXCL, false);
  EXPECT_EQ(again.err.cause(), std::errc::file_exists);
  EXPECT_TRUE(again.notes.empty());
}

TEST(DiskDirectIO, SyncAndAdviceReportTheSystemReason) {
  DiskFile closed;
  const Error s = durableSync(closed);
  EXPECT_EQ(s.message(), "Bad file descriptor");
  EXPECT_EQ(s.cause(), std::errc::bad_file_descriptor);
  const Error a = linuxFadvise(closed, 0, 0, POSIX_FADV_DONTNEED);
  EXPECT_EQ(a.cause(), std::errc::bad_file_descriptor);
  EXPECT_FALSE(closed.close());  // nothing to close is not an error
}

// The figures from the phases' seconds, on cases whose answers are exact:
// rates in MiB/s of 1,048,576 bytes, latencies in µs per operation, the
// write phase counted with its final fdatasync.
TEST(DiskFigures, ExactCases) {
  struct Case {
    const char* what;
    int64_t size;
    DiskPhaseSeconds t;
    double writeMB, readMB, randomUs, syncUs;
  };
  const Case cases[] = {
      {"whole seconds", 64 * MiB, {1, 0, 2, 1, 1}, 64, 32, 1e6 / 2048, 1e6 / 96},
      {"the sync counts in the write", 64 * MiB, {0.5, 0.5, 0.25, 0.2048, 0.096}, 64, 256, 100, 1000},
      {"only the sync took time", 128 * MiB, {0, 2, 1, 0.002048, 0.0096}, 64, 128, 1, 100},
      {"MiB, not MB", 100000000, {1, 0, 2, 2.048, 9.6}, 95.367431640625, 47.6837158203125, 1000, 100000},
      {"one MiB", MiB, {0.25, 0.25, 0.125, 0, 0}, 2, 8, 0, 0},
      {"512 MiB", 512 * MiB, {3, 1, 0.5, 20.48, 0.48}, 128, 1024, 10000, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DiskResult d = diskFigures(c.size, c.t);
    EXPECT_EQ(d.FileSizeBytes, c.size);
    EXPECT_DOUBLE_EQ(d.SequentialWriteMiBPerSecond, c.writeMB);
    EXPECT_DOUBLE_EQ(d.SequentialReadMiBPerSecond, c.readMB);
    EXPECT_DOUBLE_EQ(d.RandomReadUs, c.randomUs);
    EXPECT_DOUBLE_EQ(d.SyncWriteUs, c.syncUs);
    // Nothing else is filled in.
    EXPECT_EQ(d.Path, "");
    EXPECT_EQ(d.CacheBypass, "");
    EXPECT_EQ(d.DurationSeconds, 0);
  }
}

TEST(DiskUnnamedFile, RefusalsThatLeadToTheNamedFile) {
  struct Case {
    Error err;
    bool want;
  };
  const Case cases[] = {
      {Error::fromErrno("open /x", EOPNOTSUPP), true},
      {Error::fromErrno("open /x", EISDIR), true},  // a kernel that does not know O_TMPFILE
      {Error::fromErrno("open /x", EINVAL), true},
      {Error::fromErrno("open /x", EINVAL).wrap("disk: "), true},
      {Error::fromErrno("open /x", EROFS), false},
      {Error::fromErrno("open /x", ENOSPC), false},
      {Error::fromErrno("open /x", EACCES), false},
      {Error::fromErrno("open /x", ENOENT), false},
      {Error("open /x: Operation not supported"), false},  // the text alone is not the cause
      {Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUnnamedFileUnsupported(c.err), c.want) << c.err.message();
}

// The unnamed file leaves no name in its directory, and no descriptor of the
// stage survives an exec.
TEST(DiskUnnamedFile, NoNameAndCloseOnExec) {
  TempTree t(TORVANE_BINARY_DIR);
  DiskOpen u = openUnnamedDiskFile(t.root(), "shown");
  if (u.err && isUnnamedFileUnsupported(u.err)) GTEST_SKIP() << "no O_TMPFILE here: " << u.err.message();
  ASSERT_FALSE(u.err) << u.err.message();
  EXPECT_EQ(u.file.path(), "shown");
  EXPECT_TRUE(fcntl(u.file.fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(std::filesystem::is_empty(t.root()));
  // Reopened through /proc with the phase's flags, it is the same file.
  ASSERT_EQ(pwrite(u.file.fd(), "abcd", 4, 0), 4);
  const std::string proc = "/proc/self/fd/" + std::to_string(u.file.fd());
  DiskOpen r = openLinuxDiskFile(proc, O_RDONLY, false, "shown again");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.file.path(), "shown again");
  EXPECT_TRUE(fcntl(r.file.fd(), F_GETFD) & FD_CLOEXEC);
  DiskBuffer b = alignedBuffer(4096);
  EXPECT_EQ(pread(r.file.fd(), b.data, 4096, 0), 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data), 4), "abcd");
  EXPECT_TRUE(std::filesystem::is_empty(t.root()));

  // Failures name the file as shown and keep the cause.
  DiskOpen missing = openUnnamedDiskFile(t.path("absent"), "absent (unnamed file)");
  EXPECT_EQ(missing.err.message(), "open absent (unnamed file): No such file or directory");
  EXPECT_FALSE(missing.file.isOpen());
}

}  // namespace
