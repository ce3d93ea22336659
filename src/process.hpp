// Child processes: spawn without a shell, capture output, optional deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

struct ProcessOptions {
  std::string workingDirectory;  // empty: inherit the parent's
  std::optional<std::chrono::nanoseconds> timeout;  // none: wait forever
};

struct ProcessResult {
  std::string out;
  std::string err;
  int exitStatus = -1;     // valid when the child exited
  int termSignal = 0;      // non-zero when a signal ended the child
  bool timedOut = false;   // the deadline passed and the child was killed
  // Set when the child could not be started ("fork/exec PATH: reason") or
  // did not end successfully ("exit status N", "signal: killed").
  Error error;
};

// Runs program (looked up in PATH when it has no '/') with args, standard
// input from /dev/null, standard output and standard error captured.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});
