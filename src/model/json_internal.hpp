// SPDX-License-Identifier: Apache-2.0
// Shared by the JSON writer and readers only.
//
// The JSON shape of every record, described once: key, member and whether
// the member is left out when empty, in the order the members are written.
// The writer (json_write.cpp) and the readers (json_read.cpp) both walk these
// tables, so a key can only be spelled in one place.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "json.hpp"
#include "records.hpp"

namespace jsonimpl {

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  bool omitEmpty;
};

// kAlways: always written, and required by checkReportComplete, which the
// results server runs on every submission. So a key added to a report table
// once reports exist is
// kOmitEmpty: the reports written before it lack it and must stay complete.
// Each added key also adds a report of the new shape to
// tests/fixtures/reports, whose test fails until the newest one there holds
// every key of these tables, and reads every older one back through the
// strict reader and the server's validator.
inline constexpr bool kAlways = false;
inline constexpr bool kOmitEmpty = true;

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, bool omitEmpty) {
  return {key, member, omitEmpty};
}

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Fields<R>::all is a tuple of Field<R, ...>; a record without a
// specialisation has no JSON form.
template <class R>
struct Fields;

template <class R>
concept JsonRecord = requires {
  Fields<R>::all;
};

// Calls fn(field) for each field of R in order.
template <class R, class Fn>
constexpr void forEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, Fields<R>::all);
}

template <>
struct Fields<Report> {
  static constexpr auto all = std::tuple{
      field("name", &Report::Name, kAlways),
      field("version", &Report::Version, kAlways),
      field("generated_at", &Report::GeneratedAt, kAlways),
      field("duration_seconds", &Report::DurationSeconds, kAlways),
      field("platform", &Report::Platform, kAlways),
      field("cpu", &Report::CPU, kAlways),
      field("memory", &Report::Memory, kAlways),
      field("disk", &Report::Disk, kAlways),
      field("io", &Report::IO, kAlways),
      field("gpu", &Report::GPU, kOmitEmpty),
      field("ai", &Report::AI, kOmitEmpty),
      field("warnings", &Report::Warnings, kOmitEmpty),
      field("conditions", &Report::Conditions, kOmitEmpty),
      field("repeat", &Report::Repeat, kOmitEmpty),
  };
};

// The keys inside "repeat" came with it: no stored report has the record
// without them, so the ones every repeated run has are required.
template <>
struct Fields<FigureSpread> {
  static constexpr auto all = std::tuple{
      field("figure", &FigureSpread::Figure, kAlways),
      field("values", &FigureSpread::Values, kAlways),
      field("left_out", &FigureSpread::LeftOut, kOmitEmpty),
      field("min", &FigureSpread::Min, kAlways),
      field("median", &FigureSpread::Median, kAlways),
      field("max", &FigureSpread::Max, kAlways),
      field("spread_percent", &FigureSpread::SpreadPercent, kAlways),
  };
};

template <>
struct Fields<StageRepetition> {
  static constexpr auto all = std::tuple{
      field("stage", &StageRepetition::Stage, kAlways),
      field("repetition", &StageRepetition::Repetition, kAlways),
      field("disturbed", &StageRepetition::Disturbed, kAlways),
      field("conditions", &StageRepetition::Conditions, kAlways),
  };
};

template <>
struct Fields<RepeatedRun> {
  static constexpr auto all = std::tuple{
      field("repetitions", &RepeatedRun::Repetitions, kAlways),
      field("figures", &RepeatedRun::Figures, kAlways),
      field("stages", &RepeatedRun::Stages, kOmitEmpty),
  };
};

template <>
struct Fields<StageConditions> {
  static constexpr auto all = std::tuple{
      field("elapsed_seconds", &StageConditions::ElapsedSeconds, kAlways),
      field("other_load_percent", &StageConditions::OtherLoadPercent, kOmitEmpty),
      field("steal_percent", &StageConditions::StealPercent, kOmitEmpty),
      field("other_io_bytes", &StageConditions::OtherIOBytes, kOmitEmpty),
      field("own_io_bytes", &StageConditions::OwnIOBytes, kOmitEmpty),
  };
};

