// The AI stage's pieces, with the helper images passed in so tests can run
// their own (script) images through the real extract/run/cleanup path.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "records.hpp"

struct AIHelperOutcome {
  std::optional<AIResult> record;  // none when the image is empty
  std::vector<std::string> warnings;
};

// Extracts image under a name made from pattern, runs it and reads its
// AIResult. Every failure becomes a record with a note plus one warning.
AIHelperOutcome runAIHelper(const std::string& pattern, HelperImage image);

// The CUDA helper first; the Vulkan helper only when that one reported no
// available accelerator.
StageResult<AIResult> runAIBenchmark(HelperImage cudaImage, HelperImage vkImage);
