#include "bench.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "ai.hpp"
#include "compute.hpp"
#include "conditions.hpp"
#include "disk.hpp"
#include "gpu.hpp"
#include "io.hpp"
#include "platform.hpp"
#include "progress.hpp"
#include "version.hpp"

namespace {

// Lexical cleaning of an absolute path: "." and empty elements dropped,
// ".." removes the element before it (and stops at the root).
std::string cleanAbsolute(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!elem.empty() && elem != ".") {
      parts.push_back(std::move(elem));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

template <class T>
void append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Counters read around one measuring stage.
class StageWatch {
 public:
  explicit StageWatch(std::string deviceStat = "")
      : deviceStat_(std::move(deviceStat)), before_(takeSnapshot("/", deviceStat_)) {}

  // Figures since construction, and the warnings they call for.
  StageConditions finish(const std::string& stage, std::vector<std::string>& warnings) const {
    StageConditions c = stageConditions(before_, takeSnapshot("/", deviceStat_));
    append(warnings, disturbanceWarnings(stage, c));
    return c;
  }

 private:
  std::string deviceStat_;
  ConditionsSnapshot before_;
};

void announce(ProgressLine* progress, const char* stage) {
  if (progress) progress->stage(stage);
}

}  // namespace

Result<std::string> absoluteWorkDir(const std::string& dir) {
  Result<std::string> r;
  if (!dir.empty() && dir[0] == '/') {
    r.value = cleanAbsolute(dir);
    return r;
  }
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      r.err = Error::fromErrno("getwd", errno);
      return r;
    }
    buf.resize(buf.size() * 2);
  }
  r.value = cleanAbsolute(std::string(buf.data()) + "/" + dir);
  return r;
}

Result<Report> runBenchmarks(const std::string& workDir, bool skipGPU, bool skipAI, ProgressLine* progress) {
  Result<Report> r;
  const auto wallStart = std::chrono::system_clock::now();
  const auto monoStart = std::chrono::steady_clock::now();

  auto dir = absoluteWorkDir(workDir);
  if (dir.err) {
    r.err = dir.err;
    return r;
  }

  Report& report = r.value;
  report.Name = "torvane";
  report.Version = programVersion;
  report.GeneratedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(wallStart);

  // The machine as the run finds it; the stages' own figures follow.
  RunConditions conditions;
  conditions.LoadAverage = readLoadAverage("/");
  conditions.Governors = readGovernors("/");
  conditions.TransparentHugePages = readTransparentHugePages("/");

  announce(progress, "platform");
  auto platform = collectPlatformInfo(dir.value);
  report.Platform = platform.value;
  append(report.Warnings, platform.warnings);
  if (frequencyLimited("/")) report.Warnings.push_back(kFrequencyWarning);

  announce(progress, "disk");
  {
    const StageWatch watch(deviceStatPathFor("/", dir.value));
    auto disk = runDiskBenchmark(dir.value, [progress](const char* phase) {
      if (progress) progress->phase(phase);
    });
    if (disk.err) report.Warnings.push_back("disk benchmark: " + disk.err.message());
    report.Disk = disk.value;
    append(report.Warnings, disk.warnings);
    conditions.Disk = watch.finish("disk", report.Warnings);
  }

  announce(progress, "CPU and memory");
  {
    const StageWatch watch;
    auto compute = runComputeBenchmarks(report.Platform.MemoryBytes);
    report.CPU = compute.value.CPU;
    report.Memory = compute.value.Memory;
    append(report.Warnings, compute.warnings);
    conditions.Compute = watch.finish("compute", report.Warnings);
  }

  announce(progress, "I/O");
  auto io = collectIOInfo(report.Platform);
  report.IO = io.value;
  append(report.Warnings, io.warnings);

  if (!skipGPU) {
    announce(progress, "GPU");
    const StageWatch watch;
    auto gpu = runGPUBenchmark(dir.value);
    report.GPU = gpu.value;
    append(report.Warnings, gpu.warnings);
    conditions.GPU = watch.finish("gpu", report.Warnings);
  }
  if (!skipAI) {
    announce(progress, "AI");
    const StageWatch watch;
    auto ai = runAIBenchmark();
    report.AI = ai.value;
    append(report.Warnings, ai.warnings);
    conditions.AI = watch.finish("ai", report.Warnings);
  }
  report.Conditions = conditions;

  const int64_t d =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - monoStart).count();
  report.DurationSeconds = static_cast<double>(d / 1000000000) + static_cast<double>(d % 1000000000) / 1e9;
  return r;
}
