// Disk stage: a temporary file in the work directory, page cache kept out.
#pragma once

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
