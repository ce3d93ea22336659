// SPDX-License-Identifier: Apache-2.0
// Linux file primitives for the disk stage: direct I/O with a cache-advice
// fallback, durable syncs and the advice call itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.hpp"

inline constexpr const char* kDirectIOFallbackNote =
    "O_DIRECT unavailable for this filesystem; using posix_fadvise fallback";

// An open descriptor and the path it was opened with. close() reports the
// error; the destructor closes quietly whatever is still open.
class DiskFile {
 public:
  DiskFile() = default;
  DiskFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  DiskFile(DiskFile&& other) noexcept;
  DiskFile& operator=(DiskFile&& other) noexcept;
  DiskFile(const DiskFile&) = delete;
  DiskFile& operator=(const DiskFile&) = delete;
  ~DiskFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool isOpen() const { return fd_ >= 0; }
  // "close PATH: reason" on failure; the descriptor is gone either way.
  Error close();

 private:
  int fd_ = -1;
  std::string path_;
};

struct DiskOpen {
  DiskFile file;  // not open when err is set
  bool directIO = false;
  std::string method;  // "O_DIRECT" or "posix_fadvise"
  std::vector<std::string> notes;
  Error err;  // "open PATH: reason", the errno kept as the cause
};

// Opens path with flags | O_DIRECT | O_CLOEXEC (mode 0600). When the file
// system refuses direct I/O, opens it again without and advises sequential
// or random access. Messages name the file shownAs, or path when it is empty.
DiskOpen openLinuxDiskFile(const std::string& path, int flags, bool randomAccess, const std::string& shownAs = "");
// An unnamed file in directory (O_TMPFILE, read-write, never linkable): the
// kernel frees it when its last descriptor closes, however the process ends.
// Messages name it shownAs.
DiskOpen openUnnamedDiskFile(const std::string& directory, const std::string& shownAs);
// Whether the file system (or kernel) has no unnamed files to offer, so that a
// named file is the way left: EOPNOTSUPP, EISDIR (kernels without O_TMPFILE)
// or EINVAL.
bool isUnnamedFileUnsupported(const Error& err);
// Whether err (or the errno it wraps) is a refusal of direct I/O.
bool isDirectIOUnsupported(const Error& err);
// fdatasync; the error is the system's reason alone.
Error durableSync(const DiskFile& file);
// posix_fadvise with exactly these values (offset 0, length 0: whole file).
Error linuxFadvise(const DiskFile& file, int64_t offset, int64_t length, int advice);
