// SPDX-License-Identifier: Apache-2.0
/*
 * native_bench: processor and memory throughput with vector kernels and one
 * thread per processor it may run on. Prints one JSON object on standard
 * output, the report's "cpu" and "memory" sections with the report's keys,
 * and nothing on standard error. Built for baseline x86-64; only the two AVX2
 * kernels carry AVX2/FMA code and they run only after the feature test.
 * The entry point is native_bench_main.c, so that the unit tests link these
 * same objects.
 */
#define _GNU_SOURCE
#include "native_bench.h"

#include <cpuid.h>
#include <errno.h>
#include <immintrin.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* ------------------------------------------------------------------------ */
/* Records shared by the workers (the results are in native_bench.h)         */

typedef struct {
  // Gate for the workers: 0 while threads are being created, then 1 through a release store. A
  // worker whose acquire load sees 1 also sees the plain fields written before that store.
  atomic_int start;
  // Absolute deadline on the now_seconds() clock, not a duration. It is written before the gate
  // opens and not changed afterwards, so it needs no atomic type.
  double end_time;
  cpu_fp_chunk_fn_t chunk;
  // Operations credited for one call of chunk. Nothing measures this number, so it must change
  // together with the kernel's lanes, accumulators or iterations.
  uint64_t flops_per_chunk;
} cpu_fp_shared_t;

// One record per thread. The launcher fills it before pthread_create and reads the totals after
// pthread_join, so the counters need no lock.
typedef struct {
  cpu_fp_shared_t *shared;
  uint64_t flops;
  float sink;
} cpu_fp_worker_t;

typedef struct {
  atomic_int start;
  double end_time;
  cpu_int_chunk_fn_t chunk;
  uint64_t ops_per_chunk;
} cpu_int_shared_t;

typedef struct {
  cpu_int_shared_t *shared;
  // Operations completed so far, and also the offset that varies the seed from one chunk to the
  // next.
  uint64_t ops;
  uint64_t sink;
  uint64_t seed;
} cpu_int_worker_t;

typedef struct {
  atomic_int start;
  double end_time;
  mem_mode_t mode;
  double scalar;
} mem_shared_t;

// All workers share the three arrays; begin and end are element indexes of a half-open range, and
// the ranges of different workers do not overlap.
typedef struct {
  mem_shared_t *shared;
  double *a;
  const double *b;
  const double *c;
  size_t begin;
  size_t end;
  uint64_t bytes;
  double sink;
} mem_worker_t;

/* Read by nothing but the exit status: they keep the kernels alive. */
volatile float g_cpu_sink;
volatile uint64_t g_int_sink;
volatile double g_mem_sink;

/* ------------------------------------------------------------------------ */
/* Small utilities                                                           */

double now_seconds(void) {
  struct timespec ts;
  // The monotonic clock does not jump when the wall clock is set, so deadlines and elapsed times
  // built from it stay valid.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* The processors this process may run on (taskset, cpusets, AllowedCPUs=),
 * so that no worker time-slices with another; the online count only when
 * the affinity mask cannot be read. */
int cpu_count(void) {
  /* The mask may be wider than cpu_set_t on very large machines. */
  for (size_t cpus = 1024; cpus <= ((size_t)1 << 20); cpus *= 2) {
    // A fixed cpu_set_t holds 1,024 processors, so the set is allocated and doubled until the
    // kernel's mask fits.
    cpu_set_t *set = CPU_ALLOC(cpus);
    if (!set) break;
    // The size is in bytes, rounded up to whole mask words: 1,024 processors give 128 bytes. The
    // _S macros and the system call must all get this same value.
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int n = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      if (n >= 1) return n;
      break;
    }
    // Saved before CPU_FREE, which may change errno.
    const int err = errno;
    CPU_FREE(set);
    // EINVAL is the answer to a mask that is too small, so just that error is worth another round;
    // others go to the online count.
    if (err != EINVAL) break;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure. The result is never below 1, which mem_worker_range needs because
  // it divides by the worker count.
  return n < 1 ? 1 : (int)n;
}

// Returns 0 when either value is unavailable. The two sizing functions accept that: 0 leaves them
// at their minimum sizes.
size_t total_memory_bytes(void) {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return (size_t)pages * (size_t)page_size;
}

// The alignment must be a power of two and a multiple of the pointer size. The caller releases the
// block with free(); failure gives NULL, whatever posix_memalign left in p.
void *aligned_alloc_bytes(size_t alignment, size_t size) {
  void *p = NULL;
  if (posix_memalign(&p, alignment, size) != 0) return NULL;
  return p;
}

// Advances the state in place and returns the new value. The state must not be 0, because shifts
// and XORs of 0 stay 0 for good. A state of 1 becomes 8193 after the first shift, is unchanged by
// the second, and ends as 270369.
uint32_t xorshift32(uint32_t *state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
  return x;
}

/* ------------------------------------------------------------------------ */
/* Feature test                                                              */

void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, subleaf, a, b, c, d);
  regs[0] = a;
  regs[1] = b;
  regs[2] = c;
  regs[3] = d;
}

