// SPDX-License-Identifier: Apache-2.0
// /etc/os-release, /proc/cpuinfo, /proc/meminfo, the DMI names and the DRM
// cards, written from the input into a scratch tree (format in
// fuzz_support.hpp), then read by the platform parsers and by
// collectPlatformInfoAt. Besides not crashing: the record agrees with the
// parsers, its texts are trimmed, the graphics list has no duplicates, it
// encodes as JSON, and a line over 64 KiB ends the reading of a file exactly
// as if the file stopped before that line.
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "json.hpp"
#include "platform.hpp"
#include "util.hpp"

namespace {

fuzz::ScratchTree* tree;

// The file's lines before the first one over 64 KiB, each with its newline;
// nullopt when the file cannot be read or has no such line.
std::optional<std::string> linesBeforeTooLong(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // A directory opens but fails on reading, and libstdc++ throws from there.
  std::string data;
  try {
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    if (end - start > 64 * 1024) return data.substr(0, start);
    start = end + 1;
  }
  return std::nullopt;
}

bool trimmed(const std::string& s) { return trimSpace(s) == s; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static fuzz::ScratchTree t;
  tree = &t;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tree->build(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string& root = tree->root();
  const std::string osPath = root + "/etc/os-release", cpuPath = root + "/proc/cpuinfo",
                    memPath = root + "/proc/meminfo";

  const auto os = parseKeyValueFile(osPath);
  if (os) {
    for (const auto& [k, v] : *os) {
      FUZZ_CHECK(k.find('=') == std::string::npos && (k.empty() || k[0] != '#'), "os-release key " + fuzz::quoted(k));
      FUZZ_CHECK(v.empty() || (v.front() != '"' && v.back() != '"'),
                 "os-release value kept quotes: " + fuzz::quoted(v));
    }
  }
  const CPUInfo cpu = parseCPUInfo(cpuPath);
  FUZZ_CHECK(trimmed(cpu.ModelName), "model name not trimmed: " + fuzz::quoted(cpu.ModelName));
  FUZZ_CHECK(cpu.PhysicalCores >= 0, "negative core count");
  const auto mem = parseColonKeyValueFile(memPath);
  if (mem) {
    for (const auto& [k, v] : *mem) {
      FUZZ_CHECK(trimmed(k) && trimmed(v) && k.find(':') == std::string::npos,
                 "meminfo pair " + fuzz::quoted(k) + " " + fuzz::quoted(v));
    }
  }
  const uint64_t memBytes = parseMemInfoBytes(lookup(mem, "MemTotal"));
  FUZZ_CHECK(memBytes % 1024 == 0, "memory bytes not a whole number of KiB");

  const auto gpus = collectGPUDevicesLinux(root);
  std::set<std::string> seen;
  for (const auto& g : gpus) {
    FUZZ_CHECK(!g.empty() && trimmed(g), "graphics entry " + fuzz::quoted(g));
    FUZZ_CHECK(seen.insert(g).second, "duplicate graphics entry " + fuzz::quoted(g));
  }

  const auto r = collectPlatformInfoAt(root, "/w");
  const PlatformInfo& p = r.value;
  FUZZ_CHECK(r.warnings.empty(), "the platform stage warned");
  FUZZ_CHECK(p.OS == "linux" && p.Arch == "amd64" && p.WorkingDirectory == "/w", "constant fields");
  FUZZ_CHECK(p.Chip == cpu.ModelName, "Chip differs from parseCPUInfo");
  FUZZ_CHECK(p.PhysicalCores == (cpu.PhysicalCores > 0 ? cpu.PhysicalCores : p.LogicalCores), "PhysicalCores");
  FUZZ_CHECK(p.MemoryBytes == memBytes, "MemoryBytes differs from parseMemInfoBytes");
  FUZZ_CHECK(p.Distribution == firstNonEmpty({lookup(os, "PRETTY_NAME"), lookup(os, "NAME")}), "Distribution");
  FUZZ_CHECK(p.GPUs == gpus, "GPUs differ from collectGPUDevicesLinux");
  FUZZ_CHECK(trimmed(p.Model) && trimmed(p.Distribution), "Model or Distribution not trimmed");
  Report rep;
  rep.Platform = p;
  const auto enc = encodeReport(rep, JsonStyle::Compact);
  FUZZ_CHECK(!enc.err, "platform record cannot be encoded: " + enc.err.message());

  // Cut each file before its first over-long line: nothing may change.
  const std::string cut = root + "/cut";
  if (auto prefix = linesBeforeTooLong(osPath)) {
    std::ofstream(cut, std::ios::binary | std::ios::trunc) << *prefix;
    FUZZ_CHECK(parseKeyValueFile(cut) == os, "os-release read past an over-long line");
  }
  if (auto prefix = linesBeforeTooLong(cpuPath)) {
    std::ofstream(cut, std::ios::binary | std::ios::trunc) << *prefix;
    const CPUInfo c = parseCPUInfo(cut);
    FUZZ_CHECK(c.ModelName == cpu.ModelName && c.PhysicalCores == cpu.PhysicalCores,
               "cpuinfo read past an over-long line");
  }
  if (auto prefix = linesBeforeTooLong(memPath)) {
    std::ofstream(cut, std::ios::binary | std::ios::trunc) << *prefix;
    FUZZ_CHECK(parseColonKeyValueFile(cut) == mem, "meminfo read past an over-long line");
  }
  return 0;
}
