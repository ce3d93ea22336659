// Disk stage: a temporary file in the work directory, page cache kept out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.hpp"
#include "records.hpp"

struct DiskStage {
  DiskResult value;  // all zero when err is set
  std::vector<std::string> warnings;
  Error err;
};

DiskStage runDiskBenchmark(const std::string& absWorkDir);
// The same with a given file size (a multiple of 4096) instead of one chosen
// from the free space; lets tests use small files.
DiskStage runDiskBenchmarkWithSize(const std::string& absWorkDir, int64_t fileSize);