uint64_t xgetbv_query(uint32_t index) {
  uint32_t lo, hi;
  // The instruction returns its 64-bit result split over EDX (high half) and EAX (low half),
  // selected by ECX.
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
  return ((uint64_t)hi << 32) | lo;
}

/* The test proper, with the two queries passed in. Stops at the first failing step: XGETBV
 * faults unless OSXSAVE is set, so it is never issued before that check. */
int cpu_has_avx2_fma_with(cpuid_query_fn_t cpuid, xgetbv_query_fn_t xgetbv) {
  uint32_t regs[4];
  cpuid(1, 0, regs);
  const uint32_t leaf1_ecx = (1u << 12) | (1u << 27) | (1u << 28); /* FMA, OSXSAVE, AVX */
  if ((regs[2] & leaf1_ecx) != leaf1_ecx) return 0;
  // Both bits are required: a value of 7 passes, while 3 (x87 and XMM alone) gives 3 & 6 = 2 and
  // is refused. Without OS support for YMM state, AVX instructions fault even on a processor that
  // has them.
  if ((xgetbv(0) & 0x6u) != 0x6u) return 0; /* XMM and YMM state enabled by the OS */
  cpuid(7, 0, regs);
  return (regs[1] & (1u << 5)) != 0; /* AVX2 */
}

int cpu_has_avx2_fma(void) { return cpu_has_avx2_fma_with(cpuid_query, xgetbv_query); }

/* ------------------------------------------------------------------------ */
/* CPU chunk kernels                                                         */
/*
 * Counting: every kernel runs 4,096 iterations over 8 accumulators, and a
 * multiply and an add (fused or not) count as two operations per lane:
 * 4096 x 8 x lanes x 2 per chunk. No memory is touched inside a chunk.
 */

#define CHUNK_ITERATIONS 4096

/* The multiply-add constants of both floating-point chunks: a factor just
 * above 1 keeps the accumulators finite and changing for the whole chunk. */
const float fp_chunk_factor = 1.000001f;
// The addend does most of the growing: an accumulator that starts at 1 gains about 4,096 x 0.5 and
// ends a chunk near 2,050, far from overflow.
const float fp_chunk_addend = 0.500001f;

// Start value of lane j in accumulator k, for example 3.3 for j = 2, k = 3. Distinct starts keep
// the eight chains from being identical computations that could be merged into one.
static inline float fp_initial(int j, int k) { return (float)((double)(j + 1) + 0.1 * (double)k); }

// The target attribute permits AVX2 and FMA code in this function alone, so it may be called only
// after cpu_has_avx2_fma() returned 1; elsewhere it could raise an illegal instruction. One chunk
// is 4,096 x 8 accumulators x 8 lanes x 2 = 524,288 operations, the figure detect_fp_kernel()
// pairs with it.
__attribute__((target("avx2,fma"))) float avx2_fma_chunk(void) {
  __m256 acc[8];
  for (int k = 0; k < 8; ++k)
    acc[k] = _mm256_setr_ps(fp_initial(0, k), fp_initial(1, k), fp_initial(2, k), fp_initial(3, k), fp_initial(4, k),
                            fp_initial(5, k), fp_initial(6, k), fp_initial(7, k));
  const __m256 b = _mm256_set1_ps(fp_chunk_factor);
  const __m256 c = _mm256_set1_ps(fp_chunk_addend);
  for (int i = 0; i < CHUNK_ITERATIONS; ++i) {
    // Eight independent chains: a step waits just for the previous value of its own accumulator,
    // so the processor can overlap the latency of one chain with work on the others.
    acc[0] = _mm256_fmadd_ps(acc[0], b, c);
    acc[1] = _mm256_fmadd_ps(acc[1], b, c);
    acc[2] = _mm256_fmadd_ps(acc[2], b, c);
    acc[3] = _mm256_fmadd_ps(acc[3], b, c);
    acc[4] = _mm256_fmadd_ps(acc[4], b, c);
    acc[5] = _mm256_fmadd_ps(acc[5], b, c);
    acc[6] = _mm256_fmadd_ps(acc[6], b, c);
    acc[7] = _mm256_fmadd_ps(acc[7], b, c);
  }
  // All eight accumulators must reach the return value; one left out would be dead code and its
  // multiply-adds could be removed while still being counted.
  __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])),
                             _mm256_add_ps(_mm256_add_ps(acc[4], acc[5]), _mm256_add_ps(acc[6], acc[7])));
  float lanes[8];
  _mm256_storeu_ps(lanes, sum);
  float checksum = 0.0f;
  for (int j = 0; j < 8; ++j) checksum += lanes[j];
  return checksum;
}

