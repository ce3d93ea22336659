// SPDX-License-Identifier: Apache-2.0
// Varied reports for the page tests and the page benchmark: hosts, chips,
// distributions, GPU and AI present, skipped or unavailable, some warnings,
// some figures not measured. Deterministic for a seed.
#pragma once

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "records.hpp"

namespace seed {

using namespace std::chrono;

// Builds reports in memory from small fixed tables and a seeded random engine, without touching a
// server or database. base() fills the parts common to all reports with constants; reports() calls
// it once per report, then overwrites the figures with a chip's nominal values scaled by random
// factors, and may add GPU, AI and warnings. hostile() starts from the same base but plants markup
// in three text fields. One engine runs through the whole loop, so adding, dropping or reordering
// a draw changes what later reports contain.
struct Chip {
  const char* Name;
  double SingleFP, Triad, ChaseNs;
};
// Nominal values that reports() scales by its random factor. Tests also take entries by index, and
// the seeded picks depend on order and length.
inline constexpr Chip kChips[] = {
    {"AMD Ryzen 9 7950X", 60, 60000, 75},  {"Intel(R) Core(TM) i7-12700K", 55, 45000, 85},
    {"AMD EPYC 7763", 35, 150000, 110},    {"Intel(R) Xeon(R) Gold 6338", 30, 120000, 120},
    {"Apple-less laptop chip", 25, 30000, 95}, {"AMD Ryzen 5 5600U", 28, 25000, 90},
};
inline constexpr const char* kDistributions[] = {"Debian GNU/Linux 12 (bookworm)", "Ubuntu 24.04.1 LTS",
                                                 "Fedora Linux 41 (Workstation Edition)"};

// A report with every section filled, at time t.
inline Report base(const std::string& host, const std::string& chip, sys_time<nanoseconds> t) {
  // GPU, AI and Warnings are not set here; callers add them where wanted.
  Report r;
  r.Name = "torvane";
  r.Version = "2026.09.07-2";
  r.GeneratedAt = t;
  r.DurationSeconds = 61.5;
  r.Platform.Hostname = host;
  r.Platform.OS = "linux";
  r.Platform.Arch = "amd64";
  r.Platform.Chip = chip;
  r.Platform.Distribution = kDistributions[0];
  r.Platform.Model = "Example Board";
  r.Platform.LogicalCores = 16;
  r.Platform.PhysicalCores = 8;
  // The ull suffix matters: 32 << 30 is 34359738368, too large for a 32-bit int.
  r.Platform.MemoryBytes = 32ull << 30;
  r.Platform.Kernel = "6.1.0-18-amd64";
  r.Platform.WorkingDirectory = "/data";
  r.CPU = {40, 300, 200, 16, "avx2-fma", "avx2-int", 10.0, ""};
  r.Memory = {50000, 48000, 90, 268435456, 16, "native", 20, ""};
  r.Disk = {"/data", 268435456, 1500, 2500, 80.5, 900.25, "O_DIRECT", true, 12};
  r.IO.Source = "sysfs";
  r.IO.StorageBus = "NVMe";
  r.IO.Interfaces = {{"Ethernet", 1, 2.5, "enp5s0"}};
  return r;
}

inline std::vector<Report> reports(size_t n, uint64_t seedValue) {
  std::mt19937_64 rng(seedValue);
  std::uniform_real_distribution<double> spread(0.8, 1.2);
  // Gives 0 to k-1 and uses one engine draw; k must not be zero.
  auto pick = [&](size_t k) { return static_cast<size_t>(rng() % k); };
  const auto start = sys_days{2026y / 9 / 1} + 0h;
  std::vector<Report> out;
  for (size_t i = 0; i < n; ++i) {
    const Chip& chip = kChips[pick(std::size(kChips))];
    const std::string host = "node-" + std::to_string(pick(25));
    // Times strictly increase with i, because the random part stays under 50 minutes and the step
    // is 3 hours: report 1 falls between 03:00:00 and 03:49:59 on the first day.
    Report r = base(host, chip.Name, start + hours(static_cast<int64_t>(i) * 3) + seconds(pick(3000)));
    r.Platform.Distribution = kDistributions[pick(std::size(kDistributions))];
    // Each figure draws its own factor from 0.8 up to 1.2, so a nominal 60 lands between 48 and
    // 72.
    r.CPU.SingleCoreFPGFLOPS = chip.SingleFP * spread(rng);
    r.CPU.AllCoreFPGFLOPS = chip.SingleFP * 8 * spread(rng);
    r.CPU.AllCoreIntGops = chip.SingleFP * 5 * spread(rng);
    r.Memory.CopyMiBPerSecond = chip.Triad * 1.05 * spread(rng);
    // A zero pick skips the spread draw as well, shifting the draws after it.
    r.Memory.TriadMiBPerSecond = pick(10) == 0 ? 0 : chip.Triad * spread(rng);  // sometimes not measured
    r.Memory.PointerChaseNS = chip.ChaseNs * spread(rng);
    r.Disk.SequentialWriteMiBPerSecond = 1500 * spread(rng);
    r.Disk.SequentialReadMiBPerSecond = 2500 * spread(rng);
    r.Disk.RandomReadUs = 80 * spread(rng);
    r.Disk.SyncWriteUs = pick(8) == 0 ? 0 : 900 * spread(rng);
    switch (pick(3)) {
      case 0: break;  // skipped
      case 1: r.GPU = GPUResult{false, "vulkan", "", "", "", 0, 0, 0, 0, 0.5, "no Vulkan loader"}; break;
      default: {
        const std::string dev = pick(2) ? "NVIDIA GeForce RTX 4070" : "AMD Radeon RX 7800 XT";
        r.Platform.GPUs = {dev};
        // Braced initialisers evaluate left to right, which keeps the order of these three draws
        // fixed.
        r.GPU = GPUResult{true, "vulkan", dev, "discrete", "1.3.280", 20000, 400 * spread(rng),
                          25 * spread(rng), 24 * spread(rng), 3, ""};
      }
    }
    // Two of the four cases leave AI absent, so about half the reports have none.
    switch (pick(4)) {
      case 0:
      case 1: break;
      case 2: r.AI = AIResult{}; r.AI->Notes = "no accelerator"; break;
      default: {
        AIResult a;
        a.Available = true;
        a.Backend = "cuda";
        a.Device = "NVIDIA GeForce RTX 4070";
        a.ComputeCapability = "8.9";
        a.CUDAVersion = "12.4";
        a.GemmN = 8192;
        a.Gemm = {{"fp32", 25 * spread(rng), 10}, {"fp16", 110 * spread(rng), 20}, {"int8", 220 * spread(rng), 20}};
        r.AI = a;
      }
    }
    if (pick(5) == 0) r.Warnings.push_back("disk benchmark: direct I/O refused; page cache dropped instead");
    out.push_back(std::move(r));
  }
  return out;
}

// Text that must stay text on every page.
inline const std::string kHostileHost = "<script>alert(1)</script>";
// The leading quote would end an attribute value if a page wrote it unescaped.
inline const std::string kHostileDevice = "\" onmouseover=\"alert(1)";
inline const std::string kHostileWarning = "</svg><img src=x onerror=alert(1)>";

// The chip name stays ordinary; only the hostname, GPU device and warning carry markup.
inline Report hostile(sys_time<nanoseconds> t) {
  Report r = base(kHostileHost, kChips[0].Name, t);
  r.Platform.GPUs = {kHostileDevice};
  r.GPU = GPUResult{true, "vulkan", kHostileDevice, "discrete", "1.3.280", 1000, 300, 20, 20, 2, ""};
  r.Warnings = {kHostileWarning};
  return r;
}

}  // namespace seed
