// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <set>
#include <string_view>
#include <utility>

#include "platform.hpp"
#include "util.hpp"

namespace {

// Asks the kernel for the affinity mask with room for 1024 processors, doubling up to 1048576
// while the buffer is refused as too small, then counts the set bits. If no size works, it falls
// back to the number of online processors. The result is at least 1 on every path.
int64_t countAffinityCPUs() {
  // The mask may be wider than cpu_set_t on very large machines: grow until
  // the kernel accepts the size.
  for (size_t cpus = 1024; cpus <= (size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    // The size in bytes, rounded up to whole mask words; the _S macros and the system call need
    // this figure, not the processor count.
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int n = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return n > 0 ? n : 1;
    }
    // Saved before CPU_FREE, which may overwrite errno. EINVAL means the kernel's mask is wider
    // than the buffer; a larger buffer cannot cure another error.
    const int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

// Taken while the program starts, before main and before any thread could
// change the mask.
const int64_t startupCores = countAffinityCPUs();

constexpr size_t maxLineBytes = 64 * 1024;

// Calls fn for each line of the file, without the newline and without a
// trailing carriage return. A line longer than 64 KiB ends the reading; the
// lines before it have been delivered. False when the file cannot be opened.
bool forEachLine(const std::string& path, const std::function<void(std::string_view)>& fn) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string line;
  char buf[8192];
  bool tooLong = false;
  while (!tooLong) {
    ssize_t n = read(fd, buf, sizeof buf);
    // An interrupted read is retried. Another error ends the loop as end of file does, and the
    // function still returns true with the lines read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        // Tested before the append, so a line of exactly 65536 bytes passes and the next byte
        // stops the reading. A carriage return counts towards the limit.
        if (line.size() == maxLineBytes) {
          tooLong = true;
          break;
        }
        line.push_back(buf[i]);
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The view points into the reused buffer: fn must copy what it wants to keep.
      fn(line);
      line.clear();
    }
  }
  close(fd);
  // A last line without a newline is still delivered; the collected start of an overlong line is
  // dropped.
  if (!tooLong && !line.empty()) {
    if (line.back() == '\r') line.pop_back();
    fn(line);
  }
  return true;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Text after the first colon, trimmed; nullopt without a colon.
std::optional<std::string> afterColon(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return trimSpace(line.substr(colon + 1));
}

}  // namespace

// Later changes to the affinity mask do not alter this value. It is set by dynamic initialisation,
// so a static initialiser in another source file could run first and see zero.
int64_t startupLogicalCores() { return startupCores; }

// Counts physical cores by collecting pairs in a set: two packages of two cores with two threads
// each give eight blocks but four pairs. A file that cannot be opened leaves an empty name and
// zero cores.
CPUInfo parseCPUInfo(const std::string& path) {
  CPUInfo info;
  bool haveName = false;
  // Each processor's block names its package and its core; the pair
  // identifies a physical core across packages.
  std::set<std::pair<std::string, std::string>> cores;
  std::string package;
  std::optional<std::string> core;
  auto endBlock = [&] {
    // A block without a core id adds nothing, so blank lines in a row or a blank line followed by
    // "processor" are harmless.
    if (core) cores.emplace(package, *core);
    package.clear();
    core.reset();
  };
  forEachLine(path, [&](std::string_view line) {
    if (trimSpace(line).empty()) {
      endBlock();
      return;
    }
    if (startsWith(line, "model name")) {
      if (!haveName) {
        if (auto v = afterColon(line)) {
          info.ModelName = *v;
          haveName = true;
        }
      }
    } else if (startsWith(line, "processor")) {
      endBlock();
    } else if (startsWith(line, "physical id")) {
      if (auto v = afterColon(line)) {
        // Relies on "physical id" coming before "core id" within a block: a core already held must
        // belong to the previous processor.
        if (core) endBlock();  // blocks not separated by a blank line
        package = *v;
      }
    } else if (startsWith(line, "core id")) {
      if (auto v = afterColon(line)) {
        if (core) endBlock();  // blocks not separated by a blank line
        core = *v;
      }
    }
  });
  // The last block may end at end of file with no blank line after it.
  endBlock();
  info.PhysicalCores = static_cast<int64_t>(cores.size());
  return info;
}

std::optional<KeyValues> parseKeyValueFile(const std::string& path) {
  KeyValues values;
  const bool opened = forEachLine(path, [&](std::string_view raw) {
    const std::string line = trimSpace(raw);
    if (line.empty() || line[0] == '#') return;
    // Splits at the first '=' only, so a value may contain more of them. A repeated key keeps its
    // last value.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    std::string_view value = std::string_view(line).substr(eq + 1);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    values[line.substr(0, eq)] = std::string(value);
  });
  if (!opened) return std::nullopt;
  return values;
}

std::optional<KeyValues> parseColonKeyValueFile(const std::string& path) {
  KeyValues values;
  const bool opened = forEachLine(path, [&](std::string_view raw) {
    const std::string line = trimSpace(raw);
    const size_t colon = line.find(':');
    if (line.empty() || colon == std::string::npos) return;
    // "MemTotal:   16318956 kB" is stored as "MemTotal" with "16318956 kB", the padding trimmed
    // from both sides.
    values[trimSpace(std::string_view(line).substr(0, colon))] = trimSpace(std::string_view(line).substr(colon + 1));
  });
  if (!opened) return std::nullopt;
  return values;
}

std::string lookup(const std::optional<KeyValues>& values, const std::string& key) {
  if (!values) return {};
  auto it = values->find(key);
  return it == values->end() ? std::string() : it->second;
}

uint64_t parseMemInfoBytes(const std::string& value) {
  // The number, then the unit (always kB), which is not examined.
  const std::vector<std::string> fields = splitFields(value);
  if (fields.size() < 2) return 0;
  return parseUint(fields[0]) * 1024;
}

// Compares text, so only the lowercase "0x" form matches; an unlisted id is kept in the result.
std::string vendorName(const std::string& id) {
  const std::string v = trimSpace(id);
  if (v == "0x10de") return "NVIDIA";
  if (v == "0x1002") return "AMD";
  if (v == "0x8086") return "Intel";
  if (v == "0x1af4") return "VirtIO";
  return "vendor " + v;
}

std::vector<std::string> collectGPUDevicesLinux(const std::string& root) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  const std::string drm = underRoot(root, "/sys/class/drm");
  for (const auto& card : listEntries(drm, "card")) {
    const std::string dev = drm + "/" + card + "/device";
    // Connector entries (card0-DP-1) have no vendor file and drop out here.
    struct stat st;
    if (lstat((dev + "/vendor").c_str(), &st) != 0) continue;
    const std::string vendorId = readTrimmed(dev + "/vendor");
    const std::string deviceId = readTrimmed(dev + "/device");
    std::string entry = vendorName(vendorId);
    if (!deviceId.empty()) entry += " " + deviceId;
    entry = trimSpace(entry);
    // Two identical cards yield the same text and so a single entry; the list does not tell how
    // many are fitted.
    if (entry.empty() || !seen.insert(entry).second) continue;
    out.push_back(entry);
  }
  return out;
}

