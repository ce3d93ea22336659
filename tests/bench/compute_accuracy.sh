#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Accuracy of the native compute helper: its figures beside small reference
# programs built here, from one run, and the ratios helper/reference.
#   tests/bench/compute_accuracy.sh [BUILD_DIR]
# References (gcc -O3 -march=native):
#   fp      an AVX2/FMA peak loop with 12 independent 8-float accumulators,
#           best of 3 x 0.55 s on one thread, then 0.9 s on every processor;
#   stream  STREAM-style copy and triad with OpenMP over the helper's array
#           size and thread count, best of 10 passes, 16/24 bytes per element;
#   chase   a dependent walk of one random cycle (Sattolo) through a table of
#           the helper's size, 4 laps.
# Targets: single-core FP >= 0.90 of the peak loop; copy, triad and the chase
# within 10%. Run by hand on a quiet machine; it takes about a minute.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(realpath "${1:-$root/build}")
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 1; }

cmake --build "$build" --target native_bench -j2 >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat >"$tmp/ref.c" <<'C'
#define _GNU_SOURCE
#include <immintrin.h>
#include <omp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

volatile float fsink;
volatile double dsink;

/* 12 accumulators hide the FMA latency on every current x86 core. */
static uint64_t fma_loop(double seconds) {
  __m256 a[12];
  for (int k = 0; k < 12; ++k) a[k] = _mm256_set1_ps(1.0f + k * 0.01f);
  const __m256 m = _mm256_set1_ps(1.000001f), c = _mm256_set1_ps(0.500001f);
  uint64_t iters = 0;
  const double end = now() + seconds;
  while (now() < end) {
    for (int i = 0; i < 4096; ++i)
      for (int k = 0; k < 12; ++k) a[k] = _mm256_fmadd_ps(a[k], m, c);
    iters += 4096;
  }
  __m256 s = a[0];
  for (int k = 1; k < 12; ++k) s = _mm256_add_ps(s, a[k]);
  float l[8];
  _mm256_storeu_ps(l, s);
  fsink += l[0];
  return iters * 12 * 8 * 2;
}

static void *fma_thread(void *arg) {
  *(uint64_t *)arg = fma_loop(0.9);
  return NULL;
}

int main(int argc, char **argv) {
  const char *what = argv[1];
  if (!strcmp(what, "fp")) {
    double best = 0;
    for (int r = 0; r < 3; ++r) {
      double t0 = now();
      uint64_t f = fma_loop(0.55);
      double g = f / (now() - t0) / 1e9;
      if (g > best) best = g;
    }
    int n = (int)sysconf(_SC_NPROCESSORS_ONLN);
    pthread_t th[256];
    uint64_t flops[256] = {0};
    if (n > 256) n = 256;
    double t0 = now();
    for (int i = 0; i < n; ++i) pthread_create(&th[i], NULL, fma_thread, &flops[i]);
    uint64_t total = 0;
    for (int i = 0; i < n; ++i) {
      pthread_join(th[i], NULL);
      total += flops[i];
    }
    printf("cpu.single_core_fp_gflops %f\ncpu.all_core_fp_gflops %f\n", best, total / (now() - t0) / 1e9);
  } else if (!strcmp(what, "stream")) {
    size_t bytes = strtoull(argv[2], 0, 10), n = bytes / 8;
    omp_set_num_threads(atoi(argv[3]));
    double *a = aligned_alloc(64, bytes), *b = aligned_alloc(64, bytes), *c = aligned_alloc(64, bytes);
#pragma omp parallel for schedule(static)
    for (size_t i = 0; i < n; ++i) a[i] = 1.0, b[i] = 2.0, c[i] = 0.5;
    double copy = 1e30, triad = 1e30;
    for (int r = 0; r < 10; ++r) {
      double t0 = now();
#pragma omp parallel for schedule(static)
      for (size_t i = 0; i < n; ++i) a[i] = b[i];
      double t1 = now();
#pragma omp parallel for schedule(static)
      for (size_t i = 0; i < n; ++i) a[i] = b[i] + 3.0 * c[i];
      double t2 = now();
      if (t1 - t0 < copy) copy = t1 - t0;
      if (t2 - t1 < triad) triad = t2 - t1;
      dsink += a[r];
    }
    printf("memory.copy_mib_s %f\nmemory.triad_mib_s %f\n", 16.0 * n / 1048576 / copy, 24.0 * n / 1048576 / triad);
  } else if (!strcmp(what, "chase")) {
    size_t n = strtoull(argv[2], 0, 10) / 4;
    uint32_t *next = aligned_alloc(64, n * 4);
    for (size_t i = 0; i < n; ++i) next[i] = (uint32_t)i;
    uint64_t x = 88172645463325252ull; /* Sattolo: one cycle through all entries */
    for (size_t i = n - 1; i > 0; --i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      size_t j = x % i;
      uint32_t t = next[i];
      next[i] = next[j], next[j] = t;
    }
    uint64_t steps = (uint64_t)n * 4;
    uint32_t idx = 0;
    double t0 = now();
    for (uint64_t s = 0; s < steps; ++s) idx = next[idx];
    double t = now() - t0;
    dsink += idx;
    printf("memory.pointer_chase_ns %f\n", t * 1e9 / steps);
  }
  return 0;
}
C
gcc -O3 -march=native -fopenmp -pthread -o "$tmp/ref" "$tmp/ref.c"

echo "== native helper ($build/tools/native_bench)"
helper=$("$build/tools/native_bench")
echo "$helper"
num() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])["memory"][sys.argv[2]])' "$helper" "$1"; }
buffer=$(num buffer_bytes)
workers=$(num workers)
phys=$(($(getconf _PHYS_PAGES) * $(getconf PAGESIZE)))
chase=$((phys / 32 > 33554432 ? (phys / 32 < 67108864 ? phys / 32 : 67108864) : 33554432))

echo "== references (array $buffer bytes, $workers threads, chase table $chase bytes)"
ref=$("$tmp/ref" fp; "$tmp/ref" stream "$buffer" "$workers"; "$tmp/ref" chase "$chase")
echo "$ref"
echo "== load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$helper" "$ref" <<'PY'
import json, sys
helper = json.loads(sys.argv[1])
ref = dict((k, float(v)) for k, v in (line.split() for line in sys.argv[2].splitlines()))
rows = [("cpu.single_core_fp_gflops", ">= 0.90", lambda r: r >= 0.90),
        ("cpu.all_core_fp_gflops", "(none)", lambda r: True),
        ("memory.copy_mib_s", "0.90-1.10", lambda r: 0.9 <= r <= 1.1),
        ("memory.triad_mib_s", "0.90-1.10", lambda r: 0.9 <= r <= 1.1),
        ("memory.pointer_chase_ns", "0.90-1.10", lambda r: 0.9 <= r <= 1.1)]
print(f"{'figure':<26}{'helper':>14}{'reference':>14}{'ratio':>8}  target")
for key, target, ok in rows:
    section, name = key.split(".")
    h, r = float(helper[section][name]), ref[key]
    ratio = h / r if r else float("nan")
    print(f"{key:<26}{h:>14.3f}{r:>14.3f}{ratio:>8.3f}  {target}{'' if ok(ratio) else '  MISSED'}")
PY
