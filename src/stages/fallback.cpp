// SPDX-License-Identifier: Apache-2.0
#include "fallback.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <random>
#include <system_error>
#include <thread>

#include "platform.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Nothing reads it; storing results here keeps the optimiser from dropping
// the arithmetic.
volatile double portableSink = 0;

// Runs body(k) on `workers` threads at once and waits for all of them. A
// thread the system refuses to create is skipped: its slot keeps its zero.
void runWorkers(int workers, const std::function<void(int)>& body) {
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(workers));
  for (int k = 0; k < workers; ++k) {
    try {
      threads.emplace_back(body, k);
    } catch (const std::system_error&) {
      break;
    }
  }
  for (auto& t : threads) t.join();
}

double seconds(std::chrono::duration<double> d) { return d.count(); }

}  // namespace

std::string portableNote() { return std::string("native helper unavailable; using ") + portableWorkloadName; }

int portableWorkers() {
  const int64_t n = startupLogicalCores();
  return n > 0 ? static_cast<int>(n) : 1;
}

// CPU ---------------------------------------------------------------------

// Counting: eight operations per iteration, a multiply and a separate add
// for each of the four accumulators; fused multiply-adds are not allowed
// (this file is built with contraction off).
void fpBatch(FPAccumulators& s, int iterations) {
  double b = s.b, c = s.c, d = s.d, e = s.e;
  for (int i = 0; i < iterations; ++i) {
    b = b * 1.000000119 + c;
    c = c * 0.999999881 + d;
    d = d * 1.000000357 + e;
    e = e * 0.999999523 + b;  // the b just computed
  }
  s = {b, c, d, e};
}

// Counting: eight operations per iteration, one multiply and one add per
// accumulator (the constant additions are not counted); all wraps mod 2^64.
void intBatch(IntAccumulators& s, int iterations) {
  uint64_t a = s.a, b = s.b, c = s.c, d = s.d;
  for (int i = 0; i < iterations; ++i) {
    a = a * 1664525u + b + 1013904223u;
    b = b * 1103515245u + c + 12345u;
    c = c * 0x5851F42D4C957F2Dull + d + 0x14057B7EF767814Full;
    d = d * 0x27BB2EE687B0B0FDull + a + 0xB504F32Dull;  // the a just computed
  }
  s = {a, b, c, d};
}

double cpuWorkFP(int workers, std::chrono::duration<double> duration) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
  std::vector<uint64_t> counts(static_cast<size_t>(workers), 0);
  std::vector<double> values(static_cast<size_t>(workers), 0.0);
  runWorkers(workers, [&](int k) {
    const double x = (k + 1) * 0.125;
    FPAccumulators s{1 + x, 0.5 + x, 1.5 + x, 0.25 + x};
    uint64_t ops = 0;
    while (Clock::now() < deadline) {
      fpBatch(s);
      ops += 8 * portableBatchIterations;
    }
    values[static_cast<size_t>(k)] = s.e + ((s.b + s.c) + s.d);
    counts[static_cast<size_t>(k)] = ops;
  });
  uint64_t total = 0;
  double sum = 0;
  for (size_t k = 0; k < counts.size(); ++k) {
    total += counts[k];
    sum += values[k];
  }
  portableSink = sum;
  return static_cast<double>(total) / seconds(duration) / 1e9;
}

double cpuWorkInt(int workers, std::chrono::duration<double> duration) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
  std::vector<uint64_t> counts(static_cast<size_t>(workers), 0);
  std::vector<uint64_t> values(static_cast<size_t>(workers), 0);
  runWorkers(workers, [&](int k) {
    const uint64_t base = static_cast<uint64_t>(k);
    IntAccumulators s{base + 1, base + 2, base + 3, base + 4};
    uint64_t ops = 0;
    while (Clock::now() < deadline) {
      intBatch(s);
      ops += 8 * portableBatchIterations;
    }
    values[static_cast<size_t>(k)] = s.a + s.b + s.c + s.d;
    counts[static_cast<size_t>(k)] = ops;
  });
  uint64_t total = 0, sum = 0;
  for (size_t k = 0; k < counts.size(); ++k) {
    total += counts[k];
    sum += values[k];
  }
  portableSink = portableSink + static_cast<double>(sum);
  return static_cast<double>(total) / seconds(duration) / 1e9;
}

CPUResult runPortableCPUFallback() {
  using std::chrono::duration;
  const int w = portableWorkers();
  CPUResult r;
  r.SingleCoreFPGFLOPS = cpuWorkFP(1, duration<double>(0.8));
  r.AllCoreFPGFLOPS = cpuWorkFP(w, duration<double>(1.2));
  r.AllCoreIntGops = cpuWorkInt(w, duration<double>(1.2));
  r.Workers = w;
  r.Kernel = portableFPKernel;
  r.IntegerKernel = portableIntKernel;
  r.DurationSeconds = 3.2;  // the requested durations, not a measured time
  return r;
}