// Same scheme with 4 lanes and a separate multiply and add: 4,096 x 8 x 4 x 2 = 262,144
// operations. With fewer lanes and an extra rounding per step, its checksum is not comparable with
// that of the FMA kernel.
float sse_chunk(void) {
  __m128 acc[8];
  for (int k = 0; k < 8; ++k)
    acc[k] = _mm_setr_ps(fp_initial(0, k), fp_initial(1, k), fp_initial(2, k), fp_initial(3, k));
  const __m128 b = _mm_set1_ps(fp_chunk_factor);
  const __m128 c = _mm_set1_ps(fp_chunk_addend);
  for (int i = 0; i < CHUNK_ITERATIONS; ++i) {
    acc[0] = _mm_add_ps(_mm_mul_ps(acc[0], b), c);
    acc[1] = _mm_add_ps(_mm_mul_ps(acc[1], b), c);
    acc[2] = _mm_add_ps(_mm_mul_ps(acc[2], b), c);
    acc[3] = _mm_add_ps(_mm_mul_ps(acc[3], b), c);
    acc[4] = _mm_add_ps(_mm_mul_ps(acc[4], b), c);
    acc[5] = _mm_add_ps(_mm_mul_ps(acc[5], b), c);
    acc[6] = _mm_add_ps(_mm_mul_ps(acc[6], b), c);
    acc[7] = _mm_add_ps(_mm_mul_ps(acc[7], b), c);
  }
  __m128 sum = _mm_add_ps(_mm_add_ps(_mm_add_ps(acc[0], acc[1]), _mm_add_ps(acc[2], acc[3])),
                          _mm_add_ps(_mm_add_ps(acc[4], acc[5]), _mm_add_ps(acc[6], acc[7])));
  float lanes[4];
  _mm_storeu_ps(lanes, sum);
  float checksum = 0.0f;
  for (int j = 0; j < 4; ++j) checksum += lanes[j];
  return checksum;
}

__attribute__((target("avx2,fma"))) uint64_t avx2_int_chunk(uint64_t seed) {
  // The upper half of the seed is dropped. Unsigned arithmetic lets s + 7 wrap around before the
  // conversion to int.
  const uint32_t s = (uint32_t)seed;
  __m256i acc[8];
  acc[0] = _mm256_setr_epi32((int)(s + 7), (int)(s + 6), (int)(s + 5), (int)(s + 4), (int)(s + 3), (int)(s + 2),
                             (int)(s + 1), (int)s);
  // Shifts each accumulator to its own start: k = 7 adds 0x77777777 to the lanes of acc[0]. The
  // largest product still fits in 32 bits.
  for (int k = 1; k < 8; ++k) acc[k] = _mm256_add_epi32(acc[0], _mm256_set1_epi32((int)(0x11111111u * (uint32_t)k)));
  const __m256i mul = _mm256_set1_epi32(1664525);
  const __m256i add = _mm256_set1_epi32(1013904223);
  for (int i = 0; i < CHUNK_ITERATIONS; ++i) {
    // mullo keeps the low 32 bits of each product, so the lanes wrap modulo 2^32 and can run on
    // indefinitely. A multiply and an add on 8 lanes of 8 accumulators again make 524,288
    // operations per chunk.
    acc[0] = _mm256_add_epi32(_mm256_mullo_epi32(acc[0], mul), add);
    acc[1] = _mm256_add_epi32(_mm256_mullo_epi32(acc[1], mul), add);
    acc[2] = _mm256_add_epi32(_mm256_mullo_epi32(acc[2], mul), add);
    acc[3] = _mm256_add_epi32(_mm256_mullo_epi32(acc[3], mul), add);
    acc[4] = _mm256_add_epi32(_mm256_mullo_epi32(acc[4], mul), add);
    acc[5] = _mm256_add_epi32(_mm256_mullo_epi32(acc[5], mul), add);
    acc[6] = _mm256_add_epi32(_mm256_mullo_epi32(acc[6], mul), add);
    acc[7] = _mm256_add_epi32(_mm256_mullo_epi32(acc[7], mul), add);
  }
  __m256i sum = acc[0];
  for (int k = 1; k < 8; ++k) sum = _mm256_add_epi32(sum, acc[k]);
  uint32_t lanes[8];
  _mm256_storeu_si256((__m256i *)lanes, sum);
  uint64_t checksum = 0;
  // The lanes are widened to 64 bits before adding, so this last sum of eight cannot overflow,
  // unlike the wrapping vector sums above.
  for (int j = 0; j < 8; ++j) checksum += lanes[j];
  return checksum;
}

