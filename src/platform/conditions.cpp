// SPDX-License-Identifier: Apache-2.0
#include "conditions.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "util.hpp"

namespace {

// Samples kernel counters before and after a stage and works out how much other activity disturbed
// it. takeSnapshot gathers the counters, stageConditions subtracts two snapshots, and
// disturbanceWarnings and conditionsSummary compare the results with limits and put them into
// words. A counter that cannot be read or parsed becomes an empty optional and travels on as
// unknown, not as zero. Both snapshots need the same root and device, the earlier one first. Load
// average, governors, frequency limits and huge page mode are single readings outside this path.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// A field that must be all digits; anything else makes the source unusable.
std::optional<uint64_t> counter(const std::string& text) {
  // The largest 64-bit value has 20 digits. The checks come before parseUint because it returns 0
  // for malformed text, which would pass for a real count.
  if (text.empty() || text.size() > 20) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return parseUint(text);
}

// A counter that went backwards gives no value; plain unsigned subtraction of 100 from 90 would
// wrap to a huge number.
std::optional<uint64_t> difference(const std::optional<uint64_t>& before, const std::optional<uint64_t>& after) {
  if (!before || !after || *after < *before) return std::nullopt;
  return *after - *before;
}

// humanBytes words 0 as "unknown", but here 0 is a measured amount.
std::string bytesText(uint64_t v) { return v == 0 ? "0 B" : humanBytes(v); }

// Keeps one decimal: 12.34 becomes 123.4, rounds to 123 and returns as 12.3.
double roundTenth(double v) { return std::round(v * 10) / 10; }

std::string percent(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f%%", v);
  return buf;
}

const char* consequence(const std::string& stage) {
  if (stage == "compute") return "the CPU and memory figures are probably low";
  if (stage == "disk") return "the disk figures are probably low";
  if (stage == "gpu") return "the GPU figures are probably low";
  if (stage == "ai") return "the AI figures are probably low";
  return "its figures are probably low";
}

std::vector<std::string> processorDirs(const std::string& root) {
  std::vector<std::string> dirs;
  const std::string base = underRoot(root, "/sys/devices/system/cpu");
  for (const auto& name : listEntries(base, "cpu")) {
    // Drops neighbours such as cpufreq and cpuidle, which share the prefix but have no number
    // after it.
    if (name.size() <= 3 || name.find_first_not_of("0123456789", 3) != std::string::npos) continue;
    dirs.push_back(base + "/" + name);
  }
  // Numeric order, so that cpu10 follows cpu9.
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  return dirs;
}

}  // namespace

std::optional<ConditionsSnapshot::Processors> readProcessorTimes(const std::string& root) {
  const auto text = readFile(underRoot(root, "/proc/stat"));
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    const auto f = splitFields(line);
    // The exact match selects the machine-wide line; those of single processors are named cpu0,
    // cpu1 and so on.
    if (f.empty() || f[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal [guest guest_nice]
    if (f.size() < 9) return std::nullopt;
    uint64_t v[8];
    for (int i = 0; i < 8; ++i) {
      const auto c = counter(f[static_cast<size_t>(i) + 1]);
      if (!c) return std::nullopt;
      v[i] = *c;
    }
    ConditionsSnapshot::Processors p;
    // Guest times are left out because Linux already includes them in user and nice; adding them
    // would count them twice. Idle, iowait and steal enter the total but not the busy time.
    p.busy = v[0] + v[1] + v[2] + v[5] + v[6];
    p.steal = v[7];
    p.total = p.busy + v[3] + v[4] + v[7];
    return p;
  }
  return std::nullopt;
}

std::optional<uint64_t> readOwnTicks(const std::string& root) {
  const auto text = readFile(underRoot(root, "/proc/self/stat"));
  if (!text) return std::nullopt;
  // The command name in parentheses may hold spaces and parentheses itself.
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const auto f = splitFields(std::string_view(*text).substr(close + 1));
  // After the name: state is field 3, utime 14 ... cstime 17.
  if (f.size() < 15) return std::nullopt;
  uint64_t sum = 0;
  // f[0] is field 3, so indexes 11 to 14 are fields 14 to 17: user and system time of this
  // process, then the same for the children it has waited for.
  for (size_t i = 11; i <= 14; ++i) {
    const auto c = counter(f[i]);
    if (!c) return std::nullopt;
    sum += *c;
  }
  return sum;
}

std::optional<uint64_t> readOwnIOBytes(const std::string& root) {
  const auto text = readFile(underRoot(root, "/proc/self/io"));
  if (!text) return std::nullopt;
  std::optional<uint64_t> read, written, cancelled;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    const auto f = splitFields(line);
    if (f.size() != 2) continue;
    if (f[0] == "read_bytes:") read = counter(f[1]);
    if (f[0] == "write_bytes:") written = counter(f[1]);
    if (f[0] == "cancelled_write_bytes:") cancelled = counter(f[1]);
  }
  // The cancelled count may be absent and then counts as 0; the other two are required.
  if (!read || !written) return std::nullopt;
  const uint64_t moved = *read + *written;
  const uint64_t dropped = cancelled.value_or(0);
  // Cancelled writes were charged to the process but never reached the device. 100 read, 50
  // written and 30 cancelled give 120; the comparison keeps the subtraction from wrapping.
  return moved > dropped ? moved - dropped : 0;
}

