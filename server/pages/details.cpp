#include "details.hpp"

#include "format.hpp"

namespace {

std::string measured(double v, int decimals, const char* unit) {
  return v > 0 ? decimalText(v, decimals) + " " + unit : "not measured";
}

std::string interfaceText(const IOInterface& i) {
  std::vector<std::string> parts;
  if (i.Count > 0) parts.push_back(intText(i.Count) + (i.Count == 1 ? " port" : " ports"));
  if (i.GbpsMax > 0)
    parts.push_back(i.GbpsMax < 1 ? decimalText(i.GbpsMax * 1000, 0) + " Mb/s" : decimalText(i.GbpsMax, 0) + " Gb/s");
  if (!i.Detail.empty()) parts.push_back(i.Detail);
  std::string s;
  for (size_t k = 0; k < parts.size(); ++k) s += (k ? ", " : "") + parts[k];
  return s;
}

// Why a report has no GPU or AI figures, or empty when it has them.
std::string gpuStatus(const Report& r) {
  if (!r.GPU) return "skipped (-skip-gpu)";
  if (!r.GPU->Available) return r.GPU->Notes.empty() ? "unavailable" : "unavailable: " + r.GPU->Notes;
  return "";
}
std::string aiStatus(const Report& r) {
  if (!r.AI) return "skipped (-skip-ai)";
  if (!r.AI->Available) return r.AI->Notes.empty() ? "unavailable" : "unavailable: " + r.AI->Notes;
  return "";
}

std::string aiBackend(const AIResult& ai) {
  if (ai.Backend == "cuda") return ai.CUDAVersion.empty() ? "cuBLAS" : "cuBLAS (CUDA " + ai.CUDAVersion + ")";
  if (ai.Backend == "mps") return "MPS (Metal)";
  if (ai.Backend == "vulkan-coopmat") return "Vulkan coop-matrix";
  return ai.Backend;
}

}  // namespace

void rowIf(std::vector<Row>& rows, const std::string& label, const std::string& value) {
  if (!value.empty()) rows.push_back({label, value});
}

std::string coresText(const PlatformInfo& p) {
  std::string s = intText(p.LogicalCores) + " logical";
  if (p.PerfCores > 0 || p.EffCores > 0)
    s += ", " + intText(p.PerfCores) + "P + " + intText(p.EffCores) + "E";
  else if (p.PhysicalCores > 0)
    s += ", " + intText(p.PhysicalCores) + " physical";
  return s;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (size_t k = 0; k < v.size(); ++k) s += (k ? ", " : "") + v[k];
  return s;
}

std::string sectionStatus(const Report& r, std::string_view section) {
  if (section == "GPU") return gpuStatus(r);
  if (section == "AI") return aiStatus(r);
  return "";
}

