// SPDX-License-Identifier: Apache-2.0
/*
 * native_bench: what the helper's main and its unit tests share. The result
 * records carry the names of the report's JSON keys, which print_result
 * writes under the report's "cpu" and "memory" sections.
 */
#ifndef TORVANE_NATIVE_BENCH_H
#define TORVANE_NATIVE_BENCH_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  double single_core_fp_gflops;
  double all_core_fp_gflops;
  double all_core_int_gops;
  int workers;
  const char *kernel;
  const char *integer_kernel;
  double duration_seconds;
} cpu_result_t;

typedef struct {
  double copy_mib_s;
  double triad_mib_s;
  double pointer_chase_ns;
  size_t buffer_bytes;
  int workers;
  const char *method;
  double duration_seconds;
} memory_result_t;

/* The whole measurement, and its one JSON object. */
cpu_result_t measure_cpu(void);
memory_result_t measure_memory(void);
void print_result(FILE *out, const cpu_result_t *cpu, const memory_result_t *mem);
/* Whether no kernel left a trace in the sinks (then the exit status is 1). */
int sinks_all_zero(void);

/* Feature test, with the two queries passed in so that it can be checked
 * against chosen register values. */
typedef void (*cpuid_query_fn_t)(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
typedef uint64_t (*xgetbv_query_fn_t)(uint32_t index);
int cpu_has_avx2_fma_with(cpuid_query_fn_t cpuid, xgetbv_query_fn_t xgetbv);
int cpu_has_avx2_fma(void);

/* CPU chunk kernels and the timed attempt. */
typedef float (*cpu_fp_chunk_fn_t)(void);
typedef uint64_t (*cpu_int_chunk_fn_t)(uint64_t seed);

typedef struct {
  cpu_fp_chunk_fn_t chunk;
  uint64_t flops_per_chunk;
  const char *name;
} cpu_fp_kernel_t;

typedef struct {
  cpu_int_chunk_fn_t chunk;
  uint64_t ops_per_chunk;
  const char *name;
} cpu_int_kernel_t;

extern const float fp_chunk_factor;
extern const float fp_chunk_addend;
float avx2_fma_chunk(void);
float sse_chunk(void);
uint64_t avx2_int_chunk(uint64_t seed);
uint64_t sse_int_chunk(uint64_t seed);
cpu_fp_kernel_t detect_fp_kernel(void);
cpu_int_kernel_t detect_int_kernel(void);
double run_fp_attempt(cpu_fp_kernel_t kernel, int workers, double duration);
int cpu_count(void);

/* Memory: sizes, worker ranges, the stream attempt and the chase cycle. */
typedef enum { MEM_MODE_COPY = 0, MEM_MODE_TRIAD = 1 } mem_mode_t;

size_t stream_array_bytes(size_t total_mem);
size_t chase_table_bytes(size_t total_mem);
void mem_worker_range(int i, int n, size_t e, size_t *begin, size_t *end);
double run_memory_attempt(mem_mode_t mode, int workers, double *a, const double *b, const double *c, size_t elements,
                          double duration);
uint32_t xorshift32(uint32_t *state);
void build_chase_cycle(uint32_t *next, uint32_t *order, size_t elements);

#ifdef __cplusplus
}
#endif

#endif
