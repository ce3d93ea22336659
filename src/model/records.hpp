// SPDX-License-Identifier: Apache-2.0
// Result records of one run. Plain data only: the JSON form lives in json.*,
// the text form in report.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct PlatformInfo {
  std::string Hostname;
  std::string OS;
  std::string Arch;
  std::string Distribution;
  std::string Model;
  std::string Chip;
  int64_t LogicalCores = 0;
  int64_t PerfCores = 0;
  int64_t EffCores = 0;
  int64_t PhysicalCores = 0;
  uint64_t MemoryBytes = 0;
  std::string Kernel;
  std::vector<std::string> GPUs;
  std::string WorkingDirectory;
};

struct CPUResult {
  double SingleCoreFPGFLOPS = 0;
  double AllCoreFPGFLOPS = 0;
  double AllCoreIntGops = 0;
  int64_t Workers = 0;
  std::string Kernel;
  std::string IntegerKernel;
  double DurationSeconds = 0;
  std::string Notes;
};

struct MemoryResult {
  double CopyMiBPerSecond = 0;
  double TriadMiBPerSecond = 0;
  double PointerChaseNS = 0;
  int64_t BufferBytes = 0;
  int64_t Workers = 0;
  std::string Method;
  double DurationSeconds = 0;
  std::string Notes;
};

struct DiskResult {
  std::string Path;
  int64_t FileSizeBytes = 0;
  double SequentialWriteMiBPerSecond = 0;
  double SequentialReadMiBPerSecond = 0;
  double RandomReadUs = 0;
  double SyncWriteUs = 0;
  std::string CacheBypass;
  bool DirectIO = false;
  double DurationSeconds = 0;
};

struct IOInterface {
  std::string Name;
  int64_t Count = 0;
  double GbpsMax = 0;
  std::string Detail;
};

struct IOResult {
  std::string Source;
  std::string Model;
  std::string StorageBus;
  std::string PCIeMax;
  std::vector<IOInterface> Interfaces;
  std::vector<std::string> Notes;
};

struct GPUResult {
  bool Available = false;
  std::string Backend;
  std::string Device;
  std::string DeviceType;
  std::string APIVersion;
  double ApproxGFLOPS = 0;
  double DeviceCopyGBps = 0;
  double UploadGBps = 0;
  double DownloadGBps = 0;
  double DurationSeconds = 0;
  std::string Notes;
};

struct AIGemmResult {
  std::string Precision;
  double TFLOPS = 0;
  int64_t Iterations = 0;
};

struct AIResult {
  bool Available = false;
  std::string Backend;
  std::string Device;
  std::string ComputeCapability;
  std::string CUDAVersion;
  uint64_t MemoryTotalBytes = 0;
  int64_t GemmN = 0;
  std::vector<AIGemmResult> Gemm;
  double DeviceCopyGBps = 0;
  double UploadGBps = 0;
  double DownloadGBps = 0;
  double DurationSeconds = 0;
  std::string Notes;
};

// How busy the machine was while one stage measured. A figure is absent when
// its counters could not be read or went backwards.
struct StageConditions {
  double ElapsedSeconds = 0;
  // Share of the processors' time used by other processes, and stolen by the
  // hypervisor, in percent.
  std::optional<double> OtherLoadPercent;
  std::optional<double> StealPercent;
  // Disk stage only: bytes moved on the work directory's device by others,
  // and by this run.
  std::optional<uint64_t> OtherIOBytes;
  std::optional<uint64_t> OwnIOBytes;
};

struct RunConditions {
  std::optional<double> LoadAverage;  // 1-minute load average at the start
  std::vector<std::string> Governors;
  std::string TransparentHugePages;
  std::optional<StageConditions> Disk;
  std::optional<StageConditions> Compute;
  std::optional<StageConditions> GPU;
  std::optional<StageConditions> AI;
};

// One headline figure of a run that measured each stage several times
// (-repeat N): every repetition's value and what the report's headline was
// taken from. Min, Median, Max and SpreadPercent are over the kept values:
// the nonzero ones of the repetitions not left out.
struct FigureSpread {
  // The figure's place in the report: "cpu.single_core_fp_gflops",
  // "ai.gemm.fp16" for a GEMM precision.
  std::string Figure;
  // One per repetition, in order; 0 where that repetition measured nothing.
  std::vector<double> Values;
  // Repetitions (counted from 1) left out as disturbed.
  std::vector<int64_t> LeftOut;
  double Min = 0;
  double Median = 0;
  double Max = 0;
  // 100 x the median absolute deviation of the kept values over their median.
  double SpreadPercent = 0;
};

// The conditions of one repetition of one stage.
struct StageRepetition {
  std::string Stage;  // "disk", "compute", "gpu", "ai"
  int64_t Repetition = 0;
  bool Disturbed = false;
  StageConditions Conditions;
};

struct RepeatedRun {
  int64_t Repetitions = 0;
  std::vector<FigureSpread> Figures;
  std::vector<StageRepetition> Stages;
};

struct Report {
  std::string Name;
  std::string Version;
  // Wall-clock start of the run; nanosecond resolution.
  std::chrono::sys_time<std::chrono::nanoseconds> GeneratedAt{};
  double DurationSeconds = 0;
  PlatformInfo Platform;
  CPUResult CPU;
  MemoryResult Memory;
  DiskResult Disk;
  IOResult IO;
  std::optional<GPUResult> GPU;
  std::optional<AIResult> AI;
  std::vector<std::string> Warnings;
  std::optional<RunConditions> Conditions;
  // Only with -repeat N above 1.
  std::optional<RepeatedRun> Repeat;
};

// What the compute stage measures: the report's cpu and memory sections,
// which the native helper prints under the report's keys.
struct ComputeResult {
  CPUResult CPU;
  MemoryResult Memory;
};
