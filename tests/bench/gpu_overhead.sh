#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Judges the GPU helper's measurement overhead by hand (not a timed test).
# Through the test shim, llvmpipe performs the helper's buffer copies with the
# CPU, so a plain memcpy of the same size and count is what the copy itself
# costs; the ratio shows what submission, fence wait and driver add.
# Usage: tests/bench/gpu_overhead.sh [build-dir]
set -eu
build=${1:-build}
helper=$build/tools/vulkan_gpu_bench
shim=$build/fakes/vulkan_shim
icd=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
for f in "$helper" "$shim/libvulkan.so.1" "$icd"; do
  [ -e "$f" ] || { echo "missing $f (build the project with tests, install mesa-vulkan-drivers)" >&2; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat >"$tmp/memcpy.c" <<'C'
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}
/* Same counting as the helper: each copied byte once. */
static double rate(char *dst, const char *src, size_t size, int count) {
  double t = now();
  for (int i = 0; i < count; ++i) {
    memcpy(dst, src, size);
    __asm__ volatile("" : : "r"(dst) : "memory");
  }
  return (double)size * count / (now() - t) / 1e9;
}
int main(void) {
  size_t size = 64u << 20;
  char *a = malloc(size), *b = malloc(size), *c = malloc(size);
  if (!a || !b || !c) return 1;
  memset(a, 0x5A, size); memset(b, 0, size); memset(c, 0, size);
  rate(b, a, size, 16);
  printf("%f %f %f\n", rate(c, b, size, 256), rate(b, a, size, 128), rate(a, b, size, 128));
  return 0;
}
C
cc -O2 -o "$tmp/memcpy" "$tmp/memcpy.c"

out=$(LD_LIBRARY_PATH=$shim VK_ICD_FILENAMES=$icd "$helper")
field() { printf '%s\n' "$out" | sed -n "s/^  \"$1\": \\(.*\\),\$/\\1/p"; }
echo "helper: $(printf '%s\n' "$out" | sed -n 's/^  "notes": //p')"
ref=$("$tmp/memcpy")
printf '%-17s %12s %12s %8s\n' direction "helper GB/s" "memcpy GB/s" ratio
set -- $ref
for k in device_copy_gb_s upload_gb_s download_gb_s; do
  printf '%s %s %s\n' "$k" "$(field $k)" "$1"
  shift
done | awk '{ printf "%-17s %12.3f %12.3f %8.2f\n", $1, $2, $3, ($3 > 0 ? $2 / $3 : 0) }'
