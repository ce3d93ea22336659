/*
 * Drives a whole benchmark run and gathers its results in one Report. The work directory is made
 * absolute first, and only a failure there ends the run with an error. The stages then run one
 * after another, each leaving its value in the report and its warnings in a common list. The
 * platform stage comes first because the compute and I/O stages take its findings as input.
 */
#include "bench.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "ai.hpp"
#include "compute.hpp"
#include "disk.hpp"
#include "gpu.hpp"
#include "io.hpp"
#include "platform.hpp"
#include "version.hpp"

namespace {

// Lexical cleaning of an absolute path: "." and empty elements dropped,
// ".." removes the element before it (and stops at the root).
std::string cleanAbsolute(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  // Each turn takes the text up to the next slash: "/a/./b/../c" keeps a, adds b, drops it again
  // at "..", adds c and gives "/a/c".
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

}  // namespace

Result<std::string> absoluteWorkDir(const std::string& dir) {
  Result<std::string> r;
  if (!dir.empty() && dir[0] == '/') {
    r.value = cleanAbsolute(dir);
    return r;
  }
  std::vector<char> buf(4096);
  // ERANGE means that the path did not fit, so the buffer doubles, from 4096 to 8192 and so on;
  // other errors end the call.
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

Result<Report> runBenchmarks(const std::string& workDir, bool skipGPU, bool skipAI) {
  Result<Report> r;
  // The wall clock dates the report, while the steady clock measures the duration, so setting the
  // system time during a run does not distort it.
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

  auto platform = collectPlatformInfo(dir.value);
  report.Platform = platform.value;
  append(report.Warnings, platform.warnings);

  auto disk = runDiskBenchmark(dir.value);
  // A failed disk stage becomes a warning, and the later stages still run.
  if (disk.err) report.Warnings.push_back("disk benchmark: " + disk.err.message());
  report.Disk = disk.value;
  append(report.Warnings, disk.warnings);

  auto compute = runComputeBenchmarks(report.Platform.MemoryBytes);
  report.CPU = compute.cpu;
  report.Memory = compute.memory;
  append(report.Warnings, compute.warnings);

  auto io = collectIOInfo(report.Platform);
  report.IO = io.value;
  append(report.Warnings, io.warnings);

  if (!skipGPU) {
    auto gpu = runGPUBenchmark(dir.value);
    report.GPU = gpu.value;
    append(report.Warnings, gpu.warnings);
  }
  if (!skipAI) {
    auto ai = runAIBenchmark();
    report.AI = ai.value;
    append(report.Warnings, ai.warnings);
  }

  const int64_t d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - monoStart).count();
  // Whole seconds and the rest are converted apart: 2500000000 ns gives 2 + 0.5.
  report.DurationSeconds = static_cast<double>(d / 1000000000) + static_cast<double>(d % 1000000000) / 1e9;
  return r;
}
