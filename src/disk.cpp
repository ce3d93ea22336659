/*
 * Returns a default DiskStage, with no warnings and no error.
 */
#include "disk.hpp"

DiskStage runDiskBenchmark(const std::string& absWorkDir) {
  (void)absWorkDir;
  return {};
}
