// SPDX-License-Identifier: Apache-2.0
// Platform description from /etc, /proc and /sys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "records.hpp"

// workDir is recorded as the working directory; never produces warnings.
StageResult<PlatformInfo> collectPlatformInfo(const std::string& workDir);
// The same with /etc, /proc and /sys read below root instead of "/", so that
// a fixture tree can stand in for a machine. The host name, the kernel
// release and the logical-core count still come from the running system.
StageResult<PlatformInfo> collectPlatformInfoAt(const std::string& root, const std::string& workDir);

// Logical processors in the process's CPU-affinity mask as it was when the
// program started (captured during static initialisation, before main).
int64_t startupLogicalCores();

struct CPUInfo {
  std::string ModelName;
  // Distinct ("physical id", "core id") pairs; without "physical id" lines
  // this is the number of distinct core ids.
  int64_t PhysicalCores = 0;
};

using KeyValues = std::map<std::string, std::string>;

CPUInfo parseCPUInfo(const std::string& path);
// os-release format (KEY=value); nullopt when the file cannot be opened.
std::optional<KeyValues> parseKeyValueFile(const std::string& path);
// meminfo format (Key: value); nullopt when the file cannot be opened.
std::optional<KeyValues> parseColonKeyValueFile(const std::string& path);
// Empty text when the map is missing or has no such key.
std::string lookup(const std::optional<KeyValues>& values, const std::string& key);
// "16318956 kB" -> 16710610944; fewer than two fields -> 0.
uint64_t parseMemInfoBytes(const std::string& value);
std::string vendorName(const std::string& id);
// One text per graphics device under root/sys/class/drm, first occurrence
// of each text only, in byte order of the card names.
std::vector<std::string> collectGPUDevicesLinux(const std::string& root = "/");
