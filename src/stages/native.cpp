#include "compute.hpp"
#include "json.hpp"

Result<nativeHelperResult> decodeNativeHelperResult(std::string_view text) {
  Result<nativeHelperResult> r;
  auto parsed = parseOneObject(text);
  if (parsed.err) {
    r.err = parsed.err;
    return r;
  }
  const nlohmann::json& obj = parsed.value;
  nativeHelperResult v;
  for (Error e : {
           readStrict(obj, "cpu_single_gflops", v.CPUSingleGFLOPS),
           readStrict(obj, "cpu_all_gflops", v.CPUAllGFLOPS),
           readStrict(obj, "cpu_all_int_gops", v.CPUAllIntGops),
           readStrict(obj, "cpu_workers", v.CPUWorkers),
           readStrict(obj, "cpu_kernel", v.CPUKernel),
           readStrict(obj, "cpu_int_kernel", v.CPUIntKernel),
           readStrict(obj, "cpu_duration_seconds", v.CPUDurationSeconds),
           readStrict(obj, "memory_copy_mb_s", v.MemoryCopyMBPS),
           readStrict(obj, "memory_triad_mb_s", v.MemoryTriadMBPS),
           readStrict(obj, "memory_pointer_chase_ns", v.MemoryLatencyNS),
           readStrict(obj, "memory_buffer_bytes", v.MemoryBufferBytes),
           readStrict(obj, "memory_workers", v.MemoryWorkers),
           readStrict(obj, "memory_method", v.MemoryMethod),
           readStrict(obj, "memory_duration_seconds", v.MemoryDurationSecs),
       }) {
    if (e) {
      r.err = e;
      return r;
    }
  }
  r.value = std::move(v);
  return r;
}

Result<nativeHelperResult> runEmbeddedNativeHelper(HelperImage image) {
  Result<nativeHelperResult> r;
  if (image.empty()) {
    r.err = Error("native helper not embedded for this build");
    return r;
  }
  ExtractedHelper helper = extractEmbeddedBinary("torvane-native-*", image);
  if (helper.err) {
    r.err = helper.err;
    return r;
  }
  ScopeExit cleanup(helper.cleanup);

  const ProcessResult run = runExtractedHelper(helper.path);
  if (run.error) {
    const bool ended = run.exitStatus >= 0 || run.termSignal != 0;
    r.err = ended ? Error("helper failed: " + run.error.message() + " (stderr=" + quotedStderr(run.err) + ")",
                          run.error.cause())
                  : run.error.wrap("helper failed: ");
    return r;
  }
  if (run.outCut) {
    r.err = helperOutputCut().wrap("invalid helper output: ");
    return r;
  }
  auto decoded = decodeNativeHelperResult(run.out);
  if (decoded.err) {
    r.err = decoded.err.wrap("invalid helper output: ");
    return r;
  }
  r.value = std::move(decoded.value);
  return r;
}

Result<nativeHelperResult> runEmbeddedNativeHelper() { return runEmbeddedNativeHelper(nativeHelperImage()); }

ComputeStage runComputeBenchmarks(uint64_t memoryBytes, HelperImage image, const PortableFallbackFn& fallback) {
  ComputeStage stage;
  // The helper's directory is gone once this returns, before any fallback.
  const Result<nativeHelperResult> native = runEmbeddedNativeHelper(image);
  if (native.err) {
    PortableResults portable = fallback(memoryBytes);
    stage.cpu = std::move(portable.cpu);
    stage.memory = std::move(portable.memory);
    stage.warnings.push_back("native helper: " + native.err.message());
    return stage;
  }
  // Taken as they come: zeros from a helper that could not allocate are
  // still the helper's figures.
  const nativeHelperResult& v = native.value;
  stage.cpu.SingleCoreFPGFLOPS = v.CPUSingleGFLOPS;
  stage.cpu.AllCoreFPGFLOPS = v.CPUAllGFLOPS;
  stage.cpu.AllCoreIntGops = v.CPUAllIntGops;
  stage.cpu.Workers = v.CPUWorkers;
  stage.cpu.Kernel = v.CPUKernel;
  stage.cpu.IntegerKernel = v.CPUIntKernel;
  stage.cpu.DurationSeconds = v.CPUDurationSeconds;
  stage.memory.CopyMiBPerSecond = v.MemoryCopyMBPS;
  stage.memory.TriadMiBPerSecond = v.MemoryTriadMBPS;
  stage.memory.PointerChaseNS = v.MemoryLatencyNS;
  stage.memory.BufferBytes = v.MemoryBufferBytes;
  stage.memory.Workers = v.MemoryWorkers;
  stage.memory.Method = v.MemoryMethod;
  stage.memory.DurationSeconds = v.MemoryDurationSecs;
  return stage;
}

ComputeStage runComputeBenchmarks(uint64_t memoryBytes) {
  return runComputeBenchmarks(memoryBytes, nativeHelperImage(), runPortableFallback);
}
