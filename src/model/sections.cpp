// SPDX-License-Identifier: Apache-2.0
#include "sections.hpp"

#include <algorithm>
#include <optional>

namespace {

// Before C++26, operator+ does not join a std::string and a std::string_view, so the style's
// pieces are converted first.
std::string str(std::string_view s) { return std::string(s); }

// Builds one section: the constructor appends it to the output, and each call then adds rows in
// display order. Since rows_ refers into that vector, no other section may be appended while a
// Writer is still in use: growth would move the sections and leave the reference dangling. The
// section functions below each create one Writer and finish with it before the next starts.
class Writer {
 public:
  Writer(const SectionStyle& style, std::vector<Section>& out, const char* title, const RepeatedRun* repeat = nullptr)
      : s_(style), rows_(out.emplace_back(Section{title, {}}).Rows), repeat_(repeat) {}

  void row(const std::string& label, const std::string& value) { rows_.push_back({label, value}); }
  // The leading :: is needed, as the member's own name hides the free function.
  void rowIf(const std::string& label, const std::string& value) { ::rowIf(rows_, label, value); }

  // A figure the stage always measures: 0 means it failed. path names it
  // in a repeated run's figures; remark follows its spread.
  void figure(const std::string& label, std::string_view path, double v, int decimals, const std::string& unit,
              const std::string& remark = "") {
    row(label, figureText(path, v, decimals, unit, remark));
  }
  // A figure the machine may lack: the page says so, the text leaves it out.
  void optionalFigure(const std::string& label, std::string_view path, double v, int decimals,
                      const std::string& unit) {
    // A figure of 0 gets its row only when the style has a text for it, which figureText then puts
    // in place of the number.
    if (v > 0 || !s_.Unmeasured.empty()) figure(label, path, v, decimals, unit);
  }
  // A figure shown only where it was measured.
  void figureIfMeasured(const std::string& label, std::string_view path, double v, int decimals,
                        const std::string& unit, const std::string& remark = "") {
    // Formats the value itself instead of calling figureText, so an unmeasured figure has no row
    // in either style.
    if (v > 0) row(label, number(v, decimals) + " " + unit + spread(path) + remark);
  }
  // Returns the text without adding a row, so that a caller can append the worker count through
  // withWorkers first.
  std::string figureText(std::string_view path, double v, int decimals, const std::string& unit,
                         const std::string& remark = "") const {
    // Written as !(v > 0) so that a NaN also counts as unmeasured. Without a text in the style, 0
    // is printed as a number with its unit.
    if (!(v > 0) && !s_.Unmeasured.empty()) return str(s_.Unmeasured);
    return number(v, decimals) + " " + unit + spread(path) + remark;
  }
  // " ± 1.2% (5 runs)" after a figure of a repeated run; nothing otherwise.
  std::string spread(std::string_view path) const {
    // The path must equal the Figure string exactly; a figure with no entry is printed without a
    // spread and without any error.
    if (repeat_)
      for (const auto& f : repeat_->Figures)
        if (f.Figure == path) return std::string(" ").append(spreadNote(f, s_));
    return "";
  }
  // The worker count after a figure, unless it has a row of its own.
  std::string withWorkers(std::string value, int64_t workers) const {
    // The count comes after the spread and remark already in value, for example "812.4 GFLOPS ±
    // 1.2% (5 runs)", the gap, then "(16 workers)".
    if (s_.WorkersRow) return value;
    return value + str(s_.Gap) + "(" + s_.Integer(workers) + " workers)";
  }
  // The counterpart of withWorkers: the style's WorkersRow decides which of the two shows the
  // count. Only this one drops a count of 0.
  void workersRow(int64_t workers) {
    if (s_.WorkersRow && workers > 0) row("Workers", s_.Integer(workers));
  }
  // "skipped (-skip-gpu)" or "unavailable" with the notes that say why.
  void status(const std::string& value, const std::string& notes) {
    row("Status", value);
    rowIf("Notes", notes);
  }

  std::string number(double v, int decimals) const { return s_.Number(v, decimals); }
  const SectionStyle& style() const { return s_; }

