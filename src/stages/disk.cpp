// SPDX-License-Identifier: Apache-2.0
#include "disk.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "disk_common.hpp"
#include "disk_linux.hpp"
#include "interrupt.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// The name exists already (EEXIST) or is a symlink (ELOOP under O_NOFOLLOW):
// it belongs to someone else.
bool nameTaken(const Error& err) {
  return err.cause() == std::errc::file_exists || err.cause() == std::errc::too_many_symbolic_link_levels;
}

// The stage's file in the work directory. Where the system allows, it has no
// name: the kernel frees it when the last descriptor closes, so not even a
// SIGKILL or a power loss can leave it behind. Each phase reopens it through
// /proc/self/fd with its own flags while the first descriptor holds it.
// Otherwise (a file system without O_TMPFILE, no /proc) it is a named file,
// created and removed here only, so that a cleanup on interruption is told
// of it in one place; it is removed by unlink, never as a tree.
class StageFile {
 public:
  StageFile(const std::string& dir, std::string namedPath)
      : dir_(dir), unnamed_(dir + " (unnamed file)"), path_(std::move(namedPath)) {}
  ~StageFile() {
    if (removable_) interrupt::removeTracked(path_);  // errors ignored: nothing more can be done
  }
  StageFile(const StageFile&) = delete;
  StageFile& operator=(const StageFile&) = delete;

  // Makes the file and opens it for the write phase.
  DiskOpen create() {
    DiskOpen anchor = openUnnamedDiskFile(dir_, unnamed_);
    if (anchor.err && !isUnnamedFileUnsupported(anchor.err)) return anchor;
    if (!anchor.err) {
      reopenPath_ = "/proc/self/fd/" + std::to_string(anchor.file.fd());
      DiskOpen w = reopen(O_RDWR, false);
      // ENOENT: /proc is not mounted, so the phases could not reopen it.
      if (!(w.err && w.err.cause() == std::errc::no_such_file_or_directory)) {
        anchor_ = std::move(anchor.file);
        return w;
      }
      reopenPath_.clear();  // the unnamed file goes with anchor
    }
    return createNamed();
  }

  // Opens the file again for a later phase.
  DiskOpen reopen(int flags, bool randomAccess) const {
    if (!reopenPath_.empty()) return openLinuxDiskFile(reopenPath_, flags, randomAccess, unnamed_);
    return openLinuxDiskFile(path_, flags | O_NOFOLLOW, randomAccess);
  }

 private:
  // Never follows a symlink planted under the name and never opens a file
  // that is already there (the directory may be shared).
  DiskOpen createNamed() {
    // Under the interrupt registry's lock, so that a signal either finds the
    // file registered or finds it not yet made.
    DiskOpen o;
    interrupt::createTracked(
        path_,
        [&] {
          o = openLinuxDiskFile(path_, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, false);
          removable_ = !(o.err && nameTaken(o.err));
          return removable_;
        },
        interrupt::Removal::File);
    return o;
  }

  std::string dir_, unnamed_, path_;
  DiskFile anchor_;         // holds the unnamed file
  std::string reopenPath_;  // /proc/self/fd/N of anchor_; empty for the named file
  bool removable_ = false;
};

DiskBuffer phaseBuffer(bool directIO, int64_t length) {
  return directIO ? alignedBuffer(static_cast<size_t>(length)) : plainBuffer(static_cast<size_t>(length));
}

Error fillRandom(DiskBuffer& b) {
  size_t done = 0;
  while (done < b.size) {
    const ssize_t k = ::getrandom(b.data + done, b.size - done, 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("getrandom", errno);
    }
    done += static_cast<size_t>(k);
  }
  return {};
}

// Writes all n bytes at the file position (offset < 0) or at offset.
Error writeAll(const DiskFile& f, const std::byte* p, size_t n, int64_t offset) {
  while (n > 0) {
    const ssize_t k = offset < 0 ? ::write(f.fd(), p, n) : ::pwrite(f.fd(), p, n, static_cast<off_t>(offset));
    if (k < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("write " + f.path(), errno);
    }
    if (k == 0) return Error("write " + f.path() + ": short write");
    p += k;
    n -= static_cast<size_t>(k);
    if (offset >= 0) offset += k;
  }
  return {};
}

void appendNotes(std::vector<std::string>& warnings, const DiskOpen& o) {
  warnings.insert(warnings.end(), o.notes.begin(), o.notes.end());
}

struct Timings {
  DiskPhaseSeconds seconds;
  Clock::time_point lastClose;
  bool directIO = false;
  std::string method;
};

