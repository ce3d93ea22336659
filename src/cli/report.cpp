#include "report.hpp"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "conditions.hpp"
#include "util.hpp"

namespace {

// Characters as a reader sees them: each invalid byte counts as one.
size_t characterCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t bad = 0;
    size_t n = utf8Sequence(s, i, &bad);
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string formatInt(int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRId64, v);
  return buf;
}

std::string joinParts(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

void heading(std::string& out, const char* title) {
  out += "\n=== ";
  out += title;
  out += " ===\n";
}

void kv(std::string& out, const std::string& label, const std::string& value) { out += formatKV(label, value); }

void kvIf(std::string& out, const std::string& label, const std::string& value) {
  if (!value.empty()) kv(out, label, value);
}

std::string aiBackendName(const AIResult& ai) {
  if (ai.Backend == "cuda") return ai.CUDAVersion.empty() ? "cuBLAS" : "cuBLAS (CUDA " + ai.CUDAVersion + ")";
  if (ai.Backend == "mps") return "MPS (Metal)";
  if (ai.Backend == "vulkan-coopmat") return "Vulkan coop-matrix";
  return ai.Backend;
}

void systemSection(std::string& out, const PlatformInfo& p) {
  heading(out, "System");
  kv(out, "Hostname", p.Hostname);
  kv(out, "OS", p.OS + " (" + p.Arch + ")");
  kvIf(out, "Distribution", p.Distribution);
  kvIf(out, "Kernel", p.Kernel);
  kvIf(out, "Model", p.Model);
  kvIf(out, "Chip", p.Chip);
  kv(out, "Cores", formatCores(p));
  kv(out, "Memory", humanBytes(p.MemoryBytes));
  if (!p.GPUs.empty()) kv(out, "GPU", joinParts(p.GPUs, ", "));
  kv(out, "Work directory", p.WorkingDirectory);
}

void diskSection(std::string& out, const DiskResult& d) {
  heading(out, "Disk");
  kv(out, "Path", d.Path);
  kv(out, "File size", humanBytes(static_cast<uint64_t>(d.FileSizeBytes)));
  kv(out, "Sequential write", formatFixed(d.SequentialWriteMiBPerSecond, 1) + " MiB/s");
  kv(out, "Sequential read", formatFixed(d.SequentialReadMiBPerSecond, 1) + " MiB/s");
  kv(out, "Random read QD1", formatFixed(d.RandomReadUs, 1) + " us (4 KiB block)");
  kv(out, "Sync write", formatFixed(d.SyncWriteUs, 1) + " us (fsync per op)");
  kvIf(out, "Cache bypass", d.CacheBypass);
}

void cpuSection(std::string& out, const CPUResult& c) {
  heading(out, "CPU");
  kvIf(out, "FP kernel", c.Kernel);
  kvIf(out, "Int kernel", c.IntegerKernel);
  kv(out, "Multi-core FP", formatFixed(c.AllCoreFPGFLOPS, 1) + " GFLOPS  (" + formatInt(c.Workers) + " workers)");
  kv(out, "Single-core FP", formatFixed(c.SingleCoreFPGFLOPS, 1) + " GFLOPS");
  kv(out, "Multi-core INT", formatFixed(c.AllCoreIntGops, 1) + " Gops/s  (" + formatInt(c.Workers) + " workers)");
  kvIf(out, "Notes", c.Notes);
}

void memorySection(std::string& out, const MemoryResult& m) {
  heading(out, "Memory");
  kvIf(out, "Method", m.Method);
  kv(out, "STREAM copy", formatFixed(m.CopyMiBPerSecond, 0) + " MiB/s  (" + formatInt(m.Workers) + " workers)");
  if (m.TriadMiBPerSecond > 0) kv(out, "STREAM triad", formatFixed(m.TriadMiBPerSecond, 0) + " MiB/s");
  kv(out, "Pointer chase", formatFixed(m.PointerChaseNS, 1) + " ns  (random-order)");
  if (m.BufferBytes > 0) kv(out, "Buffer", humanBytes(static_cast<uint64_t>(m.BufferBytes)) + " per array");
  kvIf(out, "Notes", m.Notes);
}

void ioSection(std::string& out, const IOResult& io) {
  heading(out, "I/O");
  kvIf(out, "Model", io.Model);
  kvIf(out, "Source", io.Source);
  kvIf(out, "Storage bus", io.StorageBus);
  kvIf(out, "PCIe max", io.PCIeMax);
  for (const auto& iface : io.Interfaces) kv(out, iface.Name, formatInterface(iface));
  for (const auto& note : io.Notes) kv(out, "Note", note);
}

void gpuSection(std::string& out, const std::optional<GPUResult>& gpu) {
  heading(out, "GPU");
  if (!gpu) {
    kv(out, "Status", "skipped (-skip-gpu)");
    return;
  }
  const GPUResult& g = *gpu;
  if (!g.Available) {
    kv(out, "Status", "unavailable");
    kvIf(out, "Notes", g.Notes);
    return;
  }
  kvIf(out, "Backend", g.Backend);
  kvIf(out, "Device", g.Device);
  kvIf(out, "Type", g.DeviceType);
  kvIf(out, "API", g.APIVersion);
  if (g.ApproxGFLOPS > 0) kv(out, "Compute", formatFixed(g.ApproxGFLOPS, 0) + " GFLOPS");
  if (g.DeviceCopyGBps > 0) kv(out, "Device copy", formatFixed(g.DeviceCopyGBps, 2) + " GB/s");
  if (g.UploadGBps > 0) kv(out, "Host -> GPU", formatFixed(g.UploadGBps, 2) + " GB/s");
  if (g.DownloadGBps > 0) kv(out, "GPU -> Host", formatFixed(g.DownloadGBps, 2) + " GB/s");
  kvIf(out, "Notes", g.Notes);
}

void aiSection(std::string& out, const std::optional<AIResult>& result) {
  heading(out, "AI");
  if (!result) {
    kv(out, "Status", "skipped (-skip-ai)");
    return;
  }
  const AIResult& ai = *result;
  if (!ai.Available) {
    kv(out, "Status", "unavailable");
    kvIf(out, "Notes", ai.Notes);
    return;
  }
  kv(out, "Backend", aiBackendName(ai));
  kv(out, "Device", ai.ComputeCapability.empty() ? ai.Device : ai.Device + "  (sm " + ai.ComputeCapability + ")");
  if (ai.GemmN > 0) kv(out, "Matrix size", formatInt(ai.GemmN) + " x " + formatInt(ai.GemmN));
  for (const auto& g : ai.Gemm) {
    const bool integer = g.Precision.size() >= 3 && g.Precision.compare(0, 3, "int") == 0;
    kv(out, "GEMM " + g.Precision, formatFixed(g.TFLOPS, 1) + (integer ? " TOPS" : " TFLOPS"));
  }
  if (ai.DeviceCopyGBps > 0) kv(out, "Device copy", formatFixed(ai.DeviceCopyGBps, 1) + " GB/s  (read+write)");
  if (ai.UploadGBps > 0) kv(out, "Host -> GPU", formatFixed(ai.UploadGBps, 1) + " GB/s");
  if (ai.DownloadGBps > 0) kv(out, "GPU -> Host", formatFixed(ai.DownloadGBps, 1) + " GB/s");
  kvIf(out, "Notes", ai.Notes);
}

}  // namespace

