// SPDX-License-Identifier: Apache-2.0
// Runs the disk stage alone on a directory and prints its record, one
// "key value" per line, then its warnings and error; for the accuracy script.
#include <cstdio>
#include <filesystem>

#include "disk.hpp"

int main(int argc, char** argv) {
  std::error_code ec;
  const auto dir = std::filesystem::absolute(argc > 1 ? argv[1] : ".", ec).lexically_normal().string();
  if (ec) {
    std::fprintf(stderr, "%s\n", ec.message().c_str());
    return 1;
  }
  const StageResult<DiskResult> s = runDiskBenchmark(dir);
  const DiskResult& d = s.value;
  std::printf("path %s\nfile_size_bytes %lld\n", d.Path.c_str(), static_cast<long long>(d.FileSizeBytes));
  std::printf("sequential_write_mib_s %.3f\nsequential_read_mib_s %.3f\n", d.SequentialWriteMiBPerSecond,
              d.SequentialReadMiBPerSecond);
  std::printf("random_read_us %.3f\nsync_write_us %.3f\n", d.RandomReadUs, d.SyncWriteUs);
  std::printf("cache_bypass %s\ndirect_io %d\nduration_seconds %.3f\n", d.CacheBypass.c_str(), d.DirectIO ? 1 : 0,
              d.DurationSeconds);
  for (const auto& w : s.warnings) std::printf("warning %s\n", w.c_str());
  if (s.err) {
    std::printf("error %s\n", s.err.message().c_str());
    return 1;
  }
  return 0;
}
