// The run driver: stages in order, warnings gathered, total duration.
#pragma once

#include <string>

#include "error.hpp"
#include "records.hpp"

class ProgressLine;

// progress, when given, is told each stage (and the disk stage's steps) as it
// begins.
Result<Report> runBenchmarks(const std::string& workDir, bool skipGPU, bool skipAI, ProgressLine* progress = nullptr);

// Absolute, lexically cleaned form of dir; the directory is not opened.
Result<std::string> absoluteWorkDir(const std::string& dir);