std::string formatFixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[512];  // enough for the largest double in fixed notation
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::string formatKV(const std::string& label, const std::string& value) {
  // Labels and values carry names from outside (interfaces, devices, notes).
  const std::string shownLabel = escapeControls(label);
  std::string out = "  " + shownLabel;
  for (size_t n = characterCount(shownLabel); n < static_cast<size_t>(keyColumnWidth); ++n) out += ' ';
  out += " : ";
  out += escapeControls(value);
  out += '\n';
  return out;
}

std::string formatCores(const PlatformInfo& p) {
  std::vector<std::string> parts{formatInt(p.LogicalCores) + " logical"};
  if (p.PerfCores > 0 || p.EffCores > 0)
    parts.push_back(formatInt(p.PerfCores) + "P + " + formatInt(p.EffCores) + "E");
  else if (p.PhysicalCores > 0)
    parts.push_back(formatInt(p.PhysicalCores) + " physical");
  return joinParts(parts, "  ");
}

std::string formatInterface(const IOInterface& iface) {
  std::vector<std::string> parts;
  if (iface.Count > 0) parts.push_back(formatInt(iface.Count) + (iface.Count == 1 ? " port" : " ports"));
  if (iface.GbpsMax > 0) {
    if (iface.GbpsMax < 1)
      parts.push_back(formatFixed(iface.GbpsMax * 1000, 0) + " Mb/s");
    else
      parts.push_back(formatFixed(iface.GbpsMax, 0) + " Gb/s");
  }
  if (!iface.Detail.empty()) parts.push_back(iface.Detail);
  return joinParts(parts, "  ");
}

std::string textReport(const Report& report) {
  std::string out = "torvane " + report.Version + "\n";
  systemSection(out, report.Platform);
  diskSection(out, report.Disk);
  cpuSection(out, report.CPU);
  memorySection(out, report.Memory);
  ioSection(out, report.IO);
  gpuSection(out, report.GPU);
  aiSection(out, report.AI);
  if (!report.Warnings.empty()) {
    heading(out, "Warnings");
    for (const auto& w : report.Warnings) out += "  - " + escapeControls(w) + "\n";
  }
  heading(out, "Summary");
  if (report.Conditions) kv(out, "Conditions", conditionsSummary(*report.Conditions));
  kv(out, "Total runtime", formatFixed(report.DurationSeconds, 2) + " s");
  out += "\n";
  return out;
}

void printTextReport(const Report& report, std::FILE* out) {
  const std::string text = textReport(report);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}
