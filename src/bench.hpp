// The run driver: stages in order, warnings gathered, total duration.
#pragma once

#include <string>

#include "error.hpp"
#include "records.hpp"

Result<Report> runBenchmarks(const std::string& workDir, bool skipGPU, bool skipAI);

// Absolute, lexically cleaned form of dir; the directory is not opened.
Result<std::string> absoluteWorkDir(const std::string& dir);
