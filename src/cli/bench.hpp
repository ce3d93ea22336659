// SPDX-License-Identifier: Apache-2.0
// The run driver: stages in order, warnings gathered, total duration.
#pragma once

#include <functional>
#include <string>

#include "disk.hpp"
#include "error.hpp"
#include "records.hpp"

class ProgressLine;

struct RunSettings {
  std::string WorkDir = ".";
  bool SkipGPU = false;
  bool SkipAI = false;
  // Each measuring stage runs this many times in a row; the report's figures
  // are the medians, and "repeat" holds every value.
  int Repeat = 1;
};

// The measuring stages as the driver calls them; tests put stand-ins in (small
// helper images, small disk files).
struct MeasuringStages {
  std::function<StageResult<DiskResult>(const std::string& absWorkDir, const DiskPhaseFn& onPhase)> Disk;
  std::function<StageResult<ComputeResult>(uint64_t memoryBytes)> Compute;
  std::function<StageResult<GPUResult>(const std::string& absWorkDir)> GPU;
  std::function<StageResult<AIResult>()> AI;
  // Where each repetition's disturbance counters are read (/proc/stat and
  // the work directory's block device below it).
  std::string ConditionsRoot = "/";
};
// The real ones.
MeasuringStages realStages();

// progress, when given, is told each stage (and the disk stage's steps) as it
// begins.
Result<Report> runBenchmarks(const RunSettings& settings, ProgressLine* progress = nullptr);
Result<Report> runBenchmarks(const RunSettings& settings, ProgressLine* progress, const MeasuringStages& stages);

// Absolute, lexically cleaned form of dir; the directory is not opened.
Result<std::string> absoluteWorkDir(const std::string& dir);

// Which disturbed repetitions (numbers from 1) a stage's medians leave out:
// all of them when at least two undisturbed ones remain and those are at
// least half; otherwise none, and the medians take every repetition.
std::vector<int64_t> leftOutRepetitions(const std::vector<bool>& disturbed);
