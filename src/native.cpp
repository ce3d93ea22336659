/*
 * Provides the compute stage as an empty result, measuring nothing.
 */
#include "compute.hpp"

ComputeStage runComputeBenchmarks(uint64_t memoryBytes) {
  (void)memoryBytes;
  return {};
}
