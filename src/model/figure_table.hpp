// SPDX-License-Identifier: Apache-2.0
// The headline figures of a report: one table that names each figure once,
// with how it is shown and which way is better. The client's metrics and
// baseline comparison read it, and the server's stored columns and their
// indexes, list replies, CSV, ranks, pages and tests; a new figure is one
// entry here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

#include "records.hpp"

namespace figures {

// The best rate of one precision among the AI entries; 0 when absent.
inline double bestAI(const Report& r, std::string_view precision) {
  double best = 0;
  if (r.AI) {
    for (const auto& g : r.AI->Gemm)
      if (g.Precision == precision) best = std::max(best, g.TFLOPS);
  }
  return best;
}

inline double gpu(const Report& r, double GPUResult::*m) { return r.GPU ? (*r.GPU).*m : 0; }

}  // namespace figures

struct Figure {
  // Column name, list-reply key, CSV header and the browse page's sort key.
  std::string_view Name;
  std::string_view Label;
  std::string_view Unit;
  std::string_view Section;  // the report section whose table shows it
  int Decimals = 1;
  bool LowerIsBetter = false;
  // The value in the report; 0 means "not measured" and is stored as NULL.
  double (*Get)(const Report&) = nullptr;
  // Its name in a repeated run's "repeat" figures (FigureSpread::Figure).
  std::string_view Path;
  // The schema version that added its column. Released schema steps never
  // change, so a figure added later names the next version and gets a step
  // of its own (its value and spread columns).
  int Since = 1;
};

inline constexpr Figure kFigures[] = {
    {"single_core_fp_gflops", "Single-core FP", "GFLOPS", "CPU", 1, false,
     [](const Report& r) { return r.CPU.SingleCoreFPGFLOPS; }, "cpu.single_core_fp_gflops"},
    {"all_core_fp_gflops", "Multi-core FP", "GFLOPS", "CPU", 1, false,
     [](const Report& r) { return r.CPU.AllCoreFPGFLOPS; }, "cpu.all_core_fp_gflops"},
    {"all_core_int_gops", "Multi-core INT", "Gops/s", "CPU", 1, false,
     [](const Report& r) { return r.CPU.AllCoreIntGops; }, "cpu.all_core_int_gops"},
    {"copy_mib_s", "STREAM copy", "MiB/s", "Memory", 0, false,
     [](const Report& r) { return r.Memory.CopyMiBPerSecond; }, "memory.copy_mib_s"},
    {"triad_mib_s", "STREAM triad", "MiB/s", "Memory", 0, false,
     [](const Report& r) { return r.Memory.TriadMiBPerSecond; }, "memory.triad_mib_s"},
    {"pointer_chase_ns", "Pointer chase", "ns", "Memory", 1, true,
     [](const Report& r) { return r.Memory.PointerChaseNS; }, "memory.pointer_chase_ns"},
    {"sequential_write_mib_s", "Sequential write", "MiB/s", "Disk", 1, false,
     [](const Report& r) { return r.Disk.SequentialWriteMiBPerSecond; }, "disk.sequential_write_mib_s"},
    {"sequential_read_mib_s", "Sequential read", "MiB/s", "Disk", 1, false,
     [](const Report& r) { return r.Disk.SequentialReadMiBPerSecond; }, "disk.sequential_read_mib_s"},
    {"random_read_us", "Random read QD1", "\xC2\xB5s", "Disk", 1, true,
     [](const Report& r) { return r.Disk.RandomReadUs; }, "disk.random_read_us"},
    {"sync_write_us", "Sync write", "\xC2\xB5s", "Disk", 1, true, [](const Report& r) { return r.Disk.SyncWriteUs; },
     "disk.sync_write_us"},
    {"gpu_device_copy_gb_s", "GPU device copy", "GB/s", "GPU", 2, false,
     [](const Report& r) { return figures::gpu(r, &GPUResult::DeviceCopyGBps); }, "gpu.device_copy_gb_s"},
    {"gpu_upload_gb_s", "Host \u2192 GPU", "GB/s", "GPU", 2, false,
     [](const Report& r) { return figures::gpu(r, &GPUResult::UploadGBps); }, "gpu.upload_gb_s"},
    {"gpu_download_gb_s", "GPU \u2192 Host", "GB/s", "GPU", 2, false,
     [](const Report& r) { return figures::gpu(r, &GPUResult::DownloadGBps); }, "gpu.download_gb_s"},
    {"ai_fp32_tflops", "GEMM fp32", "TFLOPS", "AI", 1, false,
     [](const Report& r) { return figures::bestAI(r, "fp32"); }, "ai.gemm.fp32"},
    {"ai_tf32_tflops", "GEMM tf32", "TFLOPS", "AI", 1, false,
     [](const Report& r) { return figures::bestAI(r, "tf32"); }, "ai.gemm.tf32"},
    {"ai_fp16_tflops", "GEMM fp16", "TFLOPS", "AI", 1, false,
     [](const Report& r) { return figures::bestAI(r, "fp16"); }, "ai.gemm.fp16"},
    {"ai_bf16_tflops", "GEMM bf16", "TFLOPS", "AI", 1, false,
     [](const Report& r) { return figures::bestAI(r, "bf16"); }, "ai.gemm.bf16"},
    {"ai_int8_tops", "GEMM int8", "TOPS", "AI", 1, false, [](const Report& r) { return figures::bestAI(r, "int8"); },
     "ai.gemm.int8"},
};
inline constexpr size_t kFigureCount = std::size(kFigures);

// The figure whose name is name; none for an unknown name.
constexpr std::optional<size_t> figureIndex(std::string_view name) {
  for (size_t i = 0; i < kFigureCount; ++i)
    if (kFigures[i].Name == name) return i;
  return std::nullopt;
}

// The index of a name that must be in the table: a misspelt name fails the
// build where it is a constant expression.
consteval size_t figureAt(std::string_view name) {
  const auto i = figureIndex(name);
  if (!i) throw "no such figure";
  return *i;
}
