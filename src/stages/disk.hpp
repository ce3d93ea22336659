// SPDX-License-Identifier: Apache-2.0
// Disk stage: a temporary file in the work directory, page cache kept out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "error.hpp"
#include "records.hpp"

// Told the name of each measuring step as it begins ("sequential write").
using DiskPhaseFn = std::function<void(const char* phase)>;

// err is set, and the record all zero, when the stage measured nothing.
StageResult<DiskResult> runDiskBenchmark(const std::string& absWorkDir, const DiskPhaseFn& onPhase = {});
// The same with a given file size (a multiple of 4096) instead of one chosen
// from the free space; lets tests use small files.
StageResult<DiskResult> runDiskBenchmarkWithSize(const std::string& absWorkDir, int64_t fileSize,
                                                 const DiskPhaseFn& onPhase = {});
