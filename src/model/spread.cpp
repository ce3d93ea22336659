// SPDX-License-Identifier: Apache-2.0
#include "spread.hpp"

#include <algorithm>
#include <cmath>

// Takes its own copy because nth_element reorders the values.
double medianOf(std::vector<double> values) {
  const size_t n = values.size();
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(values.begin(), mid, values.end());
  if (n % 2 == 1) return *mid;
  const double upper = *mid;
  // After nth_element nothing before mid is greater than *mid, so the lower middle value is the
  // largest of that part. For 4, 1, 3, 2 the upper is 3, the lower 2 and the median 2.5.
  const double lower = *std::max_element(values.begin(), mid);
  // Halving the difference avoids adding two large values, whose sum could overflow.
  return lower + (upper - lower) / 2;
}

// For 10, 11, 14 the median is 11, the deviations are 1, 0, 3 with median 1, and the result is
// about 9.1.
double spreadPercentOf(const std::vector<double>& values) {
  const double m = medianOf(values);
  if (m == 0) return 0;
  std::vector<double> deviations;
  deviations.reserve(values.size());
  for (double v : values) deviations.push_back(std::fabs(v - m));
  return 100 * medianOf(std::move(deviations)) / std::fabs(m);
}

// Leaves out untouched when it returns false, and never sets out.Figure: naming the figure is up
// to the caller.
bool summarizeFigure(const std::vector<double>& values, const std::vector<int64_t>& leftOut, FigureSpread& out) {
  std::vector<double> kept;
  for (size_t i = 0; i < values.size(); ++i) {
    const auto rep = static_cast<int64_t>(i + 1);
    if (values[i] != 0 && std::find(leftOut.begin(), leftOut.end(), rep) == leftOut.end()) kept.push_back(values[i]);
  }
  if (kept.empty()) return false;
  // All values are stored, zeros included, so that positions still match the repetition numbers in
  // LeftOut.
  out.Values = values;
  out.LeftOut = leftOut;
  out.Min = *std::min_element(kept.begin(), kept.end());
  out.Max = *std::max_element(kept.begin(), kept.end());
  out.Median = medianOf(kept);
  out.SpreadPercent = spreadPercentOf(kept);
  return true;
}

// The slots point into r, so writing through Value changes the report. They become invalid when r
// goes away, its GPU or AI section is reset, or the Gemm list is resized.
std::vector<FigureSlot> figureSlots(Report& r) {
  std::vector<FigureSlot> s = {
      {"cpu.single_core_fp_gflops", &r.CPU.SingleCoreFPGFLOPS},
      {"cpu.all_core_fp_gflops", &r.CPU.AllCoreFPGFLOPS},
      {"cpu.all_core_int_gops", &r.CPU.AllCoreIntGops},
      {"memory.copy_mib_s", &r.Memory.CopyMiBPerSecond},
      {"memory.triad_mib_s", &r.Memory.TriadMiBPerSecond},
      {"memory.pointer_chase_ns", &r.Memory.PointerChaseNS},
      {"disk.sequential_write_mib_s", &r.Disk.SequentialWriteMiBPerSecond},
      {"disk.sequential_read_mib_s", &r.Disk.SequentialReadMiBPerSecond},
      {"disk.random_read_us", &r.Disk.RandomReadUs},
      {"disk.sync_write_us", &r.Disk.SyncWriteUs},
  };
  if (r.GPU) {
    s.push_back({"gpu.approx_gflops", &r.GPU->ApproxGFLOPS});
    s.push_back({"gpu.device_copy_gb_s", &r.GPU->DeviceCopyGBps});
    s.push_back({"gpu.upload_gb_s", &r.GPU->UploadGBps});
    s.push_back({"gpu.download_gb_s", &r.GPU->DownloadGBps});
  }
  if (r.AI) {
    // Iterates by reference, as the address of a loop copy would dangle.
    for (auto& g : r.AI->Gemm) s.push_back({"ai.gemm." + g.Precision, &g.TFLOPS});
    s.push_back({"ai.d2d_gb_s", &r.AI->DeviceCopyGBps});
    s.push_back({"ai.h2d_gb_s", &r.AI->UploadGBps});
    s.push_back({"ai.d2h_gb_s", &r.AI->DownloadGBps});
  }
  return s;
}
