// SPDX-License-Identifier: Apache-2.0
/* Scenario of the fake CUDA libraries, read from the FAKE_CUDA environment
 * variable: comma-separated tokens, each "key" or "key=value", where a value
 * may list several items joined by '+'. Only the fakes read it. */
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Copies the value of key into buf (empty for a bare key); 1 when present. */
static inline int fake_get(const char *key, char *buf, size_t len) {
  const char *s = getenv("FAKE_CUDA");
  size_t klen = strlen(key);
  if (!s) return 0;
  while (*s) {
    const char *end = strchr(s, ',');
    size_t tlen = end ? (size_t)(end - s) : strlen(s);
    if (tlen >= klen && strncmp(s, key, klen) == 0 && (tlen == klen || s[klen] == '=')) {
      size_t vlen = tlen > klen ? tlen - klen - 1 : 0;
      if (vlen >= len) vlen = len - 1;
      memcpy(buf, s + klen + (tlen > klen ? 1 : 0), vlen);
      buf[vlen] = '\0';
      return 1;
    }
    s += tlen;
    if (*s == ',') s++;
  }
  return 0;
}

static inline int fake_has(const char *key) {
  char buf[8];
  return fake_get(key, buf, sizeof buf);
}

static inline double fake_num(const char *key, double fallback) {
  char buf[64];
  return fake_get(key, buf, sizeof buf) && buf[0] ? strtod(buf, NULL) : fallback;
}

/* 1 when the value of key lists item ("key=a+b" lists "a" and "b"). */
static inline int fake_lists(const char *key, const char *item) {
  char buf[512];
  if (!fake_get(key, buf, sizeof buf)) return 0;
  size_t ilen = strlen(item);
  for (char *p = buf; *p;) {
    char *end = strchr(p, '+');
    size_t plen = end ? (size_t)(end - p) : strlen(p);
    if (plen == ilen && strncmp(p, item, ilen) == 0) return 1;
    if (!end) break;
    p = end + 1;
  }
  return 0;
}

/* A wrong call is reported on standard error, which the tests require to be
 * empty, and answered with an error status. */
#define FAKE_MISUSE(lib, ...)          \
  do {                                 \
    fprintf(stderr, "fake-%s: ", lib); \
    fprintf(stderr, __VA_ARGS__);      \
    fputc('\n', stderr);               \
  } while (0)
