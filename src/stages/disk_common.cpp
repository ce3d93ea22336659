// SPDX-License-Identifier: Apache-2.0
#include "disk_common.hpp"

#include <sys/statfs.h>

#include <algorithm>

size_t alignmentGap(uintptr_t address) {
  const uintptr_t a = static_cast<uintptr_t>(kDiskSmallBlock);
  // The outer remainder turns a full step into 0: address 4100 gives 4096 - 4 = 4092, address 8192
  // gives 4096 % 4096 = 0.
  return static_cast<size_t>((a - address % a) % a);
}

DiskBuffer alignedBuffer(size_t length) {
  DiskBuffer b;
  // The gap is at most 4095 bytes, so one extra block leaves length bytes after it.
  b.allocation = length + static_cast<size_t>(kDiskSmallBlock);
  b.storage = std::make_unique<std::byte[]>(b.allocation);  // value-initialised: zero
  b.data = b.storage.get() + alignmentGap(reinterpret_cast<uintptr_t>(b.storage.get()));
  b.size = length;
  return b;
}

DiskBuffer plainBuffer(size_t length) {
  DiskBuffer b;
  b.allocation = length;
  b.storage = std::make_unique<std::byte[]>(length);
  b.data = b.storage.get();
  b.size = length;
  return b;
}

uint64_t freeDiskBytes(const std::string& directory) {
  struct statfs st {};
  if (statfs(directory.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}

int64_t diskFileSizeFor(uint64_t freeBytes) {
  if (freeBytes == 0) return kDiskDefaultFileSize;
  const uint64_t sixteenth = freeBytes / 16;
  int64_t size =
      sixteenth > static_cast<uint64_t>(kDiskDefaultFileSize) ? kDiskDefaultFileSize : static_cast<int64_t>(sixteenth);
  // With 800 MiB free the sixteenth is 50 MiB, raised to 64; with 1700 MiB it is 106.25, cut to
  // 106 below.
  size = std::max(size, kDiskSmallestFileSize);
  size -= size % kDiskTransferBlock;
  return std::max(size, kDiskSmallestFileSize);
}

int64_t chooseDiskFileSize(const std::string& directory) { return diskFileSizeFor(freeDiskBytes(directory)); }

// The inner max leaves at least one block to draw. A 64 MiB file gives maxBlock_ 16383, so draws
// run from 0 to 16382. maxBlock_ must stay declared before pick_, which reads it during
// construction.
DiskOffsets::DiskOffsets(int64_t fileSize)
    : maxBlock_(std::max(fileSize - kDiskSmallBlock, kDiskSmallBlock) / kDiskSmallBlock),
      rng_(42),
      pick_(0, maxBlock_ - 1) {}

DiskResult diskFigures(int64_t fileSize, const DiskPhaseSeconds& t) {
  DiskResult d;
  const double mib = static_cast<double>(fileSize) / 1048576.0;
  d.FileSizeBytes = fileSize;
  d.SequentialWriteMiBPerSecond = mib / (t.write + t.writeSync);
  d.SequentialReadMiBPerSecond = mib / t.read;
  // Seconds become microseconds per read: 0.2048 s over 2048 reads is 100.
  d.RandomReadUs = t.randomRead * 1e6 / kDiskRandomReads;
  d.SyncWriteUs = t.syncWrite * 1e6 / kDiskSyncWrites;
  return d;
}