 private:
  // Held by reference, so the style must outlive the Writer.
  const SectionStyle& s_;
  std::vector<Row>& rows_;
  // Null for a run that was not repeated and for sections without figures; spread then returns
  // nothing.
  const RepeatedRun* repeat_;
};

// A backend not listed here is shown under its own identifier. "cuda" without a version gives just
// "cuBLAS".
std::string aiBackendName(const AIResult& ai) {
  if (ai.Backend == "cuda") return ai.CUDAVersion.empty() ? "cuBLAS" : "cuBLAS (CUDA " + ai.CUDAVersion + ")";
  if (ai.Backend == "mps") return "MPS (Metal)";
  if (ai.Backend == "vulkan-coopmat") return "Vulkan coop-matrix";
  return ai.Backend;
}

// Identity rows such as the hostname are written even when empty, while details a platform may not
// report go through rowIf.
void systemSection(std::vector<Section>& out, const PlatformInfo& p, const SectionStyle& s) {
  Writer w(s, out, "System");
  w.row("Hostname", p.Hostname);
  w.row("OS", p.OS + " (" + p.Arch + ")");
  w.rowIf("Distribution", p.Distribution);
  w.rowIf("Kernel", p.Kernel);
  w.rowIf("Model", p.Model);
  w.rowIf("Chip", p.Chip);
  w.row("Cores", coresText(p, s));
  w.row("Memory", s.Bytes(p.MemoryBytes));
  // An empty list joins to an empty string, so a machine without GPUs gets no row.
  w.rowIf("GPU", joinParts(p.GPUs, ", "));
  w.row("Work directory", p.WorkingDirectory);
}

void diskSection(std::vector<Section>& out, const DiskResult& d, const SectionStyle& s, const RepeatedRun* repeat) {
  Writer w(s, out, "Disk", repeat);
  w.row("Path", d.Path);
  // A size of 0 is replaced by the style's Unknown text; a style without one prints it through
  // Bytes.
  w.row("File size",
        d.FileSizeBytes > 0 || s.Unknown.empty() ? s.Bytes(static_cast<uint64_t>(d.FileSizeBytes)) : str(s.Unknown));
  // The paths here must match those of figureSlots in spread.cpp, which name the same report
  // fields.
  w.figure("Sequential write", "disk.sequential_write_mib_s", d.SequentialWriteMiBPerSecond, 1, "MiB/s");
  w.figure("Sequential read", "disk.sequential_read_mib_s", d.SequentialReadMiBPerSecond, 1, "MiB/s");
  w.figure("Random read QD1", "disk.random_read_us", d.RandomReadUs, 1, str(s.Micro), " (4 KiB block)");
  w.figure("Sync write", "disk.sync_write_us", d.SyncWriteUs, 1, str(s.Micro), " (fsync per op)");
  w.rowIf("Cache bypass", d.CacheBypass);
}

void cpuSection(std::vector<Section>& out, const CPUResult& c, const SectionStyle& s, const RepeatedRun* repeat) {
  Writer w(s, out, "CPU", repeat);
  w.rowIf("FP kernel", c.Kernel);
  w.rowIf("Int kernel", c.IntegerKernel);
  // Built in two steps because the worker count belongs behind the finished figure: figureText
  // formats it and withWorkers adds the count where the style wants it there.
  w.row("Multi-core FP",
        w.withWorkers(w.figureText("cpu.all_core_fp_gflops", c.AllCoreFPGFLOPS, 1, "GFLOPS"), c.Workers));
  w.figure("Single-core FP", "cpu.single_core_fp_gflops", c.SingleCoreFPGFLOPS, 1, "GFLOPS");
  w.row("Multi-core INT",
        w.withWorkers(w.figureText("cpu.all_core_int_gops", c.AllCoreIntGops, 1, "Gops/s"), c.Workers));
  w.workersRow(c.Workers);
  w.rowIf("Notes", c.Notes);
}

void memorySection(std::vector<Section>& out, const MemoryResult& m, const SectionStyle& s, const RepeatedRun* repeat) {
  Writer w(s, out, "Memory", repeat);
  w.rowIf("Method", m.Method);
  w.row("STREAM copy", w.withWorkers(w.figureText("memory.copy_mib_s", m.CopyMiBPerSecond, 0, "MiB/s"), m.Workers));
  // Unlike the copy figure, a triad of 0 can mean that the machine's method lacks it, so the row
  // may be left out.
  w.optionalFigure("STREAM triad", "memory.triad_mib_s", m.TriadMiBPerSecond, 0, "MiB/s");
  w.figure("Pointer chase", "memory.pointer_chase_ns", m.PointerChaseNS, 1, "ns", str(s.Gap) + "(random-order)");
  w.workersRow(m.Workers);
  // A buffer size of 0 gives no row in either style.
  if (m.BufferBytes > 0) w.row("Buffer", s.Bytes(static_cast<uint64_t>(m.BufferBytes)) + " per array");
  w.rowIf("Notes", m.Notes);
}

void ioSection(std::vector<Section>& out, const IOResult& io, const SectionStyle& s) {
  Writer w(s, out, "I/O");
  w.rowIf("Model", io.Model);
  w.rowIf("Source", io.Source);
  w.rowIf("Storage bus", io.StorageBus);
  w.rowIf("PCIe max", io.PCIeMax);
  // The interface's name is the label, and the row is written even if interfaceText has nothing to
  // say about it.
  for (const auto& i : io.Interfaces) w.row(i.Name, interfaceText(i, s));
  for (const auto& note : io.Notes) w.row("Note", note);
}

void gpuSection(std::vector<Section>& out, const std::optional<GPUResult>& gpu, const SectionStyle& s,
                const RepeatedRun* repeat) {
  Writer w(s, out, "GPU", repeat);
  // The Writer above has already added the section, so a skipped stage still appears under its
  // title, with a status row only. An absent result means skipped; a present one that is not
  // Available means the stage ran without finding a usable device, and its notes go along.
  if (!gpu) return w.status("skipped (-skip-gpu)", "");
  const GPUResult& g = *gpu;
  if (!g.Available) return w.status("unavailable", g.Notes);
  w.rowIf("Backend", g.Backend);
  w.rowIf("Device", g.Device);
  w.rowIf("Type", g.DeviceType);
  w.rowIf("API", g.APIVersion);
  // A missing compute figure is dropped in both styles, whereas the transfer figures below are
  // shown as unmeasured where the style has a text for that.
  w.figureIfMeasured("Compute", "gpu.approx_gflops", g.ApproxGFLOPS, 0, "GFLOPS");
  w.optionalFigure("Device copy", "gpu.device_copy_gb_s", g.DeviceCopyGBps, 2, "GB/s");
  w.optionalFigure("Host " + str(s.Arrow) + " GPU", "gpu.upload_gb_s", g.UploadGBps, 2, "GB/s");
  w.optionalFigure("GPU " + str(s.Arrow) + " Host", "gpu.download_gb_s", g.DownloadGBps, 2, "GB/s");
  w.rowIf("Notes", g.Notes);
}

void aiSection(std::vector<Section>& out, const std::optional<AIResult>& result, const SectionStyle& s,
               const RepeatedRun* repeat) {
  Writer w(s, out, "AI", repeat);
  // As for the GPU, the section stays in place with a status row when there is nothing to show.
  if (!result) return w.status("skipped (-skip-ai)", "");
  const AIResult& ai = *result;
  if (!ai.Available) return w.status("unavailable", ai.Notes);
  w.row("Backend", aiBackendName(ai));
  w.row("Device",
        ai.ComputeCapability.empty() ? ai.Device : ai.Device + str(s.Gap) + "(sm " + ai.ComputeCapability + ")");
  if (ai.GemmN > 0) w.row("Matrix size", s.Integer(ai.GemmN) + " " + str(s.Times) + " " + s.Integer(ai.GemmN));
  for (const auto& g : ai.Gemm) {
    // rfind with position 0 is a prefix test: "int8" is counted in TOPS, "fp16" in TFLOPS.
    const bool integer = g.Precision.rfind("int", 0) == 0;
    // Goes straight to number, so a precision with a rate of 0 is printed as 0 in both styles. The
    // spread's path is put together the same way as in figureSlots.
    w.row("GEMM " + g.Precision,
          w.number(g.TFLOPS, 1) + (integer ? " TOPS" : " TFLOPS") + w.spread("ai.gemm." + g.Precision));
  }
  w.figureIfMeasured("Device copy", "ai.d2d_gb_s", ai.DeviceCopyGBps, 1, "GB/s", str(s.Gap) + "(read+write)");
  w.figureIfMeasured("Host " + str(s.Arrow) + " GPU", "ai.h2d_gb_s", ai.UploadGBps, 1, "GB/s");
  w.figureIfMeasured("GPU " + str(s.Arrow) + " Host", "ai.d2h_gb_s", ai.DownloadGBps, 1, "GB/s");
  w.rowIf("Notes", ai.Notes);
}

}  // namespace

