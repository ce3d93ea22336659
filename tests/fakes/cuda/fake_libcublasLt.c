// SPDX-License-Identifier: Apache-2.0
/* Fake cuBLASLt (libcublasLt.so.13): int8 matmul with the transpose
 * combination taken from the descriptor; combinations can fail or cost
 * different simulated time. */
#include "fake_device.h"
#include "fake_scenario.h"

// Models an int8 multiply through objects kept in fixed static tables: a caller creates a handle,
// a descriptor and layouts, sets both transpose attributes, and then multiplies. Each descriptor
// or layout pointer is the address of a table slot, whose live flag decides whether later calls
// accept it. The multiply computes no product; it checks its arguments against the tables and
// advances the fake device clock by a time that depends on the transpose pair.
#define MAX_OBJECTS 8

static int handle_token, handle_live;
static struct { int live, compute, scale, transa, transb, set_a, set_b; } descs[MAX_OBJECTS];
static struct {
  int live, type;
  uint64_t rows, cols;
  int64_t ld;
} layouts[MAX_OBJECTS];

int cublasLtCreate(void **handle) {
  if (fake_has("lt_create_fail")) return 1;
  handle_live = 1;
  *handle = &handle_token;
  return 0;
}

int cublasLtDestroy(void *handle) {
  if (handle != &handle_token || !handle_live) {
    FAKE_MISUSE("cublasLt", "cublasLtDestroy of %p", handle);
    return 1;
  }
  handle_live = 0;
  return 0;
}

int cublasLtMatmulDescCreate(void **desc, int compute, int scale) {
  for (int i = 0; i < MAX_OBJECTS; i++) {
    if (!descs[i].live) {
      descs[i].live = 1, descs[i].compute = compute, descs[i].scale = scale;
      // Slots are reused, so these flags must be cleared; otherwise a new descriptor would pass
      // the multiply's check on attributes set for its predecessor.
      descs[i].set_a = descs[i].set_b = 0;
      *desc = &descs[i];
      return 0;
    }
  }
  FAKE_MISUSE("cublasLt", "too many descriptors");
  return 1;
}

// Compares addresses without dereferencing, so a null, foreign or already destroyed pointer gives
// -1.
static int desc_index(const void *d) {
  for (int i = 0; i < MAX_OBJECTS; i++)
    if (d == &descs[i] && descs[i].live) return i;
  return -1;
}

int cublasLtMatmulDescDestroy(void *desc) {
  int i = desc_index(desc);
  if (i < 0) {
    FAKE_MISUSE("cublasLt", "cublasLtMatmulDescDestroy of %p", desc);
    return 7;
  }
  descs[i].live = 0;
  return 0;
}

int cublasLtMatmulDescSetAttribute(void *desc, int attribute, const void *buf, size_t size) {
  int i = desc_index(desc);
  // Attribute 3 carries transa and 4 carries transb, each as a 4-byte integer.
  if (i < 0 || size != 4 || (attribute != 3 && attribute != 4)) {
    FAKE_MISUSE("cublasLt", "cublasLtMatmulDescSetAttribute(%d, size %zu)", attribute, size);
    return 7;
  }
  int32_t v = *(const int32_t *)buf;
  if (attribute == 3) descs[i].transa = v, descs[i].set_a = 1;
  if (attribute == 4) descs[i].transb = v, descs[i].set_b = 1;
  return 0;
}

int cublasLtMatrixLayoutCreate(void **layout, int type, uint64_t rows, uint64_t cols, int64_t ld) {
  if (fake_has("layout_fail")) return 1;
  for (int i = 0; i < MAX_OBJECTS; i++) {
    if (!layouts[i].live) {
      layouts[i].live = 1, layouts[i].type = type, layouts[i].rows = rows, layouts[i].cols = cols, layouts[i].ld = ld;
      *layout = &layouts[i];
      return 0;
    }
  }
  FAKE_MISUSE("cublasLt", "too many layouts");
  return 1;
}

static int layout_index(const void *l) {
  for (int i = 0; i < MAX_OBJECTS; i++)
    if (l == &layouts[i] && layouts[i].live) return i;
  return -1;
}

int cublasLtMatrixLayoutDestroy(void *layout) {
  int i = layout_index(layout);
  if (i < 0) {
    FAKE_MISUSE("cublasLt", "cublasLtMatrixLayoutDestroy of %p", layout);
    return 7;
  }
  layouts[i].live = 0;
  return 0;
}

static int layout_ok(int i, int type, uint64_t n) {
  return i >= 0 && layouts[i].type == type && layouts[i].rows == n && layouts[i].cols == n &&
         layouts[i].ld == (int64_t)n;
}

int cublasLtMatmul(void *handle, void *desc, const void *alpha, const void *a, void *la, const void *b, void *lb,
                   const void *beta, const void *c, void *lc, void *d, void *ld, const void *algo, void *workspace,
                   size_t workspace_bytes, void *stream) {
  int di = desc_index(desc), ia = layout_index(la), ib = layout_index(lb), ic = layout_index(lc);
  // The size comes from a's layout; when that is unknown n becomes 0, and the call is rejected
  // below.
  uint64_t n = ia >= 0 ? layouts[ia].rows : 0;
  size_t need = (size_t)(n * n * 4);
  // The di >= 0 test has to precede the descs[di] reads, because a failed lookup gives -1. The
  // result must go in place: d and ld equal c and lc. A workspace needs a positive size backed by
  // device memory; without one the size must be 0.
  int ok = handle == &handle_token && handle_live && di >= 0 && descs[di].compute == 72 && descs[di].scale == 10 &&
           descs[di].set_a && descs[di].set_b && layout_ok(ia, 3, n) && layout_ok(ib, 3, n) && layout_ok(ic, 10, n) &&
           d == c && ld == lc && algo == NULL && stream == NULL && is_one(alpha, 1) && is_zero(beta, 1) && n > 0 &&
           fake_device_bytes(a) >= need && fake_device_bytes(b) >= need && fake_device_bytes(c) >= need &&
           (workspace ? fake_device_bytes(workspace) >= workspace_bytes && workspace_bytes > 0 : workspace_bytes == 0);
  if (!ok) {
    FAKE_MISUSE("cublasLt", "cublasLtMatmul with wrong arguments");
    return 7;
  }
  char combo[3] = {descs[di].transa ? 'T' : 'N', descs[di].transb ? 'T' : 'N', '\0'};
  if (fake_lists("lt_fail", combo)) return 15;
  char key[16];
  snprintf(key, sizeof key, "ms_lt_%s", combo);
  // By default TN costs 2 ms and the other three pairs 4 ms; a key such as ms_lt_TN overrides
  // that.
  fake_advance_ms(fake_num(key, combo[0] == 'T' && combo[1] == 'N' ? 2 : 4));
  return 0;
}

__attribute__((destructor)) static void check_release(void) {
  if (!fake_has("check_release")) return;
  int live = handle_live;
  // Live flags are 0 or 1, so the sum is a count: a handle, one descriptor and two layouts left
  // over give 4.
  for (int i = 0; i < MAX_OBJECTS; i++) live += descs[i].live + layouts[i].live;
  if (live) FAKE_MISUSE("cublasLt", "%d objects not released", live);
}