std::optional<uint64_t> readDeviceBytes(const std::string& statPath) {
  if (statPath.empty()) return std::nullopt;
  const auto text = readFile(statPath);
  if (!text) return std::nullopt;
  const auto f = splitFields(*text);
  // reads merged sectors ticks writes merged sectors ...; sectors are 512 bytes.
  if (f.size() < 7) return std::nullopt;
  const auto readSectors = counter(f[2]);
  const auto writeSectors = counter(f[6]);
  if (!readSectors || !writeSectors) return std::nullopt;
  // Both directions are summed, so 10 sectors read and 6 written give 8192 bytes.
  return (*readSectors + *writeSectors) * 512;
}

std::string deviceStatPath(const std::string& root, dev_t dev) {
  if (major(dev) == 0) return "";  // no block device behind it (tmpfs, overlay, NFS)
  const std::string path =
      underRoot(root, "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)) + "/stat");
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : "";
}

// path is looked up as given, not below root; root applies only to the search for the device's
// counters. An empty result makes takeSnapshot skip the I/O readings.
std::string deviceStatPathFor(const std::string& root, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return deviceStatPath(root, st.st_dev);
}

ConditionsSnapshot takeSnapshot(const std::string& root, const std::string& deviceStat) {
  ConditionsSnapshot s;
  s.processors = readProcessorTimes(root);
  s.ownTicks = readOwnTicks(root);
  // The process's own I/O is of use only beside a device count, so the two are read together or
  // not at all.
  if (!deviceStat.empty()) {
    s.deviceBytes = readDeviceBytes(deviceStat);
    s.ownIOBytes = readOwnIOBytes(root);
  }
  // The clock is read last in each snapshot, so the elapsed time runs from the end of one set of
  // reads to the end of the next.
  s.at = std::chrono::steady_clock::now();
  return s;
}

StageConditions stageConditions(const ConditionsSnapshot& before, const ConditionsSnapshot& after) {
  StageConditions c;
  c.ElapsedSeconds = std::chrono::duration<double>(after.at - before.at).count();
  if (before.processors && after.processors) {
    const auto& b = *before.processors;
    const auto& a = *after.processors;
    const auto total = difference(b.total, a.total);
    const auto busy = difference(b.busy, a.busy);
    const auto steal = difference(b.steal, a.steal);
    const auto own = difference(before.ownTicks, after.ownTicks);
    // A part that went backwards makes the total suspect too.
    if (total && busy && steal && *total > 0) {
      // The processors' summed ticks are the elapsed time times their number.
      const double all = static_cast<double>(*total);
      if (own) {
        // Per-process and machine-wide times are sampled separately, so ours
        // can exceed the busy time by a tick or two.
        const double others = *busy > *own ? static_cast<double>(*busy - *own) : 0;
        // The share is of the whole machine, not of one processor: 1000 ticks in total, 400 busy
        // and 150 of them ours leave 250, or 25.0 percent.
        c.OtherLoadPercent = roundTenth(100 * others / all);
      }
      c.StealPercent = roundTenth(100 * static_cast<double>(*steal) / all);
    }
  }
  const auto device = difference(before.deviceBytes, after.deviceBytes);
  const auto own = difference(before.ownIOBytes, after.ownIOBytes);
  if (device && own) {
    c.OwnIOBytes = *own;
    // The process's count covers its I/O on other devices too, so it can exceed this device's; the
    // result then stays at 0.
    c.OtherIOBytes = *device > *own ? *device - *own : 0;
  }
  return c;
}

std::optional<double> readLoadAverage(const std::string& root) {
  const auto f = splitFields(readTrimmed(underRoot(root, "/proc/loadavg")));
  if (f.empty()) return std::nullopt;
  const std::string& t = f[0];
  // parseFloat returns 0 for text it rejects, which would read as an idle machine, so input such
  // as "-1" or a lone "." is refused first.
  if (t.find_first_not_of("0123456789.") != std::string::npos || t.find_first_of("0123456789") == std::string::npos)
    return std::nullopt;
  return parseFloat(t);
}

// Returns each distinct governor once, in the order of the first processor using it; processors
// without a readable governor are skipped.
std::vector<std::string> readGovernors(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& dir : processorDirs(root)) {
    const std::string g = readTrimmed(dir + "/cpufreq/scaling_governor");
    if (g.empty()) continue;
    bool seen = false;
    for (const auto& o : out) seen |= o == g;
    if (!seen) out.push_back(g);
  }
  return out;
}