// Empty parts are not skipped: "a", "" and "b" give "a, , b", so callers add only parts that have
// text. An empty list gives an empty string.
std::string joinParts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

void rowIf(std::vector<Row>& rows, const std::string& label, const std::string& value) {
  if (!value.empty()) rows.push_back({label, value});
}

std::string coresText(const PlatformInfo& p, const SectionStyle& s) {
  std::vector<std::string> parts{s.Integer(p.LogicalCores) + " logical"};
  // The split into P and E cores takes precedence; the physical count is used only when both are
  // 0. With neither known, the logical count stands alone.
  if (p.PerfCores > 0 || p.EffCores > 0)
    parts.push_back(s.Integer(p.PerfCores) + "P + " + s.Integer(p.EffCores) + "E");
  else if (p.PhysicalCores > 0)
    parts.push_back(s.Integer(p.PhysicalCores) + " physical");
  return joinParts(parts, s.List);
}

std::string interfaceText(const IOInterface& i, const SectionStyle& s) {
  std::vector<std::string> parts;
  if (i.Count > 0) parts.push_back(s.Integer(i.Count) + (i.Count == 1 ? " port" : " ports"));
  // Speeds below 1 Gb/s are shown in Mb/s, since rounding to no decimals would lose them: 0.48
  // becomes "480 Mb/s".
  if (i.GbpsMax > 0)
    parts.push_back(i.GbpsMax < 1 ? s.Number(i.GbpsMax * 1000, 0) + " Mb/s" : s.Number(i.GbpsMax, 0) + " Gb/s");
  if (!i.Detail.empty()) parts.push_back(i.Detail);
  return joinParts(parts, s.List);
}

