// SPDX-License-Identifier: Apache-2.0
// Child processes: spawn without a shell, capture output, optional deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

struct ProcessOptions {
  std::string workingDirectory;                     // empty: inherit the parent's
  std::optional<std::chrono::nanoseconds> timeout;  // none: wait forever
  // Both pipes are read to the end, but only this much of each is kept, so
  // that a child writing without end cannot exhaust memory.
  size_t maxOutBytes = size_t{16} << 20;
  size_t maxErrBytes = size_t{64} << 10;
};

struct ProcessResult {
  std::string out;      // at most maxOutBytes
  std::string err;      // at most maxErrBytes
  bool outCut = false;  // the child wrote more than was kept
  bool errCut = false;
  int exitStatus = -1;    // valid when the child exited
  int termSignal = 0;     // non-zero when a signal ended the child
  bool timedOut = false;  // the deadline passed and the child was killed
  // Set when the child could not be started ("fork/exec PATH: reason") or
  // did not end successfully ("exit status N", "signal: killed").
  Error error;
};

// Runs program (looked up in PATH when it has no '/') with args, standard
// input from /dev/null, standard output and standard error captured.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});