template <>
struct Fields<RunConditions> {
  static constexpr auto all = std::tuple{
      field("load_average", &RunConditions::LoadAverage, kOmitEmpty),
      field("governors", &RunConditions::Governors, kOmitEmpty),
      field("transparent_hugepages", &RunConditions::TransparentHugePages, kOmitEmpty),
      field("disk", &RunConditions::Disk, kOmitEmpty),
      field("compute", &RunConditions::Compute, kOmitEmpty),
      field("gpu", &RunConditions::GPU, kOmitEmpty),
      field("ai", &RunConditions::AI, kOmitEmpty),
  };
};

template <>
struct Fields<PlatformInfo> {
  static constexpr auto all = std::tuple{
      field("hostname", &PlatformInfo::Hostname, kAlways),
      field("os", &PlatformInfo::OS, kAlways),
      field("arch", &PlatformInfo::Arch, kAlways),
      field("distribution", &PlatformInfo::Distribution, kOmitEmpty),
      field("model", &PlatformInfo::Model, kOmitEmpty),
      field("chip", &PlatformInfo::Chip, kOmitEmpty),
      field("logical_cores", &PlatformInfo::LogicalCores, kAlways),
      field("perf_cores", &PlatformInfo::PerfCores, kOmitEmpty),
      field("eff_cores", &PlatformInfo::EffCores, kOmitEmpty),
      field("physical_cores", &PlatformInfo::PhysicalCores, kOmitEmpty),
      field("memory_bytes", &PlatformInfo::MemoryBytes, kAlways),
      field("kernel", &PlatformInfo::Kernel, kOmitEmpty),
      field("gpus", &PlatformInfo::GPUs, kOmitEmpty),
      field("working_directory", &PlatformInfo::WorkingDirectory, kAlways),
  };
};

template <>
struct Fields<CPUResult> {
  static constexpr auto all = std::tuple{
      field("single_core_fp_gflops", &CPUResult::SingleCoreFPGFLOPS, kAlways),
      field("all_core_fp_gflops", &CPUResult::AllCoreFPGFLOPS, kAlways),
      field("all_core_int_gops", &CPUResult::AllCoreIntGops, kAlways),
      field("workers", &CPUResult::Workers, kAlways),
      field("kernel", &CPUResult::Kernel, kOmitEmpty),
      field("integer_kernel", &CPUResult::IntegerKernel, kOmitEmpty),
      field("duration_seconds", &CPUResult::DurationSeconds, kAlways),
      field("notes", &CPUResult::Notes, kOmitEmpty),
  };
};

template <>
struct Fields<MemoryResult> {
  static constexpr auto all = std::tuple{
      field("copy_mib_s", &MemoryResult::CopyMiBPerSecond, kAlways),
      field("triad_mib_s", &MemoryResult::TriadMiBPerSecond, kAlways),
      field("pointer_chase_ns", &MemoryResult::PointerChaseNS, kAlways),
      field("buffer_bytes", &MemoryResult::BufferBytes, kAlways),
      field("workers", &MemoryResult::Workers, kAlways),
      field("method", &MemoryResult::Method, kOmitEmpty),
      field("duration_seconds", &MemoryResult::DurationSeconds, kAlways),
      field("notes", &MemoryResult::Notes, kOmitEmpty),
  };
};

template <>
struct Fields<DiskResult> {
  static constexpr auto all = std::tuple{
      field("path", &DiskResult::Path, kAlways),
      field("file_size_bytes", &DiskResult::FileSizeBytes, kAlways),
      field("sequential_write_mib_s", &DiskResult::SequentialWriteMiBPerSecond, kAlways),
      field("sequential_read_mib_s", &DiskResult::SequentialReadMiBPerSecond, kAlways),
      field("random_read_us", &DiskResult::RandomReadUs, kAlways),
      field("sync_write_us", &DiskResult::SyncWriteUs, kAlways),
      field("cache_bypass", &DiskResult::CacheBypass, kOmitEmpty),
      field("direct_io", &DiskResult::DirectIO, kAlways),
      field("duration_seconds", &DiskResult::DurationSeconds, kAlways),
  };
};