std::string spreadNote(const FigureSpread& f, const SectionStyle& s) {
  // The record does not store how many values were kept, so they are counted again. Values 10, 0,
  // 12, 11 with repetition 4 left out give 2 runs.
  int64_t kept = 0;
  for (size_t i = 0; i < f.Values.size(); ++i)
    if (f.Values[i] > 0 &&
        std::find(f.LeftOut.begin(), f.LeftOut.end(), static_cast<int64_t>(i + 1)) == f.LeftOut.end())
      ++kept;
  std::string out = "\u00b1 ";
  out.append(s.Number(f.SpreadPercent, 1)).append("% (").append(s.Integer(kept));
  out.append(kept == 1 ? " run)" : " runs)");
  return out;
}

// The order of the calls is the order of the sections on the page and in the text. The rows hold
// copies of their strings, so the result can outlive the report.
std::vector<Section> reportSections(const Report& r, const SectionStyle& style) {
  std::vector<Section> out;
  systemSection(out, r.Platform, style);
  // Figures of a repeated run carry their spread.
  const RepeatedRun* repeat = r.Repeat ? &*r.Repeat : nullptr;
  diskSection(out, r.Disk, style, repeat);
  cpuSection(out, r.CPU, style, repeat);
  memorySection(out, r.Memory, style, repeat);
  ioSection(out, r.IO, style);
  gpuSection(out, r.GPU, style, repeat);
  aiSection(out, r.AI, style, repeat);
  return out;
}