// One limited processor is enough for true. A cap of 2000000 below a hardware maximum of 3500000
// counts as limited, while a missing frequency file leaves that comparison out.
bool frequencyLimited(const std::string& root) {
  for (const auto& dir : processorDirs(root)) {
    if (readTrimmed(dir + "/cpufreq/scaling_governor") == "powersave") return true;
    const std::string limit = readTrimmed(dir + "/cpufreq/scaling_max_freq");
    const std::string max = readTrimmed(dir + "/cpufreq/cpuinfo_max_freq");
    if (!limit.empty() && !max.empty() && parseUint(limit) < parseUint(max)) return true;
  }
  return false;
}

std::string readTransparentHugePages(const std::string& root) {
  // "always [madvise] never": the bracketed word is the mode in force.
  const std::string text = readTrimmed(underRoot(root, "/sys/kernel/mm/transparent_hugepage/enabled"));
  const size_t open = text.find('[');
  // A search starting at npos finds nothing, so a missing "[" is caught below as well. In the
  // example the brackets are at 7 and 15, which leaves 15 - 7 - 1 = 7 characters, "madvise".
  const size_t close = text.find(']', open);
  if (open == std::string::npos || close == std::string::npos) return "";
  return text.substr(open + 1, close - open - 1);
}

std::vector<std::string> disturbanceWarnings(const std::string& stage, const StageConditions& c) {
  std::vector<std::string> out;
  // An unknown figure gives no warning, nor does one exactly at the limit.
  if (c.OtherLoadPercent && *c.OtherLoadPercent > kOtherLoadLimitPercent)
    out.push_back(stage + ": other processes used " + percent(*c.OtherLoadPercent) +
                  " of the processors during the measurement; " + consequence(stage));
  if (c.StealPercent && *c.StealPercent > kStealLimitPercent)
    out.push_back(stage + ": the hypervisor took " + percent(*c.StealPercent) +
                  " of the processors' time (steal) during the measurement; " + consequence(stage));
  // The message dereferences both byte counts unchecked, so otherIOTooHigh must return true only
  // when both are set.
  if (otherIOTooHigh(c))
    out.push_back(stage + ": other processes moved " + bytesText(*c.OtherIOBytes) +
                  " on the device during the measurement, against " + bytesText(*c.OwnIOBytes) + " of its own; " +
                  consequence(stage));
  return out;
}

std::string conditionsSummary(const RunConditions& c) {
  std::vector<std::string> parts;
  int known = 0, measured = 0;
  const std::pair<const char*, const std::optional<StageConditions>*> stages[] = {
      {"disk", &c.Disk}, {"compute", &c.Compute}, {"gpu", &c.GPU}, {"ai", &c.AI}};
  for (const auto& [name, stage] : stages) {
    if (!*stage) continue;
    const StageConditions& s = **stage;
    ++measured;
    std::vector<std::string> what;
    if (s.OtherLoadPercent) {
      ++known;
      if (*s.OtherLoadPercent > kOtherLoadLimitPercent) what.push_back(percent(*s.OtherLoadPercent) + " other load");
    } else {
      // An unknown load is listed so that the stage cannot pass for quiet.
      what.push_back("load unknown");
    }
    if (s.StealPercent && *s.StealPercent > kStealLimitPercent) what.push_back(percent(*s.StealPercent) + " steal");
    if (otherIOTooHigh(s)) what.push_back("other I/O");
    if (what.empty()) continue;
    std::string part = std::string(name) + ": ";
    for (size_t i = 0; i < what.size(); ++i) part += (i ? ", " : "") + what[i];
    parts.push_back(part);
  }
  // This test precedes "quiet" because known counts load figures alone: if no stage has one, the
  // answer is "unknown" even when parts already holds notes.
  if (measured == 0 || known == 0) return "unknown";
  if (parts.empty()) return "quiet";
  std::string out;
  // Stages are joined by semicolons and the notes within one by commas, as in "disk: 30% other
  // load, other I/O; ai: load unknown".
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
  return out;
}