/* Kept scalar: the 64-bit multiplies stay in general-purpose registers. */
uint64_t sse_int_chunk(uint64_t seed) {
  // Eight one-lane accumulators with neighbouring starts: 4,096 x 8 x 1 x 2 = 65,536 operations.
  // Unsigned 64-bit arithmetic wraps, so any seed is acceptable.
  uint64_t a0 = seed, a1 = seed + 1, a2 = seed + 2, a3 = seed + 3;
  uint64_t a4 = seed + 4, a5 = seed + 5, a6 = seed + 6, a7 = seed + 7;
  for (int i = 0; i < CHUNK_ITERATIONS; ++i) {
    a0 = a0 * 1664525u + 1013904223u;
    a1 = a1 * 1664525u + 1013904223u;
    a2 = a2 * 1664525u + 1013904223u;
    a3 = a3 * 1664525u + 1013904223u;
    a4 = a4 * 1664525u + 1013904223u;
    a5 = a5 * 1664525u + 1013904223u;
    a6 = a6 * 1664525u + 1013904223u;
    a7 = a7 * 1664525u + 1013904223u;
  }
  return a0 + a1 + a2 + a3 + a4 + a5 + a6 + a7;
}

// Each function pointer travels with its own operation count and name, so the workers and the
// report cannot mix up the figures of two kernels.
cpu_fp_kernel_t detect_fp_kernel(void) {
  if (cpu_has_avx2_fma()) return (cpu_fp_kernel_t){avx2_fma_chunk, 524288, "avx2_fma_fp32"};
  return (cpu_fp_kernel_t){sse_chunk, 262144, "sse_fp32"};
}

// Uses the same combined test as the floating-point choice, so both kernels switch together; a
// processor with AVX2 but no FMA gets the scalar one.
cpu_int_kernel_t detect_int_kernel(void) {
  if (cpu_has_avx2_fma()) return (cpu_int_kernel_t){avx2_int_chunk, 524288, "avx2_int32"};
  // These operations are 64 bits wide, those of the AVX2 kernel 32 bits, so a rate has to be read
  // together with the kernel name.
  return (cpu_int_kernel_t){sse_int_chunk, 65536, "scalar_int64"};
}

/* ------------------------------------------------------------------------ */
/* Timed CPU attempts                                                        */

void *cpu_fp_worker_main(void *arg) {
  cpu_fp_worker_t *w = arg;
  cpu_fp_shared_t *sh = w->shared;
  while (atomic_load_explicit(&sh->start, memory_order_acquire) == 0) sched_yield();
  // Plain reads are valid only below the acquire loop. Before the gate opens, end_time still holds
  // its placeholder 0 and may be written at the same moment.
  const double end_time = sh->end_time;
  const cpu_fp_chunk_fn_t chunk = sh->chunk;
  const uint64_t per_chunk = sh->flops_per_chunk;
  /* The clock is read before each chunk; a chunk begun in time is counted. */
  while (now_seconds() < end_time) {
    // Using the result keeps the call from being optimised away. The credit follows once the chunk
    // has returned; a thread first scheduled after the deadline runs no chunk and adds 0.
    w->sink += chunk();
    w->flops += per_chunk;
  }
  return NULL;
}

void *cpu_int_worker_main(void *arg) {
  cpu_int_worker_t *w = arg;
  cpu_int_shared_t *sh = w->shared;
  while (atomic_load_explicit(&sh->start, memory_order_acquire) == 0) sched_yield();
  const double end_time = sh->end_time;
  const cpu_int_chunk_fn_t chunk = sh->chunk;
  const uint64_t per_chunk = sh->ops_per_chunk;
  while (now_seconds() < end_time) {
    // The seed moves on by the operations done so far, so successive chunks start from different
    // values: with the AVX2 kernel the offsets are 0, 524,288, 1,048,576 and so on.
    w->sink += chunk(w->seed + w->ops);
    w->ops += per_chunk;
  }
  return NULL;
}

