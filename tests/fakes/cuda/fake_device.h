// SPDX-License-Identifier: Apache-2.0
/* What the fake cuBLAS libraries use of the fake runtime (loaded before them
 * with RTLD_GLOBAL): its device clock and allocation table. */
#pragma once

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>

static inline void fake_advance_ms(double ms) {
  void (*fn)(double) = (void (*)(double))dlsym(RTLD_DEFAULT, "fake_cuda_advance_ms");
  if (fn) fn(ms);
}

static inline size_t fake_device_bytes(const void *p) {
  size_t (*fn)(const void *) = (size_t(*)(const void *))dlsym(RTLD_DEFAULT, "fake_cuda_device_bytes");
  return fn ? fn(p) : 0;
}

static inline int is_one(const void *scalar, int integer) {
  return integer ? *(const int32_t *)scalar == 1 : *(const float *)scalar == 1.0f;
}
static inline int is_zero(const void *scalar, int integer) {
  return integer ? *(const int32_t *)scalar == 0 : *(const float *)scalar == 0.0f;
}
