// I/O characterization from sysfs.
#pragma once

#include "records.hpp"

StageResult<IOResult> collectIOInfo(const PlatformInfo& platform);
