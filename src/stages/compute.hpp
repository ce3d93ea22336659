// Compute stage: the native helper, or the portable workloads when it fails.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "fallback.hpp"
#include "helpers.hpp"
#include "records.hpp"

struct ComputeStage {
  CPUResult cpu;
  MemoryResult memory;
  std::vector<std::string> warnings;  // empty, or exactly one entry
};

ComputeStage runComputeBenchmarks(uint64_t memoryBytes);

// The native helper's one JSON object.
struct nativeHelperResult {
  double CPUSingleGFLOPS = 0;
  double CPUAllGFLOPS = 0;
  double CPUAllIntGops = 0;
  int64_t CPUWorkers = 0;
  std::string CPUKernel;
  std::string CPUIntKernel;
  double CPUDurationSeconds = 0;
  double MemoryCopyMBPS = 0;
  double MemoryTriadMBPS = 0;
  double MemoryLatencyNS = 0;
  int64_t MemoryBufferBytes = 0;
  int64_t MemoryWorkers = 0;
  std::string MemoryMethod;
  double MemoryDurationSecs = 0;
};

// Extracts, runs and reads the embedded native helper. On error the record
// is all zero.
Result<nativeHelperResult> runEmbeddedNativeHelper();

// The same stage with its inputs supplied, so that tests can run small
// script images and observe the portable path without measuring.
using PortableFallbackFn = std::function<PortableResults(uint64_t memoryBytes)>;
Result<nativeHelperResult> runEmbeddedNativeHelper(HelperImage image);
ComputeStage runComputeBenchmarks(uint64_t memoryBytes, HelperImage image, const PortableFallbackFn& fallback);

// Strict reading of the helper's standard output: exactly one object, white
// space around it; unknown keys ignored, absent keys left zero, wrong JSON
// types and non-integral numbers in integer fields rejected.
Result<nativeHelperResult> decodeNativeHelperResult(std::string_view text);
