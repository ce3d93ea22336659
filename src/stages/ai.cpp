// SPDX-License-Identifier: Apache-2.0
#include "ai.hpp"

#include "ai_internal.hpp"
#include "json.hpp"

namespace {

const char* const kWarningPrefix = "ai benchmark: ";

// The fixed note goes into the record, while the error's own text reaches the caller only through
// the warning.
AIHelperOutcome failed(const char* note, const Error& err) {
  AIHelperOutcome out;
  out.record.emplace();
  out.record->Notes = note;
  out.warnings.push_back(kWarningPrefix + err.message());
  return out;
}

}  // namespace

AIHelperOutcome runAIHelper(const std::string& pattern, HelperImage image, std::chrono::seconds deadline) {
  // Neither record nor warning: an absent helper is not reported as a failed one.
  if (image.empty()) return {};

  ExtractedHelper helper = extractEmbeddedBinary(pattern, image);
  if (helper.err) return failed("failed to extract AI helper", helper.err);
  // The directory goes when this call returns, after the child has ended.
  ScopeExit cleanup(helper.cleanup);

  // The helper's standard error is captured and not used.
  ProcessResult run = runExtractedHelper(helper.path, "", deadline);
  // Checked before run.error, so an overrun is reported as a timeout even if the kill also set an
  // error.
  if (run.timedOut) return failed("AI helper failed", helperTimedOut(deadline));
  if (run.error) return failed("AI helper failed", run.error);
  if (run.outCut) return failed("invalid AI helper output", helperOutputCut());

  Result<AIResult> decoded = decodeAIResult(run.out);
  if (decoded.err) return failed("invalid AI helper output", decoded.err);

  AIHelperOutcome out;
  out.record = std::move(decoded.value);
  return out;
}

StageResult<AIResult> runAIBenchmark(HelperImage cudaImage, HelperImage vkImage, std::chrono::seconds deadline) {
  AIHelperOutcome first = runAIHelper("torvane-ai-*", cudaImage, deadline);
  StageResult<AIResult> r;
  r.warnings = std::move(first.warnings);

  // A missing record counts as no accelerator, so an empty CUDA image still gives the Vulkan
  // helper its turn.
  if ((!first.record || !first.record->Available) && !vkImage.empty()) {
    AIHelperOutcome second = runAIHelper("torvane-ai-vk-*", vkImage, deadline);
    if (second.record && second.record->Available) {
      r.value = std::move(*second.record);
      // Replaces the first helper's warnings: once Vulkan succeeds, a CUDA failure goes
      // unmentioned.
      r.warnings = std::move(second.warnings);
      return r;
    }
    r.warnings.insert(r.warnings.end(), second.warnings.begin(), second.warnings.end());
  }

  // Without a Vulkan success the first record stands, and the second helper's failure shows only
  // in its warnings.
  if (first.record) {
    r.value = std::move(*first.record);
  } else {
    r.value.Notes = "AI helper not embedded for this build";
  }
  return r;
}

StageResult<AIResult> runAIBenchmark() { return runAIBenchmark(aiHelperImage(), aiVkHelperImage()); }
