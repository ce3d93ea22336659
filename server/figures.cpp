/*
 * Flattens a decoded report into the row kept beside its JSON. The table pairs a column name with
 * a captureless lambda that reads one number from the report. summarize() copies the platform
 * facts, then runs the table in order, so index i of a row's figures belongs to entry i of the
 * table. The GPU and AI parts may be absent; their figures then read as 0 and stay empty in the
 * row.
 */
#include "figures.hpp"

#include <algorithm>
#include <limits>

namespace {

// The best rate of one precision among the AI entries; 0 when absent.
double bestAI(const Report& r, std::string_view precision) {
  // Several entries may share a precision: fp16 results of 10 and 14 give 14.
  double best = 0;
  if (r.AI) {
    for (const auto& g : r.AI->Gemm)
      if (g.Precision == precision) best = std::max(best, g.TFLOPS);
  }
  return best;
}

// The member pointer picks the field, so one null test serves all the GPU figures.
double gpu(const Report& r, double GPUResult::*m) { return r.GPU ? (*r.GPU).*m : 0; }

}  // namespace

const std::array<Figure, kFigureCount> kFigures = {{
    {"single_core_fp_gflops", [](const Report& r) { return r.CPU.SingleCoreFPGFLOPS; }},
    {"all_core_fp_gflops", [](const Report& r) { return r.CPU.AllCoreFPGFLOPS; }},
    {"all_core_int_gops", [](const Report& r) { return r.CPU.AllCoreIntGops; }},
    {"copy_mib_s", [](const Report& r) { return r.Memory.CopyMBPerSecond; }},
    {"triad_mib_s", [](const Report& r) { return r.Memory.TriadMBPerSecond; }},
    {"pointer_chase_ns", [](const Report& r) { return r.Memory.LatencyNS; }},
    {"sequential_write_mib_s", [](const Report& r) { return r.Disk.SequentialWriteMB; }},
    {"sequential_read_mib_s", [](const Report& r) { return r.Disk.SequentialReadMB; }},
    {"random_read_us", [](const Report& r) { return r.Disk.RandomReadUs; }},
    {"sync_write_us", [](const Report& r) { return r.Disk.SyncWriteUs; }},
    {"gpu_device_copy_gb_s", [](const Report& r) { return gpu(r, &GPUResult::DeviceCopyGBps); }},
    {"gpu_upload_gb_s", [](const Report& r) { return gpu(r, &GPUResult::UploadGBps); }},
    {"gpu_download_gb_s", [](const Report& r) { return gpu(r, &GPUResult::DownloadGBps); }},
    {"ai_fp32_tflops", [](const Report& r) { return bestAI(r, "fp32"); }},
    {"ai_tf32_tflops", [](const Report& r) { return bestAI(r, "tf32"); }},
    {"ai_fp16_tflops", [](const Report& r) { return bestAI(r, "fp16"); }},
    {"ai_bf16_tflops", [](const Report& r) { return bestAI(r, "bf16"); }},
    {"ai_int8_tops", [](const Report& r) { return bestAI(r, "int8"); }},
}};

ReportRow summarize(const Report& r) {
  ReportRow row;
  row.Host = r.Platform.Hostname;
  row.Chip = r.Platform.Chip;
  row.Model = r.Platform.Model;
  row.Distribution = r.Platform.Distribution;
  row.Kernel = r.Platform.Kernel;
  row.LogicalCores = r.Platform.LogicalCores;
  row.PhysicalCores = r.Platform.PhysicalCores;
  // Capped while still unsigned: a count of 2^63 would turn negative in the cast, and becomes 2^63
  // - 1 instead.
  constexpr auto maxI = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  row.MemoryBytes = static_cast<int64_t>(std::min(r.Platform.MemoryBytes, maxI));
  row.Version = r.Version;
  row.GeneratedNs = r.GeneratedAt.time_since_epoch().count();
  row.HasWarnings = !r.Warnings.empty();
  for (size_t i = 0; i < kFigureCount; ++i) {
    const double v = kFigures[i].get(r);
    // A true 0 cannot be told from a missing value here; both leave the optional empty.
    if (v != 0) row.Figures[i] = v;
  }
  return row;
}
