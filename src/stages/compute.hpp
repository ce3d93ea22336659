// SPDX-License-Identifier: Apache-2.0
// Compute stage: the native helper, or the portable workloads when it fails.
#pragma once

#include <cstdint>
#include <functional>

#include "error.hpp"
#include "fallback.hpp"
#include "helpers.hpp"
#include "records.hpp"

// Warnings: empty, or exactly one entry (why the portable workloads ran).
StageResult<ComputeResult> runComputeBenchmarks(uint64_t memoryBytes);

// Extracts, runs and reads the embedded native helper (its output is read by
// decodeComputeResult). On error the record is all zero.
Result<ComputeResult> runEmbeddedNativeHelper();

// The same stage with its inputs supplied, so that tests can run small
// script images and observe the portable path without measuring.
using PortableFallbackFn = std::function<ComputeResult(uint64_t memoryBytes)>;
Result<ComputeResult> runEmbeddedNativeHelper(HelperImage image);
StageResult<ComputeResult> runComputeBenchmarks(uint64_t memoryBytes, HelperImage image,
                                                const PortableFallbackFn& fallback);
