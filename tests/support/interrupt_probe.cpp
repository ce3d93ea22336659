// SPDX-License-Identifier: Apache-2.0
// Test program for the interrupt cleanup: makes a tracked file and a tracked
// directory under argv[1], says "ready", then waits on a child that sleeps.
// A signal must remove both, kill the child and end the probe by the signal.
// Before that it fails to create two paths the test made (existing-file and
// existing-dir), which must then stay untracked, and runs one short child.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "interrupt.hpp"
#include "process.hpp"

int main(int argc, char** argv) {
  interrupt::install();
  if (argc != 2) return 2;
  const std::string root = argv[1];
  const std::string file = root + "/tracked-file";
  const std::string dir = root + "/tracked-dir";
  int fd = -1;
  // Already there: the creates fail, and a signal must leave both alone.
  const std::string existingFile = root + "/existing-file";
  const std::string existingDir = root + "/existing-dir";
  if (interrupt::createTracked(existingFile, [&] {
        int e = open(existingFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (e >= 0) close(e);
        return e >= 0;
      }))
    return 4;
  if (interrupt::createTracked(existingDir, [&] { return mkdir(existingDir.c_str(), 0700) == 0; })) return 4;
  if (!interrupt::createTracked(file, [&] {
        fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return fd >= 0;
      }))
    return 3;
  if (!interrupt::createTracked(dir, [&] { return mkdir(dir.c_str(), 0700) == 0; })) return 3;
  close(open((dir + "/inside").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // Waited for like any other child, whatever SIGCHLD was at start.
  const ProcessResult quick = runProcess("true", {});
  if (quick.error) {
    std::printf("true: %s\n", quick.error.message().c_str());
    return 5;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  ProcessResult r = runProcess("sleep", {"60"});
  std::printf("finished: %s\n", r.error.message().c_str());
  return 0;
}
