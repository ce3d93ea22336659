// SPDX-License-Identifier: Apache-2.0
// GPU stage: runs the Vulkan transfer helper in the work directory.
#pragma once

#include <string>

#include "error.hpp"
#include "helpers.hpp"
#include "records.hpp"

StageResult<GPUResult> runGPUBenchmark(const std::string& absWorkDir);

// The same stage with the helper image (and its deadline) given, so tests can
// run stand-in helpers through the real extract, run and cleanup path.
StageResult<GPUResult> runGPUBenchmark(const std::string& absWorkDir, HelperImage image,
                                       std::chrono::seconds deadline = kDeviceHelperDeadline);
