// SPDX-License-Identifier: Apache-2.0
// How undisturbed the machine was while each stage measured: processor time
// used by others and stolen by a hypervisor (from /proc/stat and our own
// /proc entry), and I/O by others on the work directory's device (from its
// block statistics). Readers take a root directory so that fixture trees can
// stand in for a machine; the arithmetic is separate and pure.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "disturbance.hpp"
#include "records.hpp"

// Counters at one instant; a member is absent when its source was unreadable.
struct ConditionsSnapshot {
  std::chrono::steady_clock::time_point at{};
  // From the "cpu" line of /proc/stat, in clock ticks summed over processors.
  struct Processors {
    uint64_t busy = 0;   // user, nice, system, irq, softirq
    uint64_t steal = 0;  // taken by the hypervisor
    uint64_t total = 0;  // every field but guest time, which user already holds
  };
  std::optional<Processors> processors;
  // Our own processor time, reaped children included, in clock ticks.
  std::optional<uint64_t> ownTicks;
  // Bytes moved on the device: all of them, and ours.
  std::optional<uint64_t> deviceBytes;
  std::optional<uint64_t> ownIOBytes;
};

// /proc/stat's "cpu" line below root.
std::optional<ConditionsSnapshot::Processors> readProcessorTimes(const std::string& root);
// utime + stime + cutime + cstime of root's /proc/self/stat.
std::optional<uint64_t> readOwnTicks(const std::string& root);
// read_bytes + write_bytes - cancelled_write_bytes of root's /proc/self/io.
std::optional<uint64_t> readOwnIOBytes(const std::string& root);
// Read and written sectors of a block statistics file, in bytes.
std::optional<uint64_t> readDeviceBytes(const std::string& statPath);
// The statistics file of the block device holding dev below root, or empty
// when there is none (a file system without a block device, like tmpfs).
std::string deviceStatPath(const std::string& root, dev_t dev);
// The same for the device under path; empty when path cannot be examined.
std::string deviceStatPathFor(const std::string& root, const std::string& path);

// Reads every counter; deviceStat may be empty (no device I/O figures).
ConditionsSnapshot takeSnapshot(const std::string& root, const std::string& deviceStat);

// One stage's figures from the counters before and after it. A counter that
// is missing, or that went backwards or wrapped, leaves its figure unknown.
StageConditions stageConditions(const ConditionsSnapshot& before, const ConditionsSnapshot& after);

// Machine-wide settings at the start of the run.
std::optional<double> readLoadAverage(const std::string& root);
// Distinct cpufreq governors in processor order; none without cpufreq.
std::vector<std::string> readGovernors(const std::string& root);
// A governor of "powersave", or a processor whose frequency limit is below
// its maximum.
bool frequencyLimited(const std::string& root);
// The selected transparent huge page mode ("always", "madvise", "never").
std::string readTransparentHugePages(const std::string& root);

// The warnings for one stage ("compute", "disk", ...), empty when it was
// undisturbed or its figures are unknown.
std::vector<std::string> disturbanceWarnings(const std::string& stage, const StageConditions& c);
inline constexpr const char* kFrequencyWarning = "cpu frequency scaling is limited; figures may be low";

// The text report's one-line verdict: "quiet", or what disturbed which stage
// ("compute: 37% other load; disk: other I/O").
std::string conditionsSummary(const RunConditions& c);
