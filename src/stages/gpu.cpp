#include "gpu.hpp"

#include "json.hpp"

namespace {

// What the GPU helper prints; the fields match GPUResult one to one.
struct gpuHelperResult {
  bool Available = false;
  std::string Backend;
  std::string Device;
  std::string DeviceType;
  std::string APIVersion;
  double ApproxGFLOPS = 0;
  double DeviceCopyGBps = 0;
  double UploadGBps = 0;
  double DownloadGBps = 0;
  double DurationSeconds = 0;
  std::string Notes;
};

// Exactly one object; unknown keys ignored, missing keys left zero, a value of
// the wrong JSON type rejects the whole output.
Result<gpuHelperResult> decodeGPUHelperResult(std::string_view text) {
  Result<gpuHelperResult> r;
  auto parsed = parseOneObject(text);
  if (parsed.err) {
    r.err = parsed.err;
    return r;
  }
  const auto& obj = parsed.value;
  gpuHelperResult h;
  for (Error e : {readStrict(obj, "available", h.Available), readStrict(obj, "backend", h.Backend),
                  readStrict(obj, "device", h.Device), readStrict(obj, "device_type", h.DeviceType),
                  readStrict(obj, "api_version", h.APIVersion), readStrict(obj, "approx_gflops", h.ApproxGFLOPS),
                  readStrict(obj, "device_copy_gb_s", h.DeviceCopyGBps), readStrict(obj, "upload_gb_s", h.UploadGBps),
                  readStrict(obj, "download_gb_s", h.DownloadGBps),
                  readStrict(obj, "duration_seconds", h.DurationSeconds), readStrict(obj, "notes", h.Notes)}) {
    if (e) {
      r.err = e;
      return r;
    }
  }
  r.value = std::move(h);
  return r;
}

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
  ScopeExit cleanup(helper.cleanup);

  ProcessResult run = runExtractedHelper(helper.path, absWorkDir, deadline);
  if (run.timedOut) return failed("GPU helper failed", helperTimedOut(deadline).message());
  if (run.error) return failed("GPU helper failed", run.error.message());
  if (run.outCut) return failed("invalid GPU helper output", helperOutputCut().message());

  auto decoded = decodeGPUHelperResult(run.out);
  if (decoded.err) return failed("invalid GPU helper output", decoded.err.message());

  const gpuHelperResult& h = decoded.value;
  StageResult<GPUResult> r;
  r.value = GPUResult{.Available = h.Available,
                      .Backend = h.Backend.empty() ? "Vulkan" : h.Backend,
                      .Device = h.Device,
                      .DeviceType = h.DeviceType,
                      .APIVersion = h.APIVersion,
                      .ApproxGFLOPS = h.ApproxGFLOPS,
                      .DeviceCopyGBps = h.DeviceCopyGBps,
                      .UploadGBps = h.UploadGBps,
                      .DownloadGBps = h.DownloadGBps,
                      .DurationSeconds = h.DurationSeconds,
                      .Notes = h.Notes};
  return r;
}
