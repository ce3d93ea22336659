/*
 * Returns a result that only names its backend, without error.
 */
#include "gpu.hpp"

StageResult<GPUResult> runGPUBenchmark(const std::string& absWorkDir) {
  (void)absWorkDir;
  StageResult<GPUResult> r;
  r.value.Backend = "Vulkan";
  return r;
}
