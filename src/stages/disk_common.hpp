// SPDX-License-Identifier: Apache-2.0
// Pieces of the disk stage that do not depend on the kernel's file API:
// buffers, file sizing and the random offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "records.hpp"

inline constexpr int64_t kDiskTransferBlock = 1 << 20;  // sequential write/read unit
inline constexpr int64_t kDiskSmallBlock = 4096;        // random read / sync write unit and alignment
inline constexpr int64_t kDiskDefaultFileSize = 512LL << 20;
inline constexpr int64_t kDiskSmallestFileSize = 64LL << 20;
inline constexpr int kDiskRandomReads = 2048;  // 4 KiB reads in the random-read phase
inline constexpr int kDiskSyncWrites = 96;     // 4 KiB write + fdatasync pairs in the sync phase

// Seconds each timed phase took. The sequential write is the writes plus the
// final fdatasync that makes them durable; both count.
struct DiskPhaseSeconds {
  double write = 0;
  double writeSync = 0;
  double read = 0;
  double randomRead = 0;
  double syncWrite = 0;
};

// The figures from a run over a file of fileSize bytes: sequential rates in
// MiB/s (1 MiB = 1,048,576 bytes), the random read and the sync write in µs
// per operation. Sets FileSizeBytes and the four figures only.
DiskResult diskFigures(int64_t fileSize, const DiskPhaseSeconds& t);

// A zero-filled byte region that owns its allocation.
struct DiskBuffer {
  std::unique_ptr<std::byte[]> storage;
  size_t allocation = 0;  // bytes behind storage
  std::byte* data = nullptr;
  size_t size = 0;
};

// Bytes from address up to the next multiple of 4096 (0 when already aligned).
size_t alignmentGap(uintptr_t address);
// length bytes starting on a 4096-byte boundary inside an allocation of
// length + 4096, as direct I/O needs.
DiskBuffer alignedBuffer(size_t length);
// length bytes with no alignment promise, for opens without direct I/O.
DiskBuffer plainBuffer(size_t length);

// Bytes available to unprivileged users on directory's file system; 0 when
// the query fails.
uint64_t freeDiskBytes(const std::string& directory);
// A sixteenth of the free space, kept within 64..512 MiB and cut to whole
// MiB; 512 MiB when the free space is unknown (0).
int64_t diskFileSizeFor(uint64_t freeBytes);
int64_t chooseDiskFileSize(const std::string& directory);

// Block numbers for the random phases. Blocks 0..maxBlock-1, so the file's
// last 4 KiB block is never touched; the same sequence on every run.
class DiskOffsets {
 public:
  explicit DiskOffsets(int64_t fileSize);
  int64_t maxBlock() const { return maxBlock_; }
  // Byte offset of the next block drawn.
  int64_t next() { return pick_(rng_) * kDiskSmallBlock; }

 private:
  int64_t maxBlock_;
  std::mt19937_64 rng_;
  std::uniform_int_distribution<int64_t> pick_;
};