// Memory ------------------------------------------------------------------

uint64_t portableBufferBytes(uint64_t memoryBytes) {
  constexpr uint64_t lower = 134217728, upper = 536870912;
  const uint64_t candidate = memoryBytes / 16;
  return candidate > lower && candidate < upper ? candidate : lower;
}

ElementRange workerRange(int k, int workers, size_t elements) {
  const size_t chunk = elements / static_cast<size_t>(workers);
  ElementRange r{static_cast<size_t>(k) * chunk, static_cast<size_t>(k + 1) * chunk};
  if (k == workers - 1) r.end = elements;
  return r;
}

// Counting: the nominal STREAM traffic, one 8-byte read and one 8-byte write
// per element; write-allocate traffic is not counted.
uint64_t copyKernel(double* a, const double* b, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) a[i] = b[i];
  return (end - begin) * 16;
}

// Counting: two 8-byte reads and one 8-byte write per element.
uint64_t triadKernel(double* a, const double* b, const double* c, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) a[i] = b[i] + 3.0 * c[i];
  return (end - begin) * 24;
}

double streamAttempt(int workers, size_t elements, std::chrono::duration<double> duration, const StreamKernel& kernel) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
  std::vector<uint64_t> counts(static_cast<size_t>(workers), 0);
  const auto t0 = Clock::now();
  runWorkers(workers, [&](int k) {
    const ElementRange range = workerRange(k, workers, elements);
    uint64_t bytes = 0;
    // A pass begun before the deadline is completed and counted in full.
    while (Clock::now() < deadline) bytes += kernel(range.begin, range.end);
    counts[static_cast<size_t>(k)] = bytes;
  });
  const double elapsed = seconds(Clock::now() - t0);
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  return elapsed > 0 ? static_cast<double>(total) / 1048576.0 / elapsed : 0.0;
}

std::vector<uint32_t> chaseTable(uint32_t entries, uint64_t seed) {
  try {
    std::vector<uint32_t> order(entries);
    for (uint32_t i = 0; i < entries; ++i) order[i] = i;
    std::mt19937_64 rng(seed);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<uint32_t> next(entries);
    for (uint32_t i = 0; i < entries; ++i) next[order[i]] = order[(i + 1) % entries];
    return next;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

MemoryResult runPortableMemoryFallback(uint64_t memoryBytes) {
  using std::chrono::duration;
  MemoryResult r;
  const uint64_t bufferBytes = portableBufferBytes(memoryBytes);
  const size_t n = static_cast<size_t>(bufferBytes / 8);
  const int w = portableWorkers();
  r.BufferBytes = static_cast<int64_t>(bufferBytes);
  r.Workers = w;
  r.Method = portableMemoryMethod;

  {
    // Arrays that cannot be had leave both bandwidths at zero; the chase,
    // which needs far less, still runs.
    std::unique_ptr<double[]> a(new (std::nothrow) double[n]);
    std::unique_ptr<double[]> b(new (std::nothrow) double[n]);
    std::unique_ptr<double[]> c(new (std::nothrow) double[n]);
    if (a && b && c) {
      std::fill_n(a.get(), n, 1.0);
      std::fill_n(b.get(), n, 2.0);
      std::fill_n(c.get(), n, 0.5);
      double* pa = a.get();
      const double* pb = b.get();
      const double* pc = c.get();
      r.CopyMiBPerSecond = streamAttempt(w, n, duration<double>(0.8),
                                         [=](size_t begin, size_t end) { return copyKernel(pa, pb, begin, end); });
      r.TriadMiBPerSecond = streamAttempt(
          w, n, duration<double>(0.8), [=](size_t begin, size_t end) { return triadKernel(pa, pb, pc, begin, end); });
    }
  }

  double chaseSeconds = 0;
  const std::vector<uint32_t> next = chaseTable(portableChaseEntries, portableChaseSeed);
  if (!next.empty()) {
    const uint32_t* table = next.data();
    const auto t0 = Clock::now();
    uint32_t index = 0;
    for (uint64_t i = 0; i < portableChaseSteps; ++i) index = table[index];
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    portableSink = portableSink + static_cast<double>(index);
    r.PointerChaseNS = ns * 0x1p-24;
    chaseSeconds = seconds(Clock::now() - t0);  // read once more
  }
  r.DurationSeconds = chaseSeconds + 1.6;  // the stream phases count at their requested length
  return r;
}

ComputeResult runPortableFallback(uint64_t memoryBytes) {
  ComputeResult r;
  r.CPU = runPortableCPUFallback();
  r.Memory = runPortableMemoryFallback(memoryBytes);
  r.CPU.Notes = portableNote();
  r.Memory.Notes = portableNote();
  return r;
}
