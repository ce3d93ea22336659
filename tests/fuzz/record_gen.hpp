// SPDX-License-Identifier: Apache-2.0
// Records filled from the fuzzer's bytes, for the writer and the text
// report: arbitrary strings (any bytes), integers and floating-point values
// (NaN and infinities among them).
#pragma once

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "records.hpp"

namespace fuzz {

// Values for the records, generated in the order the writer emits them, so
// that the first non-finite number generated is the first one written.
struct Gen {
  // Once this reader runs dry it yields zeros, so a short input still gives a complete record: the
  // remaining strings and lists are empty, flags false and numbers zero.
  fuzz::Reader in;
  // Spelled "NaN", "+Inf" or "-Inf". It is set once and never cleared, so it spans all records
  // drawn from one Gen.
  std::optional<std::string> firstNonFinite;

  // Floating-point fields must be drawn here, not straight from in.f64(), or a non-finite value
  // would go unrecorded. If NaN comes first and an infinity later, firstNonFinite stays "NaN".
  double num() {
    const double d = in.f64();
    if (!std::isfinite(d) && !firstNonFinite) firstNonFinite = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
    return d;
  }
  // Whether some string holds a line break (the text report's lines can
  // then not be told apart).
  bool sawNewline = false;

  std::string str() {
    std::string s = in.str();
    if (s.find('\n') != std::string::npos) sawNewline = true;
    return s;
  }
  int64_t i64() { return in.i64(); }
  // Only the lowest bit counts: byte 3 gives true, byte 2 false.
  bool flag() { return in.byte() & 1; }
  // One byte sets the length, 0 to 3 (byte 7 gives 3), before any string is read.
  std::vector<std::string> strs() {
    std::vector<std::string> v(in.byte() % 4);
    for (auto& s : v) s = str();
    return v;
  }

  AIResult ai() {
    AIResult a;
    a.Available = flag();
    a.Backend = str();
    a.Device = str();
    a.ComputeCapability = str();
    a.CUDAVersion = str();
    // The shift of 0 to 63 spreads the sizes over all magnitudes: 63 leaves just 0 or 1. The
    // modulo keeps it below the 64-bit width, where shifting would be undefined.
    a.MemoryTotalBytes = in.u64() >> (in.byte() % 64);
    a.GemmN = i64();
    a.Gemm.resize(in.byte() % 4);
    for (auto& g : a.Gemm) {
      g.Precision = str();
      g.TFLOPS = num();
      g.Iterations = i64();
    }
    a.DeviceCopyGBps = num();
    a.UploadGBps = num();
    a.DownloadGBps = num();
    a.DurationSeconds = num();
    a.Notes = str();
    return a;
  }

  Report report() {
    Report r;
    r.Name = str();
    r.Version = str();
    // Signed nanoseconds around the 1970 epoch, so times before it occur too.
    r.GeneratedAt = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(in.i64()));
    r.DurationSeconds = num();
    auto& p = r.Platform;
    // The comma operator evaluates left to right, which fixes which input bytes reach which field.
    p.Hostname = str(), p.OS = str(), p.Arch = str(), p.Distribution = str(), p.Model = str(), p.Chip = str();
    p.LogicalCores = i64(), p.PerfCores = i64(), p.EffCores = i64(), p.PhysicalCores = i64();
    p.MemoryBytes = in.u64();
    p.Kernel = str();
    p.GPUs = strs();
    p.WorkingDirectory = str();
    auto& c = r.CPU;
    c.SingleCoreFPGFLOPS = num(), c.AllCoreFPGFLOPS = num(), c.AllCoreIntGops = num();
    c.Workers = i64(), c.Kernel = str(), c.IntegerKernel = str(), c.DurationSeconds = num(), c.Notes = str();
    auto& m = r.Memory;
    m.CopyMiBPerSecond = num(), m.TriadMiBPerSecond = num(), m.PointerChaseNS = num();
    m.BufferBytes = i64(), m.Workers = i64(), m.Method = str(), m.DurationSeconds = num(), m.Notes = str();
    auto& d = r.Disk;
    d.Path = str(), d.FileSizeBytes = i64();
    d.SequentialWriteMiBPerSecond = num(), d.SequentialReadMiBPerSecond = num();
    d.RandomReadUs = num(), d.SyncWriteUs = num();
    d.CacheBypass = str(), d.DirectIO = flag(), d.DurationSeconds = num();
    auto& io = r.IO;
    io.Source = str(), io.Model = str(), io.StorageBus = str(), io.PCIeMax = str();
    io.Interfaces.resize(in.byte() % 4);
    for (auto& f : io.Interfaces) f.Name = str(), f.Count = i64(), f.GbpsMax = num(), f.Detail = str();
    io.Notes = strs();
    if (flag()) {
      GPUResult g;
      g.Available = flag(), g.Backend = str(), g.Device = str(), g.DeviceType = str(), g.APIVersion = str();
      g.ApproxGFLOPS = num(), g.DeviceCopyGBps = num(), g.UploadGBps = num(), g.DownloadGBps = num();
      g.DurationSeconds = num(), g.Notes = str();
      r.GPU = g;
    }
    if (flag()) r.AI = ai();
    r.Warnings = strs();
    if (flag()) {
      RepeatedRun rep;
      rep.Repetitions = i64();
      rep.Figures.resize(in.byte() % 4);
      for (auto& f : rep.Figures) {
        f.Figure = str();
        // Values, LeftOut and the summary numbers are drawn independently of each other and of
        // Repetitions, so Min may exceed Max and LeftOut may hold negative or huge entries.
        f.Values.resize(in.byte() % 4);
        for (auto& v : f.Values) v = num();
        f.LeftOut.resize(in.byte() % 3);
        for (auto& k : f.LeftOut) k = i64();
        f.Min = num(), f.Median = num(), f.Max = num(), f.SpreadPercent = num();
      }
      rep.Stages.resize(in.byte() % 3);
      // ElapsedSeconds is the only part of Conditions drawn from the input.
      for (auto& s : rep.Stages)
        s.Stage = str(), s.Repetition = i64(), s.Disturbed = flag(), s.Conditions.ElapsedSeconds = num();
      r.Repeat = rep;
    }
    return r;
  }
};

}  // namespace fuzz
