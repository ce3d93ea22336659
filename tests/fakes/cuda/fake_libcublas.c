// SPDX-License-Identifier: Apache-2.0
/* Fake cuBLAS (libcublas.so.13): cublasGemmEx checks its arguments against
 * the precision table and costs simulated device time per precision. */
#include "fake_device.h"
#include "fake_scenario.h"

// Stands in for the library's create, multiply and destroy calls without computing a product: a
// multiply validates its arguments and moves the fake device clock forward. One static token
// serves as the handle, so a caller has to create it before multiplying, and a second create
// returns the same pointer. Scenario settings choose the failures and the simulated times.
static int handle_token, handle_live;

int cublasCreate_v2(void **handle) {
  if (fake_has("cublas_create_fail")) return (int)fake_num("cublas_create_fail", 1);
  handle_live = 1;
  *handle = &handle_token;
  return 0;
}

int cublasDestroy_v2(void *handle) {
  if (handle != &handle_token || !handle_live) {
    FAKE_MISUSE("cublas", "cublasDestroy_v2 of %p", handle);
    return 1;
  }
  handle_live = 0;
  return 0;
}

static const struct {
  const char *name;
  int abtype, ctype, compute;
  double ms;
} precisions[] = {
    {"fp32", 0, 0, 68, 20},  {"tf32", 0, 0, 77, 10}, {"fp16", 2, 2, 68, 5},
    {"bf16", 14, 14, 68, 5}, {"int8", 3, 10, 72, 4},
};

int cublasGemmEx(void *handle, int transa, int transb, int m, int n, int k, const void *alpha, const void *a, int atype,
                 int lda, const void *b, int btype, int ldb, const void *beta, void *c, int ctype, int ldc, int compute,
                 int algo) {
  int p = -1;
  for (int i = 0; i < (int)(sizeof precisions / sizeof precisions[0]); i++)
    if (precisions[i].abtype == atype && precisions[i].abtype == btype && precisions[i].ctype == ctype &&
        precisions[i].compute == compute)
      p = i;
  // Four bytes per element are required of all three buffers whatever the precision: m = 1024
  // needs 4194304 bytes each, even for int8 inputs.
  size_t need = (size_t)m * (size_t)m * 4;
  // Selects how alpha and beta are read: as int32 for compute type 72, as float for the others.
  int integer = compute == 72;
  if (p < 0 || handle != &handle_token || !handle_live || (transa != 0 && transa != 1) || transb != 0 || m <= 0 ||
      n != m || k != m || lda != m || ldb != m || ldc != m || algo != -1 || !is_one(alpha, integer) ||
      !is_zero(beta, integer) || fake_device_bytes(a) < need || fake_device_bytes(b) < need ||
      fake_device_bytes(c) < need || a == b || b == c || a == c) {
    FAKE_MISUSE("cublas", "cublasGemmEx(transa %d, transb %d, m %d n %d k %d, types %d/%d/%d/%d, ld %d/%d/%d, algo %d)",
                transa, transb, m, n, k, atype, btype, ctype, compute, lda, ldb, ldc, algo);
    return 7; /* CUBLAS_STATUS_INVALID_VALUE */
  }
  const char *name = precisions[p].name;
  if (fake_lists("unsupported", name)) return 15; /* CUBLAS_STATUS_NOT_SUPPORTED */
  // Rejects a precision for transa 0 alone, so the same call with transa 1 can still succeed.
  if (transa == 0 && fake_lists("notrans", name)) return 15;
  char key[16];
  // The key lets a scenario replace the table's time: ms_fp32 overrides the default of 20.
  snprintf(key, sizeof key, "ms_%s", name);
  fake_advance_ms(fake_num(key, precisions[p].ms));
  return 0;
}

__attribute__((destructor)) static void check_release(void) {
  if (fake_has("check_release") && handle_live) FAKE_MISUSE("cublas", "handle not destroyed");
}
