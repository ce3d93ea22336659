// Entry point: flags -> runBenchmarks -> print -> submit -> exit status.
#include <cstdio>
#include <string>
#include <vector>

#include "bench.hpp"
#include "entry.hpp"
#include "interrupt.hpp"

int main(int argc, char** argv) {
  // First, before any thread exists: Ctrl-C must leave nothing behind.
  interrupt::install();
  const std::vector<std::string> args(argv, argv + argc);
  const auto run = [](const RunConfig& c) { return runBenchmarks(c.WorkDir, c.SkipGPU, c.SkipAI); };
  return runEntryPoint(args, run, stdout, stderr);
}
