// Compute stage: the native helper, or the portable workloads when it fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records.hpp"

struct ComputeStage {
  CPUResult cpu;
  MemoryResult memory;
  std::vector<std::string> warnings;  // empty, or exactly one entry
};

ComputeStage runComputeBenchmarks(uint64_t memoryBytes);