/* A worker whose thread cannot be created is left out: it is never joined
 * and its zeroed record adds nothing. */
double run_fp_attempt(cpu_fp_kernel_t kernel, int workers, double duration) {
  // Expects at least one worker. calloc matters for the records: their counters and sinks are
  // added to without being set first.
  pthread_t *threads = calloc((size_t)workers, sizeof *threads);
  cpu_fp_worker_t *records = calloc((size_t)workers, sizeof *records);
  unsigned char *started = calloc((size_t)workers, 1);
  // free() accepts NULL, so one path serves whichever allocation failed. The 0.0 returned loses
  // against any real rate when the caller takes a maximum.
  if (!threads || !records || !started) {
    free(threads);
    free(records);
    free(started);
    return 0.0;
  }
  // Lives on this stack frame, which is valid because the function joins every started thread
  // before it returns.
  cpu_fp_shared_t shared;
  atomic_init(&shared.start, 0);
  shared.end_time = 0;
  shared.chunk = kernel.chunk;
  shared.flops_per_chunk = kernel.flops_per_chunk;
  for (int i = 0; i < workers; ++i) {
    records[i].shared = &shared;
    // The thread may run at once, so its record must be complete by now; it then waits at the gate
    // until all the others have been created.
    started[i] = pthread_create(&threads[i], NULL, cpu_fp_worker_main, &records[i]) == 0;
  }
  // Read after the creation loop, so the cost of starting threads is not part of the measured
  // time.
  const double t0 = now_seconds();
  // Must come before the release store: a worker let through earlier could read the deadline 0 and
  // quit without doing any work.
  shared.end_time = t0 + duration;
  atomic_store_explicit(&shared.start, 1, memory_order_release);
  uint64_t flops = 0;
  float sink = 0.0f;
  for (int i = 0; i < workers; ++i) {
    if (!started[i]) continue;
    pthread_join(threads[i], NULL);
    // The join makes the thread's final writes visible here.
    flops += records[i].flops;
    sink += records[i].sink;
  }
  g_cpu_sink += sink;
  // Measured up to the last join instead of assuming the requested duration. Chunks that run past
  // the deadline are counted in full, so their extra time has to be in the divisor too.
  const double elapsed = now_seconds() - t0;
  free(threads);
  free(records);
  free(started);
  // Billions of operations per second: 9e10 operations in 0.9 s give 100. If no thread could be
  // started, the total and the rate are 0.
  return elapsed > 0 ? (double)flops / elapsed / 1e9 : 0.0;
}

double run_int_attempt(cpu_int_kernel_t kernel, int workers, double duration) {
  pthread_t *threads = calloc((size_t)workers, sizeof *threads);
  cpu_int_worker_t *records = calloc((size_t)workers, sizeof *records);
  unsigned char *started = calloc((size_t)workers, 1);
  if (!threads || !records || !started) {
    free(threads);
    free(records);
    free(started);
    return 0.0;
  }
  cpu_int_shared_t shared;
  atomic_init(&shared.start, 0);
  shared.end_time = 0;
  shared.chunk = kernel.chunk;
  shared.ops_per_chunk = kernel.ops_per_chunk;
  for (int i = 0; i < workers; ++i) {
    records[i].shared = &shared;
    // Starting from i + 1 keeps worker 0 from getting seed 0. The product wraps modulo 2^64, and
    // since the multiplier is odd, different workers get different seeds.
    records[i].seed = (uint64_t)(i + 1) * 0x9E3779B97F4A7C15ull;
    started[i] = pthread_create(&threads[i], NULL, cpu_int_worker_main, &records[i]) == 0;
  }
  const double t0 = now_seconds();
  shared.end_time = t0 + duration;
  atomic_store_explicit(&shared.start, 1, memory_order_release);
  uint64_t ops = 0, sink = 0;
  for (int i = 0; i < workers; ++i) {
    if (!started[i]) continue;
    // Same protocol as the floating-point attempt: a record is read once its thread has ended.
    pthread_join(threads[i], NULL);
    ops += records[i].ops;
    sink += records[i].sink;
  }
  g_int_sink += sink;
  const double elapsed = now_seconds() - t0;
  free(threads);
  free(records);
  free(started);
  return elapsed > 0 ? (double)ops / elapsed / 1e9 : 0.0;
}

