/*
 * Copies the platform's model into an otherwise default result.
 */
#include "io.hpp"

StageResult<IOResult> collectIOInfo(const PlatformInfo& platform) {
  StageResult<IOResult> r;
  r.value.Model = platform.Model;
  return r;
}
