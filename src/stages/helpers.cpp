// SPDX-License-Identifier: Apache-2.0
#include "helpers.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "interrupt.hpp"

namespace {

// Four random bytes as decimal, so at most ten digits. Where getrandom gives fewer bytes, the
// process id and CPU clock are mixed instead; neither source rules out a repeat, which is why the
// callers retry on EEXIST.
std::string randomSuffix() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) != sizeof v) v = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(clock());
  return std::to_string(v);
}

std::string tempRoot() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

void removeTree(const std::string& dir) { interrupt::removeTracked(dir); }

}  // namespace

ExtractedHelper extractEmbeddedBinary(const std::string& pattern, HelperImage image) {
  ExtractedHelper r;
  // Set first so that each error return below still hands back a callable cleanup.
  r.cleanup = [] {};
  // Absolute, so that the path still names the helper when it runs in
  // another working directory (a relative TMPDIR).
  std::error_code cwdErr;
  const std::string root = std::filesystem::absolute(tempRoot(), cwdErr).string();
  if (cwdErr) {
    r.err = Error::fromErrno("getwd", cwdErr.value());
    return r;
  }

  // 1. Private directory.
  std::string dir;
  for (int attempt = 0;; ++attempt) {
    dir = root + "/torvane-helper-" + randomSuffix();
    // Registered for removal on interrupt only once it is ours.
    int mkdirErr = 0;
    auto make = [&] {
      if (mkdir(dir.c_str(), 0700) == 0) return true;
      mkdirErr = errno;
      return false;
    };
    if (interrupt::createTracked(dir, make)) break;
    // Only a taken name is worth another suffix; a different errno ends the loop at once. Attempts
    // 0 to 100 allow 101 tries.
    if (mkdirErr != EEXIST || attempt >= 100) {
      r.err = Error::fromErrno("mkdir " + dir, mkdirErr);
      return r;
    }
  }

  // 2. The file, created exclusively.
  auto star = pattern.find('*');
  std::string path;
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    // With suffix 1234, torvane-gpu-* becomes torvane-gpu-1234; a pattern without a star gets the
    // suffix at its end.
    std::string name = star == std::string::npos ? pattern + randomSuffix()
                                                 : pattern.substr(0, star) + randomSuffix() + pattern.substr(star + 1);
    path = dir + "/" + name;
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST || attempt >= 100) {
      // errno is read before removeTree, whose own system calls could overwrite it.
      r.err = Error::fromErrno("open " + path, errno);
      removeTree(dir);
      return r;
    }
  }

  // 3. Write the whole image.
  const auto* p = reinterpret_cast<const char*>(image.data());
  size_t left = image.size();
  while (left > 0) {
    // A short write is no error: p and left advance by what was taken and the loop goes on.
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return sets no errno, so EIO is reported for it.
      int e = n < 0 ? errno : EIO;
      close(fd);
      removeTree(dir);
      r.err = Error::fromErrno("write " + path, e);
      return r;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }

  // 4. Executable for everyone; the directory keeps others out.
  if (fchmod(fd, 0755) != 0) {
    int e = errno;
    close(fd);
    removeTree(dir);
    r.err = Error::fromErrno("chmod " + path, e);
    return r;
  }

  // 5. Close.
  if (close(fd) != 0) {
    int e = errno;
    removeTree(dir);
    r.err = Error::fromErrno("close " + path, e);
    return r;
  }

  // The descriptor is closed by now, as it has to be: Linux refuses to execute a file still open
  // for writing (ETXTBSY). From here the caller is responsible for the directory, through cleanup.
  r.path = path;
  r.cleanup = [dir] { removeTree(dir); };
  return r;
}

ProcessResult runExtractedHelper(const std::string& path, const std::string& workDir,
                                 std::optional<std::chrono::seconds> deadline) {
  ProcessOptions opts;
  opts.workingDirectory = workDir;
  if (deadline) opts.timeout = *deadline;
  return runProcess(path, {}, opts);
}

Error helperTimedOut(std::chrono::seconds deadline) {
  return Error("helper timed out after " + std::to_string(deadline.count()) + " s");
}

Error helperOutputCut() {
  // Reads the default limit, which is the one in force because runExtractedHelper leaves
  // maxOutBytes alone; the shift by 20 turns bytes into MiB.
  return Error("standard output larger than " + std::to_string(ProcessOptions{}.maxOutBytes >> 20) + " MiB");
}

std::string quotedStderr(const std::string& err) { return err.substr(0, kQuotedStderrBytes); }