Error runPhases(StageFile& file, int64_t size, Timings& t, std::vector<std::string>& warnings,
                const DiskPhaseFn& onPhase) {
  const auto phase = [&](const char* name) {
    if (onPhase) onPhase(name);
  };
  phase("sequential write");
  {
    DiskOpen w = file.create();
    if (w.err) return w.err;
    appendNotes(warnings, w);
    t.directIO = w.directIO;
    t.method = w.method;
    DiskBuffer buf = phaseBuffer(w.directIO, kDiskTransferBlock);
    if (Error e = fillRandom(buf)) return e;

    const auto start = Clock::now();
    int64_t written = 0;
    while (written < size) {
      const int64_t n = std::min(kDiskTransferBlock, size - written);
      if (Error e = writeAll(w.file, buf.data, static_cast<size_t>(n), -1)) return e;
      written += n;
    }
    const auto allWritten = Clock::now();
    if (Error e = durableSync(w.file)) return e;
    t.seconds.write = secondsBetween(start, allWritten);
    t.seconds.writeSync = secondsBetween(allWritten, Clock::now());

    if (Error e = linuxFadvise(w.file, 0, 0, POSIX_FADV_DONTNEED)) {
      warnings.push_back("disk cache eviction after write: " + e.message());
    }
    if (Error e = w.file.close()) return e;
  }
  phase("sequential read");
  {
    DiskOpen r = file.reopen(O_RDONLY, false);
    if (r.err) return r.err;
    appendNotes(warnings, r);
    DiskBuffer buf = phaseBuffer(r.directIO, kDiskTransferBlock);

    const auto start = Clock::now();
    int64_t total = 0;
    while (total < size) {
      const ssize_t k = ::read(r.file.fd(), buf.data, buf.size);
      if (k < 0) {
        if (errno == EINTR) continue;
        return Error::fromErrno("read " + r.file.path(), errno);
      }
      if (k == 0) break;
      total += k;
    }
    t.seconds.read = secondsBetween(start, Clock::now());

    if (Error e = linuxFadvise(r.file, 0, 0, POSIX_FADV_DONTNEED)) {
      warnings.push_back("disk cache eviction after read: " + e.message());
    }
    if (Error e = r.file.close()) return e;
  }
  // One sequence for both random phases: reads first, then the sync writes.
  DiskOffsets offsets(size);
  phase("random read");
  {
    DiskOpen q = file.reopen(O_RDONLY, true);
    if (q.err) return q.err;
    appendNotes(warnings, q);
    DiskBuffer buf = phaseBuffer(q.directIO, kDiskSmallBlock);

    const auto start = Clock::now();
    for (int i = 0; i < kDiskRandomReads; ++i) {
      const int64_t off = offsets.next();
      ssize_t k;
      do {
        k = ::pread(q.file.fd(), buf.data, buf.size, static_cast<off_t>(off));
      } while (k < 0 && errno == EINTR);
      if (k < 0) return Error::fromErrno("read " + q.file.path(), errno);  // a short read at the end is fine
    }
    t.seconds.randomRead = secondsBetween(start, Clock::now());
    if (Error e = q.file.close()) return e;
  }
  phase("sync write");
  {
    DiskOpen s = file.reopen(O_RDWR, true);
    if (s.err) return s.err;
    appendNotes(warnings, s);
    DiskBuffer buf = phaseBuffer(s.directIO, kDiskSmallBlock);
    const int64_t stamp =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (int i = 0; i < 8; ++i) {
      buf.data[i] = static_cast<std::byte>(static_cast<uint64_t>(stamp) >> (8 * i));  // little-endian
    }

    const auto start = Clock::now();
    for (int i = 0; i < kDiskSyncWrites; ++i) {
      if (Error e = writeAll(s.file, buf.data, buf.size, offsets.next())) return e;
      if (Error e = durableSync(s.file)) return e;
    }
    t.seconds.syncWrite = secondsBetween(start, Clock::now());
    if (Error e = s.file.close()) return e;
  }
  t.lastClose = Clock::now();
  return {};
}

}  // namespace

StageResult<DiskResult> runDiskBenchmarkWithSize(const std::string& absWorkDir, int64_t fileSize,
                                                 const DiskPhaseFn& onPhase) {
  StageResult<DiskResult> stage;
  const std::string sep = !absWorkDir.empty() && absWorkDir.back() == '/' ? "" : "/";
  StageFile file(absWorkDir, absWorkDir + sep + ".torvane-" + std::to_string(::getpid()) + ".tmp");

  const auto start = Clock::now();
  Timings t;
  if (Error e = runPhases(file, fileSize, t, stage.warnings, onPhase)) {
    stage.err = e;
    return stage;
  }
  DiskResult& d = stage.value;
  d = diskFigures(fileSize, t.seconds);
  d.Path = absWorkDir;
  d.CacheBypass = t.method;
  d.DirectIO = t.directIO;
  d.DurationSeconds = secondsBetween(start, t.lastClose);
  return stage;
}

StageResult<DiskResult> runDiskBenchmark(const std::string& absWorkDir, const DiskPhaseFn& onPhase) {
  return runDiskBenchmarkWithSize(absWorkDir, chooseDiskFileSize(absWorkDir), onPhase);
}
