// SPDX-License-Identifier: Apache-2.0
#include "compute.hpp"
#include "json.hpp"

// Each failure, from an empty image to undecodable output, comes back in r.err with the value left
// at its defaults; the choice of a fallback is the caller's.
Result<ComputeResult> runEmbeddedNativeHelper(HelperImage image) {
  Result<ComputeResult> r;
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

  // No deadline is passed, so this blocks until the helper ends.
  const ProcessResult run = runExtractedHelper(helper.path);
  if (run.error) {
    // An exit status or a signal shows that the helper did start and end, so its standard error is
    // worth quoting; otherwise only the process error is wrapped.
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
  auto decoded = decodeComputeResult(run.out);
  if (decoded.err) {
    r.err = decoded.err.wrap("invalid helper output: ");
    return r;
  }
  r.value = std::move(decoded.value);
  return r;
}

Result<ComputeResult> runEmbeddedNativeHelper() { return runEmbeddedNativeHelper(nativeHelperImage()); }

StageResult<ComputeResult> runComputeBenchmarks(uint64_t memoryBytes, HelperImage image,
                                                const PortableFallbackFn& fallback) {
  StageResult<ComputeResult> stage;
  // The helper's directory is gone once this returns, before any fallback.
  Result<ComputeResult> native = runEmbeddedNativeHelper(image);
  if (native.err) {
    // The fallback supplies the whole record, so native and portable figures are not mixed. The
    // native error survives only as a warning, and the stage's own error stays unset.
    stage.value = fallback(memoryBytes);
    stage.warnings.push_back("native helper: " + native.err.message());
    return stage;
  }
  // Taken as they come: zeros from a helper that could not allocate are
  // still the helper's figures.
  stage.value = std::move(native.value);
  return stage;
}

StageResult<ComputeResult> runComputeBenchmarks(uint64_t memoryBytes) {
  return runComputeBenchmarks(memoryBytes, nativeHelperImage(), runPortableFallback);
}
