/*
 * Records fixed Linux and amd64 labels plus the caller's work directory.
 */
#include "platform.hpp"

StageResult<PlatformInfo> collectPlatformInfo(const std::string& workDir) {
  StageResult<PlatformInfo> r;
  r.value.OS = "linux";
  r.value.Arch = "amd64";
  r.value.WorkingDirectory = workDir;
  return r;
}