// Runs the attempts one after another, so they do not compete for processors. The requested
// durations add up to 3 x 0.55 + 0.9 + 0.9 = 3.45 s.
cpu_result_t measure_cpu(void) {
  cpu_result_t r;
  memset(&r, 0, sizeof r);
  const double bench_start = now_seconds();
  const cpu_fp_kernel_t fp = detect_fp_kernel();
  const cpu_int_kernel_t in = detect_int_kernel();
  const int workers = cpu_count();
  double best = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double g = run_fp_attempt(fp, 1, 0.55);
    // The highest of three attempts is kept, so a single disturbed one does not decide the figure;
    // the all-core rates below come from one attempt each.
    if (g > best) best = g;
  }
  r.single_core_fp_gflops = best;
  r.all_core_fp_gflops = run_fp_attempt(fp, workers, 0.9);
  r.all_core_int_gops = run_int_attempt(in, workers, 0.9);
  r.duration_seconds = now_seconds() - bench_start;
  // Points to a string literal, which outlives this function, so the result can be returned by
  // value.
  r.kernel = fp.name;
  r.integer_kernel = in.name;
  r.workers = workers;
  return r;
}

/* ------------------------------------------------------------------------ */
/* Memory                                                                    */

size_t stream_array_bytes(size_t total_mem) {
  size_t bytes = 134217728; /* 128 MiB */
  const size_t candidate = total_mem / 12;
  if (candidate > bytes) {
    bytes = candidate < 268435456 ? candidate : 268435456;
    bytes -= bytes % 64;
  }
  return bytes;
}

// A thirty-second of memory within 32 to 64 MiB: 1.5 GiB gives 48 MiB. At the upper limit the
// table has 16,777,216 four-byte entries, so its indexes fit in uint32_t.
size_t chase_table_bytes(size_t total_mem) {
  size_t bytes = 33554432; /* 32 MiB */
  const size_t candidate = total_mem / 32;
  if (candidate > bytes) bytes = candidate < 67108864 ? candidate : 67108864;
  return bytes;
}

/* Worker i of n over elements [0, e): equal shares, the last takes the rest. */
void mem_worker_range(int i, int n, size_t e, size_t *begin, size_t *end) {
  // n must be at least 1. Ten elements over three workers give a chunk of 3 and the ranges [0,3),
  // [3,6) and [6,10). With fewer elements than workers the chunk is 0 and the last worker gets
  // everything.
  const size_t chunk = e / (size_t)n;
  *begin = (size_t)i * chunk;
  *end = i == n - 1 ? e : (size_t)(i + 1) * chunk;
}

/* Counting: the nominal STREAM traffic per element, 16 bytes for copy (one
 * read, one write) and 24 for triad (two reads, one write); write-allocate
 * traffic is not counted. */
static void copy_pass(double *restrict a, const double *restrict b, size_t begin, size_t end) {
  // restrict promises that the arrays do not overlap, which lets the compiler vectorise without
  // checking for it; callers must keep that promise.
  for (size_t i = begin; i < end; ++i) a[i] = b[i];
}

static void triad_pass(double *restrict a, const double *restrict b, const double *restrict c, double scalar,
                       size_t begin, size_t end) {
  // With the fill values used here a triad writes 2.0 + 3.0 x 0.5 = 3.5 to each element.
  for (size_t i = begin; i < end; ++i) a[i] = b[i] + scalar * c[i];
}

void *memory_worker_main(void *arg) {
  mem_worker_t *w = arg;
  mem_shared_t *sh = w->shared;
  while (atomic_load_explicit(&sh->start, memory_order_acquire) == 0) sched_yield();
  const double end_time = sh->end_time;
  const size_t n = w->end - w->begin;
  /* One clock read per pass; a pass begun in time is completed and counted. */
  while (now_seconds() < end_time) {
    // The mode stays fixed for an attempt and is tested once per pass, outside the element loops,
    // so the test costs next to nothing.
    if (sh->mode == MEM_MODE_COPY) {
      copy_pass(w->a, w->b, w->begin, w->end);
      w->bytes += (uint64_t)n * 16;
    } else {
      triad_pass(w->a, w->b, w->c, sh->scalar, w->begin, w->end);
      w->bytes += (uint64_t)n * 24;
    }
    // Reads back one stored element per pass so that the result is used: 2.0 after a copy, 3.5
    // after a triad.
    w->sink += w->a[w->begin];
  }
  return NULL;
}

