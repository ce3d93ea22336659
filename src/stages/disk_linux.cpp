// SPDX-License-Identifier: Apache-2.0
#include "disk_linux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

Error systemError(int err) {
  std::error_code ec(err, std::generic_category());
  return Error(ec.message(), ec);
}

int openRetrying(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

DiskFile::DiskFile(DiskFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

DiskFile& DiskFile::operator=(DiskFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

DiskFile::~DiskFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error DiskFile::close() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports an error, so no retry.
  if (::close(fd) != 0) return Error::fromErrno("close " + path_, errno);
  return {};
}

bool isDirectIOUnsupported(const Error& err) {
  const std::error_code c = err.cause();
  return c == std::errc::invalid_argument || c == std::errc::operation_not_supported || c == std::errc::not_supported ||
         c == std::errc::function_not_supported;
}

DiskOpen openLinuxDiskFile(const std::string& path, int flags, bool randomAccess, const std::string& shownAs) {
  const std::string& name = shownAs.empty() ? path : shownAs;
  DiskOpen r;
  int fd = openRetrying(path, flags | O_DIRECT);
  if (fd >= 0) {
    r.file = DiskFile(fd, name);
    r.directIO = true;
    r.method = "O_DIRECT";
    return r;
  }
  const Error first = Error::fromErrno("open " + name, errno);
  if (!isDirectIOUnsupported(first)) {
    r.err = first;
    return r;
  }
  // Linux rejects O_DIRECT only after it has created the file, so an
  // exclusive create has already made it: reopen that file rather than fail
  // on our own name. O_NOFOLLOW, when asked for, still refuses a symlink.
  fd = openRetrying(path, flags & ~O_EXCL);
  if (fd < 0) {
    r.err = Error::fromErrno("open " + name, errno);
    return r;
  }
  r.file = DiskFile(fd, name);
  (void)linuxFadvise(r.file, 0, 0, randomAccess ? POSIX_FADV_RANDOM : POSIX_FADV_SEQUENTIAL);
  r.method = "posix_fadvise";
  r.notes.push_back(kDirectIOFallbackNote);
  return r;
}

DiskOpen openUnnamedDiskFile(const std::string& directory, const std::string& shownAs) {
  DiskOpen r;
  // O_EXCL: the file can never be given a name (linkat) afterwards.
  const int fd = openRetrying(directory, O_TMPFILE | O_EXCL | O_RDWR);
  if (fd < 0) {
    r.err = Error::fromErrno("open " + shownAs, errno);
    return r;
  }
  r.file = DiskFile(fd, shownAs);
  return r;
}

bool isUnnamedFileUnsupported(const Error& err) {
  const std::error_code c = err.cause();
  return c == std::errc::operation_not_supported || c == std::errc::not_supported || c == std::errc::is_a_directory ||
         c == std::errc::invalid_argument;
}

Error durableSync(const DiskFile& file) {
  if (::fdatasync(file.fd()) != 0) return systemError(errno);
  return {};
}

Error linuxFadvise(const DiskFile& file, int64_t offset, int64_t length, int advice) {
  // Returns the error number instead of setting errno.
  const int rc = ::posix_fadvise(file.fd(), static_cast<off_t>(offset), static_cast<off_t>(length), advice);
  if (rc != 0) return systemError(rc);
  return {};
}
