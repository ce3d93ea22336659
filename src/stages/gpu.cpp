// SPDX-License-Identifier: Apache-2.0
#include "gpu.hpp"

#include "json.hpp"

namespace {

// Leaves the stage's own error unset: a failed run becomes a Vulkan record whose note says what
// happened, and the cause, when given, goes into a warning.
StageResult<GPUResult> failed(const std::string& note, const std::string& warning = "") {
  StageResult<GPUResult> r;
  r.value.Backend = "Vulkan";
  r.value.Notes = note;
  if (!warning.empty()) r.warnings.push_back("gpu benchmark: " + warning);
  return r;
}

}  // namespace

StageResult<GPUResult> runGPUBenchmark(const std::string& absWorkDir) {
  return runGPUBenchmark(absWorkDir, gpuHelperImage());
}

StageResult<GPUResult> runGPUBenchmark(const std::string& absWorkDir, HelperImage image,
                                       std::chrono::seconds deadline) {
  if (image.empty()) return failed("GPU helper not embedded for this build");

  ExtractedHelper helper = extractEmbeddedBinary("torvane-gpu-*", image);
  if (helper.err) return failed("failed to extract GPU helper", helper.err.message());
  // Armed only once extraction has succeeded; a failed extraction has already removed what it
  // made.
  ScopeExit cleanup(helper.cleanup);

  ProcessResult run = runExtractedHelper(helper.path, absWorkDir, deadline);
  // Tested before run.error so that the warning names the limit, "helper timed out after 600 s" at
  // the default deadline.
  if (run.timedOut) return failed("GPU helper failed", helperTimedOut(deadline).message());
  if (run.error) return failed("GPU helper failed", run.error.message());
  // Cut output is rejected before decoding, so the warning gives the size limit instead of a
  // decoding error.
  if (run.outCut) return failed("invalid GPU helper output", helperOutputCut().message());

  auto decoded = decodeGPUResult(run.out);
  if (decoded.err) return failed("invalid GPU helper output", decoded.err.message());

  StageResult<GPUResult> r;
  r.value = std::move(decoded.value);
  if (r.value.Backend.empty()) r.value.Backend = "Vulkan";
  return r;
}
