// SPDX-License-Identifier: Apache-2.0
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
// A helper that passes the deadline is killed and counts as failed.
AIHelperOutcome runAIHelper(const std::string& pattern, HelperImage image,
                            std::chrono::seconds deadline = kDeviceHelperDeadline);

// The CUDA helper first; the Vulkan helper only when that one reported no
// available accelerator. Each has its own deadline.
StageResult<AIResult> runAIBenchmark(HelperImage cudaImage, HelperImage vkImage,
                                     std::chrono::seconds deadline = kDeviceHelperDeadline);
