// Entry point: flags -> runBenchmarks -> print -> submit -> exit status.
#include <cstdio>
#include <iostream>

#include "bench.hpp"
#include "version.hpp"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  auto run = runBenchmarks(".", false, false);
  if (run.err) {
    std::fprintf(stderr, "%s\n", run.err.message().c_str());
    return 1;
  }
  std::printf("torvane %s\n", programVersion);
  return 0;
}
