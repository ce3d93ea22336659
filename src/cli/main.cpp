// SPDX-License-Identifier: Apache-2.0
// Entry point: flags -> runBenchmarks -> print -> submit -> exit status.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench.hpp"
#include "entry.hpp"
#include "interrupt.hpp"
#include "progress.hpp"

int main(int argc, char** argv) {
  // First, before any thread exists: Ctrl-C must leave nothing behind.
  interrupt::install();
  const std::vector<std::string> args(argv, argv + argc);
  const auto run = [](const Options& c) {
    // Erased when the run returns, before the report or an error is written.
    ProgressLine progress(STDERR_FILENO, ProgressLine::wanted(STDERR_FILENO));
    return runBenchmarks({c.WorkDir, c.SkipGPU, c.SkipAI, c.Repeat}, &progress);
  };
  return runEntryPoint(args, run, stdout, stderr);
}