StageResult<PlatformInfo> collectPlatformInfoAt(const std::string& root, const std::string& workDir) {
  StageResult<PlatformInfo> r;
  PlatformInfo& p = r.value;

  utsname uts{};
  if (uname(&uts) == 0) p.Hostname = uts.nodename;

  const auto osRelease = parseKeyValueFile(underRoot(root, "/etc/os-release"));
  // Unlike the two key-value parsers, this one does not report an unopenable file; the zero core
  // count triggers the fallback below.
  const CPUInfo cpu = parseCPUInfo(underRoot(root, "/proc/cpuinfo"));
  const auto memInfo = parseColonKeyValueFile(underRoot(root, "/proc/meminfo"));
  const std::string product = readTrimmed(underRoot(root, "/sys/devices/virtual/dmi/id/product_name"));
  const std::string board = readTrimmed(underRoot(root, "/sys/devices/virtual/dmi/id/board_name"));
  p.Model = firstNonEmpty({product, board});

  auto kernel = runCommand(std::chrono::seconds(2), "uname", {"-r"});
  if (!kernel.err) p.Kernel = kernel.value;

  p.LogicalCores = startupLogicalCores();
  // The two counts have different scopes: cpuinfo covers the machine, the mask only this process.
  // Pinned to 2 processors on an 8-core machine, the report shows 2 logical and 8 physical cores.
  p.PhysicalCores = cpu.PhysicalCores > 0 ? cpu.PhysicalCores : p.LogicalCores;
  // A missing file or key passes through lookup as empty text and ends as 0 bytes.
  p.MemoryBytes = parseMemInfoBytes(lookup(memInfo, "MemTotal"));
  p.Distribution = firstNonEmpty({lookup(osRelease, "PRETTY_NAME"), lookup(osRelease, "NAME")});
  p.GPUs = collectGPUDevicesLinux(root);

  p.OS = "linux";
  p.Arch = "amd64";
  p.Chip = cpu.ModelName;
  p.WorkingDirectory = workDir;
  return r;
}

StageResult<PlatformInfo> collectPlatformInfo(const std::string& workDir) {
  return collectPlatformInfoAt("/", workDir);
}
