// Platform description from /etc, /proc and /sys.
#pragma once

#include <string>

#include "records.hpp"

// workDir is recorded as the working directory; never produces warnings.
StageResult<PlatformInfo> collectPlatformInfo(const std::string& workDir);
