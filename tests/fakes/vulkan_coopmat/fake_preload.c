// SPDX-License-Identifier: Apache-2.0
/* Preloaded beside the fake Vulkan loader. It makes the monotonic clock
 * virtual so that the fake decides how long each submission takes, and, with
 * TORVANE_FAKE_VULKAN_HIDE set, makes every libvulkan.so* fail to open. Until
 * the fake sets it, the virtual clock advances 0.25 s per reading. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static long long virtual_ns;
static int held;

EXPORT void torvane_fake_clock_set(long long ns) {
  virtual_ns = ns;
  held = 1;
}

EXPORT int clock_gettime(clockid_t id, struct timespec *ts) {
  if (id != CLOCK_MONOTONIC) return (int)syscall(SYS_clock_gettime, id, ts);
  ts->tv_sec = virtual_ns / 1000000000;
  ts->tv_nsec = virtual_ns % 1000000000;
  if (!held) virtual_ns += 250000000;
  return 0;
}

EXPORT void *dlopen(const char *file, int flags) {
  static void *(*real_dlopen)(const char *, int);
  if (!real_dlopen) real_dlopen = (void *(*)(const char *, int))dlsym(RTLD_NEXT, "dlopen");
  const char *hide = getenv("TORVANE_FAKE_VULKAN_HIDE");
  if (file && hide && *hide && strncmp(file, "libvulkan.so", 12) == 0) return NULL;
  return real_dlopen(file, flags);
}
