// SPDX-License-Identifier: Apache-2.0
// AI stage: the CUDA helper, then the Vulkan cooperative-matrix helper.
#pragma once

#include "error.hpp"
#include "records.hpp"

StageResult<AIResult> runAIBenchmark();