// Writes to a and only reads b and c, so attempts can follow one another on the same arrays
// without a refill. A worker that fails to start leaves its part of a untouched and adds no bytes.
double run_memory_attempt(mem_mode_t mode, int workers, double *a, const double *b, const double *c, size_t elements,
                          double duration) {
  pthread_t *threads = calloc((size_t)workers, sizeof *threads);
  mem_worker_t *records = calloc((size_t)workers, sizeof *records);
  unsigned char *started = calloc((size_t)workers, 1);
  if (!threads || !records || !started) {
    free(threads);
    free(records);
    free(started);
    return 0.0;
  }
  mem_shared_t shared;
  atomic_init(&shared.start, 0);
  shared.end_time = 0;
  shared.mode = mode;
  shared.scalar = 3.0;
  for (int i = 0; i < workers; ++i) {
    records[i].shared = &shared;
    records[i].a = a;
    records[i].b = b;
    records[i].c = c;
    // The range depends on the planned number of workers, so a failed start does not enlarge the
    // share of the others.
    mem_worker_range(i, workers, elements, &records[i].begin, &records[i].end);
    started[i] = pthread_create(&threads[i], NULL, memory_worker_main, &records[i]) == 0;
  }
  const double t0 = now_seconds();
  shared.end_time = t0 + duration;
  atomic_store_explicit(&shared.start, 1, memory_order_release);
  uint64_t bytes = 0;
  double sink = 0.0;
  for (int i = 0; i < workers; ++i) {
    if (!started[i]) continue;
    pthread_join(threads[i], NULL);
    bytes += records[i].bytes;
    sink += records[i].sink;
  }
  g_mem_sink += sink;
  const double elapsed = now_seconds() - t0;
  free(threads);
  free(records);
  free(started);
  // Mebibytes per second: 7,340,032,000 bytes are 7,000 MiB, and over 0.7 s that is 10,000.
  return elapsed > 0 ? (double)bytes * (1.0 / 1048576.0) / elapsed : 0.0;
}

/* One cycle through all entries in the order of a seeded Fisher-Yates
 * shuffle (the same on every run). */
void build_chase_cycle(uint32_t *next, uint32_t *order, size_t elements) {
  // Without this return, elements - 1 would wrap to the largest size_t. A single element is fine:
  // the shuffle does not run and next[0] becomes 0.
  if (elements == 0) return;
  for (size_t i = 0; i < elements; ++i) order[i] = (uint32_t)i;
  // Must be non-zero, or xorshift32 would return 0 forever.
  uint32_t rng = 0x12345678u;
  for (size_t i = elements - 1; i >= 1; --i) {
    // j lies in 0 to i inclusive, so an entry may stay where it is.
    const uint32_t j = xorshift32(&rng) % (uint32_t)(i + 1);
    const uint32_t t = order[i];
    order[i] = order[j];
    order[j] = t;
  }
  // Links neighbours of the shuffled order instead of using the shuffle itself as the table, which
  // could fall apart into short cycles that fit in a cache. The order {2, 0, 1} gives next[2] = 0
  // and next[0] = 1, and the closing line adds next[1] = 2.
  for (size_t i = 0; i + 1 < elements; ++i) next[order[i]] = order[i + 1];
  next[order[elements - 1]] = order[0];
}

double measure_pointer_chase_ns(size_t total_mem) {
  const size_t elements = chase_table_bytes(total_mem) / 4;
  uint32_t *next = aligned_alloc_bytes(64, elements * 4);
  uint32_t *order = malloc(elements * 4);
  if (!next || !order) {
    free(next);
    free(order);
    return 0.0;
  }
  build_chase_cycle(next, order, elements);
  // Sixteen full laps: a 32 MiB table has 8,388,608 entries and takes 134,217,728 steps.
  const uint64_t steps = (uint64_t)elements * 16;
  uint32_t index = 0;
  const double t0 = now_seconds();
  // The address of each load is the result of the one before, so the loads cannot overlap and the
  // time per step reflects latency, not bandwidth.
  for (uint64_t s = 0; s < steps; ++s) index = next[index];
  const double elapsed = now_seconds() - t0;
  // After whole laps the index is back at 0 and adds nothing, but the volatile write still makes
  // the compiler keep the loop.
  g_mem_sink += (double)index;
  free(next);
  free(order);
  // Nanoseconds per load: 13.4217728 s over 134,217,728 steps is 100 ns.
  return elapsed > 0 ? elapsed * 1e9 / (double)steps : 0.0;
}

