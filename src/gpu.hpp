// GPU stage: runs the Vulkan transfer helper in the work directory.
#pragma once

#include <string>

#include "records.hpp"

StageResult<GPUResult> runGPUBenchmark(const std::string& absWorkDir);