template <>
struct Fields<IOInterface> {
  static constexpr auto all = std::tuple{
      field("name", &IOInterface::Name, kAlways),
      field("count", &IOInterface::Count, kOmitEmpty),
      field("gbps_max", &IOInterface::GbpsMax, kOmitEmpty),
      field("detail", &IOInterface::Detail, kOmitEmpty),
  };
};

template <>
struct Fields<IOResult> {
  static constexpr auto all = std::tuple{
      field("source", &IOResult::Source, kOmitEmpty),          field("model", &IOResult::Model, kOmitEmpty),
      field("storage_bus", &IOResult::StorageBus, kOmitEmpty), field("pcie_max", &IOResult::PCIeMax, kOmitEmpty),
      field("interfaces", &IOResult::Interfaces, kOmitEmpty),  field("notes", &IOResult::Notes, kOmitEmpty),
  };
};

template <>
struct Fields<GPUResult> {
  static constexpr auto all = std::tuple{
      field("available", &GPUResult::Available, kAlways),
      field("backend", &GPUResult::Backend, kOmitEmpty),
      field("device", &GPUResult::Device, kOmitEmpty),
      field("device_type", &GPUResult::DeviceType, kOmitEmpty),
      field("api_version", &GPUResult::APIVersion, kOmitEmpty),
      field("approx_gflops", &GPUResult::ApproxGFLOPS, kOmitEmpty),
      field("device_copy_gb_s", &GPUResult::DeviceCopyGBps, kOmitEmpty),
      field("upload_gb_s", &GPUResult::UploadGBps, kOmitEmpty),
      field("download_gb_s", &GPUResult::DownloadGBps, kOmitEmpty),
      field("duration_seconds", &GPUResult::DurationSeconds, kOmitEmpty),
      field("notes", &GPUResult::Notes, kOmitEmpty),
  };
};

template <>
struct Fields<AIGemmResult> {
  static constexpr auto all = std::tuple{
      field("precision", &AIGemmResult::Precision, kAlways),
      field("tflops", &AIGemmResult::TFLOPS, kAlways),
      field("iterations", &AIGemmResult::Iterations, kOmitEmpty),
  };
};

template <>
struct Fields<AIResult> {
  static constexpr auto all = std::tuple{
      field("available", &AIResult::Available, kAlways),
      field("backend", &AIResult::Backend, kOmitEmpty),
      field("device", &AIResult::Device, kOmitEmpty),
      field("compute_capability", &AIResult::ComputeCapability, kOmitEmpty),
      field("cuda_version", &AIResult::CUDAVersion, kOmitEmpty),
      field("memory_total_bytes", &AIResult::MemoryTotalBytes, kOmitEmpty),
      field("gemm_n", &AIResult::GemmN, kOmitEmpty),
      field("gemm", &AIResult::Gemm, kOmitEmpty),
      field("d2d_gb_s", &AIResult::DeviceCopyGBps, kOmitEmpty),
      field("h2d_gb_s", &AIResult::UploadGBps, kOmitEmpty),
      field("d2h_gb_s", &AIResult::DownloadGBps, kOmitEmpty),
      field("duration_seconds", &AIResult::DurationSeconds, kOmitEmpty),
      field("notes", &AIResult::Notes, kOmitEmpty),
  };
};

// Only read, never written; the lenient reader matches these keys regardless
// of letter case.
template <>
struct Fields<SubmitResponse> {
  static constexpr auto all = std::tuple{
      field("slug", &SubmitResponse::Slug, kAlways),
      field("url", &SubmitResponse::URL, kAlways),
      field("error", &SubmitResponse::Error, kAlways),
      field("delete_token", &SubmitResponse::DeleteToken, kAlways),
  };
};

}  // namespace jsonimpl