memory_result_t measure_memory(void) {
  memory_result_t r;
  memset(&r, 0, sizeof r);
  // Set ahead of the allocations so that the early return also carries a printable string; its
  // rates stay 0 from the memset.
  r.method = "stream_copy_triad_pointer_chase";
  const double bench_start = now_seconds();
  const size_t total_mem = total_memory_bytes();
  size_t per_array_bytes = stream_array_bytes(total_mem);

  double *a, *b, *c;
  // All three arrays must exist at the same size. After a failure the ones obtained are released
  // before trying half the size, or they would take up the memory the retry needs.
  for (;;) {
    a = aligned_alloc_bytes(64, per_array_bytes);
    b = aligned_alloc_bytes(64, per_array_bytes);
    c = aligned_alloc_bytes(64, per_array_bytes);
    if (a && b && c) break;
    free(a);
    free(b);
    free(c);
    // Gives up once a size below 128 MiB has failed: starting from 256 MiB, the attempts are 256,
    // 128 and 64 MiB.
    if (per_array_bytes < 134217728) {
      r.duration_seconds = now_seconds() - bench_start;
      return r;
    }
    per_array_bytes = (per_array_bytes / 2) / 64 * 64;
  }

  const size_t elements = per_array_bytes / 8;
  // Writing every element makes the system supply the pages now, so first-touch page faults do not
  // fall into the timed passes.
  for (size_t i = 0; i < elements; ++i) {
    a[i] = 1.0;
    b[i] = 2.0;
    c[i] = 0.5;
  }
  const int workers = cpu_count();
  double copy_best = 0.0, triad_best = 0.0;
  // Copy and triad alternate, so a passing disturbance is less likely to spoil both attempts of
  // one kind.
  for (int round = 0; round < 2; ++round) {
    const double copy = run_memory_attempt(MEM_MODE_COPY, workers, a, b, c, elements, 0.7);
    if (copy > copy_best) copy_best = copy;
    const double triad = run_memory_attempt(MEM_MODE_TRIAD, workers, a, b, c, elements, 0.7);
    if (triad > triad_best) triad_best = triad;
  }
  // Runs on this thread alone, after the workers have been joined, with a table of its own. A
  // failed allocation there yields 0 and leaves the stream results intact.
  r.pointer_chase_ns = measure_pointer_chase_ns(total_mem);
  r.duration_seconds = now_seconds() - bench_start;
  free(a);
  free(b);
  free(c);
  r.copy_mib_s = copy_best;
  r.triad_mib_s = triad_best;
  // Size of one array, not of all three, and the size actually obtained after any halving.
  r.buffer_bytes = per_array_bytes;
  r.workers = workers;
  return r;
}

/* ------------------------------------------------------------------------ */
/* Output                                                                    */

/* The report's sections and keys, in the report's order, so that the main
 * program reads them with the report's own reader. */
void print_result(FILE *out, const cpu_result_t *cpu, const memory_result_t *mem) {
  // Commas are written by hand, so the last key of a section has none; keep that when adding keys.
  // The strings are printed without JSON escaping and must contain no quotes, backslashes or
  // control characters.
  fprintf(out, "{\n");
  fprintf(out, "  \"cpu\": {\n");
  fprintf(out, "    \"single_core_fp_gflops\": %.6f,\n", cpu->single_core_fp_gflops);
  fprintf(out, "    \"all_core_fp_gflops\": %.6f,\n", cpu->all_core_fp_gflops);
  fprintf(out, "    \"all_core_int_gops\": %.6f,\n", cpu->all_core_int_gops);
  fprintf(out, "    \"workers\": %d,\n", cpu->workers);
  fprintf(out, "    \"kernel\": \"%s\",\n", cpu->kernel);
  fprintf(out, "    \"integer_kernel\": \"%s\",\n", cpu->integer_kernel);
  fprintf(out, "    \"duration_seconds\": %.3f\n", cpu->duration_seconds);
  fprintf(out, "  },\n");
  fprintf(out, "  \"memory\": {\n");
  fprintf(out, "    \"copy_mib_s\": %.6f,\n", mem->copy_mib_s);
  fprintf(out, "    \"triad_mib_s\": %.6f,\n", mem->triad_mib_s);
  fprintf(out, "    \"pointer_chase_ns\": %.6f,\n", mem->pointer_chase_ns);
  fprintf(out, "    \"buffer_bytes\": %zu,\n", mem->buffer_bytes);
  fprintf(out, "    \"workers\": %d,\n", mem->workers);
  fprintf(out, "    \"method\": \"%s\",\n", mem->method);
  fprintf(out, "    \"duration_seconds\": %.3f\n", mem->duration_seconds);
  fprintf(out, "  }\n");
  fprintf(out, "}\n");
}

// One non-zero sink is enough for a result of 0. The sinks accumulate over all attempts, so this
// is meaningful only after measurements have run.
int sinks_all_zero(void) { return g_cpu_sink == 0.0f && g_mem_sink == 0.0 && g_int_sink == 0; }
