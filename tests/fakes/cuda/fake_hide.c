// SPDX-License-Identifier: Apache-2.0
/* Preloaded beside the fake CUDA libraries: makes libraries and symbols named
 * in FAKE_CUDA "hide=..." unloadable or unresolvable, also the real toolkit's
 * (which the helper would otherwise find by absolute path or the ld cache). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

#include "fake_scenario.h"

typedef void *(*dlopen_fn)(const char *, int);
typedef void *(*dlsym_fn)(void *, const char *);

static dlsym_fn real_dlsym(void) {
  static dlsym_fn fn;
  if (!fn) fn = (dlsym_fn)dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34");
  if (!fn) fn = (dlsym_fn)dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.2.5");
  return fn;
}

/* "hide=libcudart" hides every file whose name begins "libcudart.so". */
static int hidden_library(const char *path) {
  const char *base = strrchr(path, '/');
  base = base ? base + 1 : path;
  const char *so = strstr(base, ".so");
  if (!so) return 0;
  char stem[256];
  size_t len = (size_t)(so - base);
  if (len >= sizeof stem) return 0;
  memcpy(stem, base, len);
  stem[len] = '\0';
  return fake_lists("hide", stem);
}

void *dlopen(const char *file, int mode) {
  static dlopen_fn real;
  if (!real) real = (dlopen_fn)real_dlsym()(RTLD_NEXT, "dlopen");
  if (file && hidden_library(file)) return NULL;
  return real(file, mode);
}

/* The real dlsym resolves RTLD_NEXT from its caller's address. The call
 * below must therefore be a tail call (a jump, built with -O2), so that the
 * caller it sees is this function's caller: AddressSanitizer's start-up
 * looks up the functions it wraps that way, and from here it would find its
 * own wrappers and spin. */
void *dlsym(void *handle, const char *name) {
  if (fake_lists("hide", name)) return NULL;
  return real_dlsym()(handle, name);
}