std::vector<Section> sectionsOf(const Report& r) {
  std::vector<Section> out;
  const auto& p = r.Platform;
  Section sys{"System", {}};
  sys.Rows.push_back({"Hostname", p.Hostname});
  sys.Rows.push_back({"OS", p.OS + " (" + p.Arch + ")"});
  rowIf(sys.Rows, "Distribution", p.Distribution);
  rowIf(sys.Rows, "Kernel", p.Kernel);
  rowIf(sys.Rows, "Model", p.Model);
  rowIf(sys.Rows, "Chip", p.Chip);
  sys.Rows.push_back({"Cores", coresText(p)});
  sys.Rows.push_back({"Memory", bytesText(p.MemoryBytes)});
  rowIf(sys.Rows, "GPU", joined(p.GPUs));
  sys.Rows.push_back({"Work directory", p.WorkingDirectory});
  out.push_back(std::move(sys));

  const auto& d = r.Disk;
  Section disk{"Disk", {}};
  disk.Rows.push_back({"Path", d.Path});
  disk.Rows.push_back(
      {"File size", d.FileSizeBytes > 0 ? bytesText(static_cast<uint64_t>(d.FileSizeBytes)) : "unknown"});
  disk.Rows.push_back({"Sequential write", measured(d.SequentialWriteMiBPerSecond, 1, "MiB/s")});
  disk.Rows.push_back({"Sequential read", measured(d.SequentialReadMiBPerSecond, 1, "MiB/s")});
  disk.Rows.push_back({"Random read QD1", measured(d.RandomReadUs, 1, "\xC2\xB5s (4 KiB block)")});
  disk.Rows.push_back({"Sync write", measured(d.SyncWriteUs, 1, "\xC2\xB5s (fsync per op)")});
  rowIf(disk.Rows, "Cache bypass", d.CacheBypass);
  out.push_back(std::move(disk));

  const auto& c = r.CPU;
  Section cpu{"CPU", {}};
  rowIf(cpu.Rows, "FP kernel", c.Kernel);
  rowIf(cpu.Rows, "Int kernel", c.IntegerKernel);
  cpu.Rows.push_back({"Multi-core FP", measured(c.AllCoreFPGFLOPS, 1, "GFLOPS")});
  cpu.Rows.push_back({"Single-core FP", measured(c.SingleCoreFPGFLOPS, 1, "GFLOPS")});
  cpu.Rows.push_back({"Multi-core INT", measured(c.AllCoreIntGops, 1, "Gops/s")});
  if (c.Workers > 0) cpu.Rows.push_back({"Workers", intText(c.Workers)});
  rowIf(cpu.Rows, "Notes", c.Notes);
  out.push_back(std::move(cpu));

  const auto& m = r.Memory;
  Section mem{"Memory", {}};
  rowIf(mem.Rows, "Method", m.Method);
  mem.Rows.push_back({"STREAM copy", measured(m.CopyMiBPerSecond, 0, "MiB/s")});
  mem.Rows.push_back({"STREAM triad", measured(m.TriadMiBPerSecond, 0, "MiB/s")});
  mem.Rows.push_back({"Pointer chase", measured(m.PointerChaseNS, 1, "ns (random-order)")});
  if (m.Workers > 0) mem.Rows.push_back({"Workers", intText(m.Workers)});
  if (m.BufferBytes > 0) mem.Rows.push_back({"Buffer", bytesText(static_cast<uint64_t>(m.BufferBytes)) + " per array"});
  rowIf(mem.Rows, "Notes", m.Notes);
  out.push_back(std::move(mem));

  const auto& io = r.IO;
  Section ios{"I/O", {}};
  rowIf(ios.Rows, "Model", io.Model);
  rowIf(ios.Rows, "Source", io.Source);
  rowIf(ios.Rows, "Storage bus", io.StorageBus);
  rowIf(ios.Rows, "PCIe max", io.PCIeMax);
  for (const auto& i : io.Interfaces) ios.Rows.push_back({i.Name, interfaceText(i)});
  for (const auto& n : io.Notes) ios.Rows.push_back({"Note", n});
  out.push_back(std::move(ios));

  Section gpu{"GPU", {}};
  if (const std::string s = gpuStatus(r); !s.empty()) {
    gpu.Rows.push_back({"Status", r.GPU ? "unavailable" : s});
    if (r.GPU) rowIf(gpu.Rows, "Notes", r.GPU->Notes);
  } else {
    const auto& g = *r.GPU;
    rowIf(gpu.Rows, "Backend", g.Backend);
    rowIf(gpu.Rows, "Device", g.Device);
    rowIf(gpu.Rows, "Type", g.DeviceType);
    rowIf(gpu.Rows, "API", g.APIVersion);
    if (g.ApproxGFLOPS > 0) gpu.Rows.push_back({"Compute", decimalText(g.ApproxGFLOPS, 0) + " GFLOPS"});
    gpu.Rows.push_back({"Device copy", measured(g.DeviceCopyGBps, 2, "GB/s")});
    gpu.Rows.push_back({"Host \u2192 GPU", measured(g.UploadGBps, 2, "GB/s")});
    gpu.Rows.push_back({"GPU \u2192 Host", measured(g.DownloadGBps, 2, "GB/s")});
    rowIf(gpu.Rows, "Notes", g.Notes);
  }
  out.push_back(std::move(gpu));

  Section ai{"AI", {}};
  if (const std::string s = aiStatus(r); !s.empty()) {
    ai.Rows.push_back({"Status", r.AI ? "unavailable" : s});
    if (r.AI) rowIf(ai.Rows, "Notes", r.AI->Notes);
  } else {
    const auto& a = *r.AI;
    ai.Rows.push_back({"Backend", aiBackend(a)});
    ai.Rows.push_back(
        {"Device", a.ComputeCapability.empty() ? a.Device : a.Device + " (sm " + a.ComputeCapability + ")"});
    if (a.GemmN > 0) ai.Rows.push_back({"Matrix size", intText(a.GemmN) + " \u00D7 " + intText(a.GemmN)});
    for (const auto& g : a.Gemm) {
      const bool integer = g.Precision.rfind("int", 0) == 0;
      ai.Rows.push_back({"GEMM " + g.Precision, decimalText(g.TFLOPS, 1) + (integer ? " TOPS" : " TFLOPS")});
    }
    if (a.DeviceCopyGBps > 0)
      ai.Rows.push_back({"Device copy", decimalText(a.DeviceCopyGBps, 1) + " GB/s (read+write)"});
    if (a.UploadGBps > 0) ai.Rows.push_back({"Host \u2192 GPU", decimalText(a.UploadGBps, 1) + " GB/s"});
    if (a.DownloadGBps > 0) ai.Rows.push_back({"GPU \u2192 Host", decimalText(a.DownloadGBps, 1) + " GB/s"});
    rowIf(ai.Rows, "Notes", a.Notes);
  }
  out.push_back(std::move(ai));

  Section sum{"Summary", {}};
  sum.Rows.push_back({"Generated", timeText(r.GeneratedAt.time_since_epoch().count())});
  sum.Rows.push_back({"Total runtime", decimalText(r.DurationSeconds, 2) + " s"});
  sum.Rows.push_back({"torvane version", r.Version});
  out.push_back(std::move(sum));
  return out;
}

void keyValueTable(Html& h, const Section& s) {
  h.open("table", {{"class", "kv"}});
  h.leaf("caption", {{"class", "vh"}}, s.Title);
  h.open("tbody");
  for (const auto& row : s.Rows) {
    h.open("tr");
    h.leaf("th", {{"scope", "row"}}, row.Label);
    h.leaf("td", {}, row.Value);
    h.close("tr");
  }
  h.close("tbody");
  h.close("table");
}
