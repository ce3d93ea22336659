// SPDX-License-Identifier: Apache-2.0
// Portable scalar CPU and memory workloads, measured inside the main program
// when the native helper cannot deliver. Built for baseline x86-64 with
// floating-point contraction off, so every multiply and add stay separate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "records.hpp"

// The identifiers share one leading tag and differ from every native kernel
// and method name.
inline constexpr char portableFPKernel[] = "portable_scalar_fma";
inline constexpr char portableIntKernel[] = "portable_scalar_int_mul_add";
inline constexpr char portableMemoryMethod[] = "portable_copy_triad_pointer_chase";
inline constexpr char portableWorkloadName[] = "portable scalar workload";

// The note both records carry on the portable path.
std::string portableNote();

// The CPU workload, then the memory workload; both records get the note.
ComputeResult runPortableFallback(uint64_t memoryBytes);
CPUResult runPortableCPUFallback();
MemoryResult runPortableMemoryFallback(uint64_t memoryBytes);

// Rates over the requested duration (not the time that actually passed).
double cpuWorkFP(int workers, std::chrono::duration<double> duration);
double cpuWorkInt(int workers, std::chrono::duration<double> duration);

// A stream kernel moves elements [begin, end) and returns the bytes it counts.
using StreamKernel = std::function<uint64_t(size_t begin, size_t end)>;
// MiB/s over the measured elapsed time.
double streamAttempt(int workers, size_t elements, std::chrono::duration<double> duration, const StreamKernel& kernel);

// Pieces of the workloads, exposed for tests ----------------------------------

// Processors the process may run on, as counted at start-up.
int portableWorkers();
// Bytes of one stream array for a machine with memoryBytes of memory.
uint64_t portableBufferBytes(uint64_t memoryBytes);

struct ElementRange {
  size_t begin = 0;
  size_t end = 0;
};
// Worker k's share of elements; the last worker takes the remainder.
ElementRange workerRange(int k, int workers, size_t elements);

uint64_t copyKernel(double* a, const double* b, size_t begin, size_t end);
uint64_t triadKernel(double* a, const double* b, const double* c, size_t begin, size_t end);

inline constexpr uint32_t portableChaseEntries = 1u << 22;
inline constexpr uint64_t portableChaseSteps = uint64_t{1} << 24;
inline constexpr uint64_t portableChaseSeed = 99;
// next[] linking all entries into one cycle, in a random order drawn from
// seed. Empty when the table cannot be allocated.
std::vector<uint32_t> chaseTable(uint32_t entries, uint64_t seed);

inline constexpr int portableBatchIterations = 10000;
struct FPAccumulators {
  double b = 0, c = 0, d = 0, e = 0;
};
struct IntAccumulators {
  uint64_t a = 0, b = 0, c = 0, d = 0;
};
// One batch of the CPU kernels; the workloads always run full batches.
void fpBatch(FPAccumulators& s, int iterations = portableBatchIterations);
void intBatch(IntAccumulators& s, int iterations = portableBatchIterations);
