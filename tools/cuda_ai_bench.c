// SPDX-License-Identifier: Apache-2.0
/* cuda_ai_bench: cuBLAS / cuBLASLt matrix-multiply throughput and device copy
 * bandwidth on an NVIDIA GPU. Every NVIDIA library is opened by name at run
 * time, so the program links only libc and libdl and still prints a complete
 * result (with "available": false and a note) where they are missing.
 * Prints one JSON object on standard output; always exits with status 0. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* The few CUDA types and constants this program needs, as the CUDA, cuBLAS
 * and cuBLASLt interfaces define them. */
typedef int cu_result_t;
typedef int cu_device_t;
typedef int cuda_error_t;
typedef int cublas_status_t;
// Handles are opaque here: the program receives them from a create call and only passes them back
// to the same library.
typedef void *cublas_handle_t;
typedef void *cublaslt_handle_t;
typedef void *cublaslt_matmul_desc_t;
typedef void *cublaslt_matrix_layout_t;
typedef void *cuda_event_t;
typedef void *cuda_stream_t;

// These values go to the libraries as plain ints, so a wrong one still compiles and shows up only
// at run time.
enum {
  CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR = 75,
  CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR = 76,
  CUDA_R_32F = 0,
  CUDA_R_16F = 2,
  CUDA_R_8I = 3,
  CUDA_R_32I = 10,
  CUDA_R_16BF = 14,
  CUBLAS_COMPUTE_32F = 68,
  CUBLAS_COMPUTE_32I = 72,
  CUBLAS_COMPUTE_32F_FAST_TF32 = 77,
  CUBLAS_OP_N = 0,
  CUBLAS_OP_T = 1,
  CUBLAS_GEMM_DEFAULT = -1,
  CUBLASLT_MATMUL_DESC_TRANSA = 3,
  CUBLASLT_MATMUL_DESC_TRANSB = 4,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
};

#define SMALL_N 4096
#define LARGE_N 8192
#define SMALL_N_FREE_LIMIT ((size_t)1280 * 1024 * 1024) /* below this much free memory, n = 4096 */
#define ELEMENT_BYTES 4
// Scratch memory for cuBLASLt only; measure carries on with none if it cannot be allocated.
#define LT_WORKSPACE_BYTES ((size_t)32 * 1024 * 1024)
// Length aimed at for one timed run. The iteration limits below win over it, so a very fast GEMM
// ends sooner and a slow one runs at least once.
#define GEMM_WINDOW_SECONDS 0.35
#define GEMM_MIN_ITERATIONS 1
#define GEMM_MAX_ITERATIONS 64
#define COPY_ITERATIONS 8
// Repeated through A and B, so an int8 element is 60. With n = 8192 one int32 result is 8192 * 60
// * 60 = 29491200, far below overflow.
#define FILL_BYTE 0x3c
#define NOTES_BYTES 512
// One slot for each precision tried: fp32, tf32, fp16, bf16 and int8. A further precision needs a
// larger value, or run_gemm returns without recording it.
#define MAX_GEMM 5

// An entry is claimed before its GEMM is tried, so tflops and iterations mean something only when
// supported is 1. precision is not copied and must outlive the result; the callers pass string
// literals.
typedef struct {
  const char *precision;
  double tflops;
  int iterations;
  int supported;
} gemm_result_t;

// Must be zeroed before use: append_note relies on notes being terminated, and values that were
// never measured are printed as 0 or as empty strings.
typedef struct {
  int available;
  char device[256];
  char compute_capability[16];
  char cuda_version[16];
  uint64_t memory_total_bytes;
  int gemm_n;
  gemm_result_t gemm[MAX_GEMM];
  int gemm_count;
  double d2d_gb_s, h2d_gb_s, d2h_gb_s;
  double duration_seconds;
  char notes[NOTES_BYTES];
} result_t;

// One operation to be timed; returns 0 on success. ctx points to the context struct that the
// operation expects, and nothing checks that the two match.
typedef int (*timed_op_t)(void *ctx);

// Arguments of one cublasGemmEx call on square matrices of order n. A and B share one element
// type, and alpha and beta must point to values that fit the compute type.
typedef struct {
  cublas_handle_t handle;
  int n;
  int transa;
  void *a, *b, *c;
  int abtype, ctype, compute;
  const void *alpha, *beta;
} gemm_ctx_t;

// Borrows everything it points to: run_lt_int8 owns the handle, descriptor and layouts, measure
// owns the buffers.
typedef struct {
  cublaslt_handle_t handle;
  cublaslt_matmul_desc_t desc;
  cublaslt_matrix_layout_t la, lb, lc;
  void *a, *b, *c, *workspace;
  size_t workspace_bytes;
  const void *alpha, *beta;
} lt_ctx_t;

// kind must agree with where dst and src live: host or device memory.
typedef struct {
  void *dst;
  const void *src;
  size_t bytes;
  int kind;
} copy_ctx_t;

// alpha = 1 and beta = 0 make each GEMM overwrite C, so repeated runs do the same work and no sum
// builds up. They are static because the contexts hold their addresses.
static const float onef = 1.0f, zerof = 0.0f;
static const int32_t onei = 1, zeroi = 0;

/* Driver API. */
static cu_result_t (*p_cuInit)(unsigned int);
static cu_result_t (*p_cuDeviceGet)(cu_device_t *, int);
static cu_result_t (*p_cuDeviceGetName)(char *, int, cu_device_t);
static cu_result_t (*p_cuDeviceGetAttribute)(int *, int, cu_device_t);
/* Runtime. */
static cuda_error_t (*p_cudaSetDevice)(int);
static cuda_error_t (*p_cudaMalloc)(void **, size_t);
static cuda_error_t (*p_cudaFree)(void *);
static cuda_error_t (*p_cudaMemset)(void *, int, size_t);
static cuda_error_t (*p_cudaMemcpy)(void *, const void *, size_t, int);
static cuda_error_t (*p_cudaHostAlloc)(void **, size_t, unsigned int);
static cuda_error_t (*p_cudaFreeHost)(void *);
static cuda_error_t (*p_cudaMemGetInfo)(size_t *, size_t *);
static cuda_error_t (*p_cudaDeviceSynchronize)(void);
static cuda_error_t (*p_cudaEventCreate)(cuda_event_t *);
static cuda_error_t (*p_cudaEventDestroy)(cuda_event_t);
static cuda_error_t (*p_cudaEventRecord)(cuda_event_t, cuda_stream_t);
static cuda_error_t (*p_cudaEventSynchronize)(cuda_event_t);
static cuda_error_t (*p_cudaEventElapsedTime)(float *, cuda_event_t, cuda_event_t);
static cuda_error_t (*p_cudaRuntimeGetVersion)(int *);
// Still null while the runtime library is unbound, which cuda_error allows for.
static const char *(*p_cudaGetErrorString)(cuda_error_t);
/* cuBLAS. */
static cublas_status_t (*p_cublasCreate_v2)(cublas_handle_t *);
static cublas_status_t (*p_cublasDestroy_v2)(cublas_handle_t);
static cublas_status_t (*p_cublasGemmEx)(cublas_handle_t, int, int, int, int, int, const void *, const void *, int, int,
                                         const void *, int, int, const void *, void *, int, int, int, int);
/* cuBLASLt. */
static cublas_status_t (*p_cublasLtCreate)(cublaslt_handle_t *);
static cublas_status_t (*p_cublasLtDestroy)(cublaslt_handle_t);
static cublas_status_t (*p_cublasLtMatmulDescCreate)(cublaslt_matmul_desc_t *, int, int);
static cublas_status_t (*p_cublasLtMatmulDescDestroy)(cublaslt_matmul_desc_t);
static cublas_status_t (*p_cublasLtMatmulDescSetAttribute)(cublaslt_matmul_desc_t, int, const void *, size_t);
static cublas_status_t (*p_cublasLtMatrixLayoutCreate)(cublaslt_matrix_layout_t *, int, uint64_t, uint64_t, int64_t);
static cublas_status_t (*p_cublasLtMatrixLayoutDestroy)(cublaslt_matrix_layout_t);
static cublas_status_t (*p_cublasLtMatmul)(cublaslt_handle_t, cublaslt_matmul_desc_t, const void *, const void *,
                                           cublaslt_matrix_layout_t, const void *, cublaslt_matrix_layout_t,
                                           const void *, const void *, cublaslt_matrix_layout_t, void *,
                                           cublaslt_matrix_layout_t, const void *, void *, size_t, cuda_stream_t);

// Candidates are tried from left to right and the first that opens wins. Names without a slash go
// through the loader's search path; the absolute paths serve a toolkit directory that is not on
// it.
static const char *const cuda_names[] = {"libcuda.so.1", "libcuda.so"};
static const char *const cudart_names[] = {"libcudart.so.13", "libcudart.so.12", "libcudart.so",
                                           "/usr/local/cuda/lib64/libcudart.so.13",
                                           "/usr/local/cuda/lib64/libcudart.so.12"};
static const char *const cublas_names[] = {"libcublas.so.13", "libcublas.so.12", "libcublas.so",
                                           "/usr/local/cuda/lib64/libcublas.so.13",
                                           "/usr/local/cuda/lib64/libcublas.so.12"};
static const char *const cublaslt_names[] = {"libcublasLt.so.13", "libcublasLt.so.12", "libcublasLt.so",
                                             "/usr/local/cuda/lib64/libcublasLt.so.13",
                                             "/usr/local/cuda/lib64/libcublasLt.so.12"};

#define COUNT_OF(a) (sizeof(a) / sizeof((a)[0]))

/* Function-pointer slots are set through a void * view: dlsym hands out
 * object pointers, which POSIX guarantees convert to function pointers. */
#define SLOT(fn) \
  { #fn, (void **)&p_##fn }

// Pairs a symbol name with the pointer it fills: SLOT(cuInit) becomes "cuInit" and the address of
// p_cuInit. A new function therefore needs a pointer with the p_ prefix and the exact exported
// name.
typedef struct {
  const char *name;
  void **slot;
} binding_t;

static const binding_t driver_group[] = {SLOT(cuInit), SLOT(cuDeviceGet), SLOT(cuDeviceGetName),
                                         SLOT(cuDeviceGetAttribute)};
// Holds 16 entries, exactly what the array in bind_all can take. One more makes bind_all fail, and
// measure would report missing symbols unless that array grows too.
static const binding_t runtime_group[] = {
    SLOT(cudaSetDevice),        SLOT(cudaMalloc),           SLOT(cudaFree),
    SLOT(cudaMemset),           SLOT(cudaMemcpy),           SLOT(cudaHostAlloc),
    SLOT(cudaFreeHost),         SLOT(cudaMemGetInfo),       SLOT(cudaDeviceSynchronize),
    SLOT(cudaEventCreate),      SLOT(cudaEventDestroy),     SLOT(cudaEventRecord),
    SLOT(cudaEventSynchronize), SLOT(cudaEventElapsedTime), SLOT(cudaRuntimeGetVersion),
    SLOT(cudaGetErrorString)};
static const binding_t cublas_group[] = {SLOT(cublasCreate_v2), SLOT(cublasDestroy_v2), SLOT(cublasGemmEx)};
static const binding_t cublaslt_group[] = {SLOT(cublasLtCreate),
                                           SLOT(cublasLtDestroy),
                                           SLOT(cublasLtMatmulDescCreate),
                                           SLOT(cublasLtMatmulDescDestroy),
                                           SLOT(cublasLtMatmulDescSetAttribute),
                                           SLOT(cublasLtMatrixLayoutCreate),
                                           SLOT(cublasLtMatrixLayoutDestroy),
                                           SLOT(cublasLtMatmul)};

// The monotonic clock does not jump when the system time is set, so differences stay valid; the
// value itself is no time of day.
static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static void *open_first(const char *const *names, size_t count) {
  for (size_t i = 0; i < count; i++) {
    // RTLD_NOW turns unresolved references into a failure here, so the next name gets its chance,
    // instead of a crash at a later call. RTLD_GLOBAL lets libraries opened afterwards use these
    // symbols. The handle is never closed, which keeps the bound pointers valid.
    void *lib = dlopen(names[i], RTLD_NOW | RTLD_GLOBAL);
    if (lib) return lib;
  }
  return NULL;
}

/* All or nothing: the slots are written only when every name was found. */
static int bind_all(void *lib, const binding_t *group, size_t count) {
  void *found[16];
  if (count > COUNT_OF(found)) return -1;
  for (size_t i = 0; i < count; i++) {
    found[i] = dlsym(lib, group[i].name);
    if (!found[i]) return -1;
  }
  for (size_t i = 0; i < count; i++) *group[i].slot = found[i];
  return 0;
}

// Adds printf-style text, separated from earlier notes by "; ". Text that does not fit is cut off,
// and the buffer stays terminated.
static void append_note(result_t *r, const char *format, ...) {
  size_t used = strlen(r->notes);
  // The separator and its terminator need 3 bytes. At used = 509 they fill bytes 509 to 511, and
  // vsnprintf is left with room for the terminator alone; beyond that the note is dropped.
  if (used > NOTES_BYTES - 3) return;
  if (used > 0) {
    memcpy(r->notes + used, "; ", 3);
    // Advances by 2, not 3, so that the new text overwrites the terminator copied with the
    // separator.
    used += 2;
  }
  va_list ap;
  va_start(ap, format);
  vsnprintf(r->notes + used, NOTES_BYTES - used, format, ap);
  va_end(ap);
}

static const char *cuda_error(cuda_error_t err) {
  if (!p_cudaGetErrorString) return "unknown";
  const char *text = p_cudaGetErrorString(err);
  return text ? text : "unknown";
}

/* Seconds of device time for count back-to-back operations on the default
 * stream, measured between two events; -1 on any failure. */
static double time_stream_ops(timed_op_t op, void *ctx, int count) {
  cuda_event_t start = NULL, stop = NULL;
  if (p_cudaEventCreate(&start) != 0) return -1;
  if (p_cudaEventCreate(&stop) != 0) {
    p_cudaEventDestroy(start);
    return -1;
  }
  double seconds = -1;
  float ms = 0;
  // Both events and the operations use the default stream (NULL), which runs work in order, so the
  // interval covers just these operations.
  if (p_cudaEventRecord(start, NULL) != 0) goto done;
  for (int i = 0; i < count; i++) {
    if (op(ctx) != 0) goto done;
  }
  // GEMM calls can return before the GPU is done. Waiting for the stop event is what makes the
  // elapsed time available.
  if (p_cudaEventRecord(stop, NULL) != 0 || p_cudaEventSynchronize(stop) != 0 ||
      p_cudaEventElapsedTime(&ms, start, stop) != 0)
    goto done;
  // The runtime reports milliseconds; a run of 350 ms gives 0.35.
  seconds = (double)ms / 1000.0;
done:
  p_cudaEventDestroy(start);
  p_cudaEventDestroy(stop);
  return seconds;
}

/* A GEMM of order n counts 2 * n^3 operations (one multiply and one add per
 * inner-product term). The timed run fills about GEMM_WINDOW_SECONDS. */
static double timed_tflops(timed_op_t op, void *ctx, int n, int *iterations_out) {
  // A single timed run sets the iteration count. Callers run the operation once beforehand, so
  // first-use setup does not inflate this estimate.
  double estimate = time_stream_ops(op, ctx, 1);
  if (estimate <= 0) return -1;
  /* Clamped as a double first: a tiny estimate must not overflow the int. */
  double q = GEMM_WINDOW_SECONDS / estimate;
  // With an estimate of 0.02 s, q is 17.5 and 17 iterations run. Below about 0.0055 s the cap of
  // 64 applies, and above 0.35 s a single run remains.
  int iterations = q >= GEMM_MAX_ITERATIONS ? GEMM_MAX_ITERATIONS : q >= GEMM_MIN_ITERATIONS ? (int)q : 1;
  double elapsed = time_stream_ops(op, ctx, iterations);
  if (elapsed <= 0) return -1;
  *iterations_out = iterations;
  // For n = 8192 one GEMM is about 1.1e12 operations, so 17 of them in 0.34 s give about 55
  // TFLOPS.
  return 2.0 * (double)n * (double)n * (double)n * (double)iterations / elapsed / 1e12;
}

// Adapts cublasGemmEx to timed_op_t. The leading dimension is n for all three matrices, which
// stays valid when A is transposed because they are square. Success means only that the call was
// accepted; the GPU may still be working.
static int gemm_op(void *arg) {
  gemm_ctx_t *x = arg;
  cublas_status_t s =
      p_cublasGemmEx(x->handle, x->transa, CUBLAS_OP_N, x->n, x->n, x->n, x->alpha, x->a, x->abtype, x->n, x->b,
                     x->abtype, x->n, x->beta, x->c, x->ctype, x->n, x->compute, CUBLAS_GEMM_DEFAULT);
  return s == 0 ? 0 : -1;
}

// Tries one precision and records it in the next gemm slot. A failure leaves the slot unsupported
// and adds a note, so the other precisions still run and emit_result skips the entry.
static void run_gemm(result_t *r, cublas_handle_t handle, int n, void *a, void *b, void *c, const char *precision,
                     int abtype, int ctype, int compute) {
  // The library reads alpha and beta in the compute type, so the integer GEMM needs int32
  // constants; a float 1.0 would be read as a different integer.
  int integer = compute == CUBLAS_COMPUTE_32I;
  gemm_ctx_t ctx = {handle,
                    n,
                    CUBLAS_OP_N,
                    a,
                    b,
                    c,
                    abtype,
                    ctype,
                    compute,
                    integer ? (const void *)&onei : (const void *)&onef,
                    integer ? (const void *)&zeroi : (const void *)&zerof};
  if (r->gemm_count >= MAX_GEMM) return;
  gemm_result_t *e = &r->gemm[r->gemm_count++];
  e->precision = precision;
  e->supported = 0;

  // This first call tests for support and also warms up the library before anything is timed. The
  // transpose setting that works stays in ctx for the timed runs.
  if (gemm_op(&ctx) != 0) {
    /* Some libraries accept a type combination only with A transposed. */
    ctx.transa = CUBLAS_OP_T;
    if (gemm_op(&ctx) != 0) {
      append_note(r, "%s GEMM not supported", precision);
      return;
    }
  }
  // Waits for the trial to finish, so that errors during execution surface here and its work does
  // not run into the timing.
  if (p_cudaDeviceSynchronize() != 0) {
    append_note(r, "%s GEMM failed", precision);
    return;
  }
  int iterations = 0;
  double tflops = timed_tflops(gemm_op, &ctx, n, &iterations);
  if (tflops < 0) {
    append_note(r, "%s GEMM timing failed", precision);
    return;
  }
  e->tflops = tflops;
  e->iterations = iterations;
  e->supported = 1;
}

// C is passed as both the input and the output matrix, so the result is written in place. The NULL
// algorithm leaves the choice to the library, and the last NULL is the default stream on which
// time_stream_ops records its events.
static int lt_gemm_op(void *arg) {
  lt_ctx_t *x = arg;
  cublas_status_t s = p_cublasLtMatmul(x->handle, x->desc, x->alpha, x->a, x->la, x->b, x->lb, x->beta, x->c, x->lc,
                                       x->c, x->lc, NULL, x->workspace, x->workspace_bytes, NULL);
  return s == 0 ? 0 : -1;
}

/* int8 through cuBLASLt, trying the transpose combinations in order and
 * keeping the fastest; 1 when an int8 figure was recorded. */
static int run_lt_int8(result_t *r, int n, void *a, void *b, void *c, void *workspace, size_t workspace_bytes) {
  static const struct {
    const char *name;
    int transa, transb;
  } combos[] = {{"NT", CUBLAS_OP_N, CUBLAS_OP_T}, {"TN", CUBLAS_OP_T, CUBLAS_OP_N}, {"NN", CUBLAS_OP_N, CUBLAS_OP_N}};

  // bind_all fills the cuBLASLt slots together or not at all, so this one pointer stands for the
  // whole group. Returning 0 sends the caller to the cublasGemmEx fallback.
  if (!p_cublasLtMatmul) return 0;
  cublaslt_handle_t lt = NULL;
  if (p_cublasLtCreate(&lt) != 0) return 0;

  cublaslt_matrix_layout_t la = NULL, lb = NULL, lc = NULL;
  int have_la = 0, have_lb = 0, have_lc = 0;
  double best = -1;
  int best_iterations = 0;
  const char *best_name = NULL;

  // Each layout is attempted only if the one before it was created, so have_lc implies all three.
  // The products are summed in int32, hence the wider type for C.
  have_la = p_cublasLtMatrixLayoutCreate(&la, CUDA_R_8I, (uint64_t)n, (uint64_t)n, n) == 0;
  if (have_la) have_lb = p_cublasLtMatrixLayoutCreate(&lb, CUDA_R_8I, (uint64_t)n, (uint64_t)n, n) == 0;
  if (have_lb) have_lc = p_cublasLtMatrixLayoutCreate(&lc, CUDA_R_32I, (uint64_t)n, (uint64_t)n, n) == 0;

  if (have_lc) {
    // A combination that is refused or fails is skipped without a note. Each pass destroys its own
    // descriptor, while the layouts serve all passes.
    for (size_t i = 0; i < COUNT_OF(combos); i++) {
      cublaslt_matmul_desc_t desc = NULL;
      if (p_cublasLtMatmulDescCreate(&desc, CUBLAS_COMPUTE_32I, CUDA_R_32I) != 0) continue;
      int32_t transa = combos[i].transa, transb = combos[i].transb;
      p_cublasLtMatmulDescSetAttribute(desc, CUBLASLT_MATMUL_DESC_TRANSA, &transa, sizeof transa);
      p_cublasLtMatmulDescSetAttribute(desc, CUBLASLT_MATMUL_DESC_TRANSB, &transb, sizeof transb);

      lt_ctx_t ctx = {lt, desc, la, lb, lc, a, b, c, workspace, workspace_bytes, &onei, &zeroi};
      if (lt_gemm_op(&ctx) != 0 || p_cudaDeviceSynchronize() != 0) {
        p_cublasLtMatmulDescDestroy(desc);
        continue;
      }
      int iterations = 0;
      double t = timed_tflops(lt_gemm_op, &ctx, n, &iterations);
      // A failed timing returns -1, which never beats the initial -1, so best stays negative
      // unless some combination was really measured.
      if (t > best) {
        best = t;
        best_iterations = iterations;
        best_name = combos[i].name;
      }
      p_cublasLtMatmulDescDestroy(desc);
    }
  }

  // Claims a slot only on success, unlike run_gemm. After a failure the slot is still free for the
  // int8 fallback.
  if (best > 0 && r->gemm_count < MAX_GEMM) {
    gemm_result_t *e = &r->gemm[r->gemm_count++];
    e->precision = "int8";
    e->tflops = best;
    e->iterations = best_iterations;
    e->supported = 1;
    append_note(r, "int8 via cublasLt (%s)", best_name);
  }

  // The flags limit the cleanup to layouts that were really created, in reverse order of creation.
  if (have_lc) p_cublasLtMatrixLayoutDestroy(lc);
  if (have_lb) p_cublasLtMatrixLayoutDestroy(lb);
  if (have_la) p_cublasLtMatrixLayoutDestroy(la);
  p_cublasLtDestroy(lt);
  return best > 0 ? 1 : 0;
}

static int copy_op(void *arg) {
  copy_ctx_t *x = arg;
  return p_cudaMemcpy(x->dst, x->src, x->bytes, x->kind) == 0 ? 0 : -1;
}

/* GB/s (1e9 bytes/s) over COPY_ITERATIONS copies. traffic_factor counts the
 * bytes that cross the memory bus per byte copied: 2 inside the device (read
 * plus write), 1 across the bus to or from the host. */
static double run_copy(void *dst, const void *src, size_t bytes, int kind, double traffic_factor) {
  copy_ctx_t ctx = {dst, src, bytes, kind};
  // An untimed first copy reveals an unsupported direction and takes the first-use cost. Failure
  // yields 0, which is printed as 0.00.
  if (copy_op(&ctx) != 0) return 0;
  double elapsed = time_stream_ops(copy_op, &ctx, COPY_ITERATIONS);
  if (elapsed <= 0) return 0;
  // For n = 8192 a buffer has 268435456 bytes. Eight copies inside the device with factor 2 in
  // 0.05 s give 85.9 GB/s.
  return (double)bytes * traffic_factor * COPY_ITERATIONS / elapsed / 1e9;
}

static void emit_json_string(const char *text) {
  putchar('"');
  for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
    if (*p == '"' || *p == '\\') {
      putchar('\\');
      putchar(*p);
    } else if (*p == '\n') {
      fputs("\\n", stdout);
    } else if (*p < 0x20) {
      printf("\\u%04x", *p);
    } else {
      putchar(*p);
    }
  }
  putchar('"');
}

// Prints every key even after an early stop, so a reader finds the same fields whether or not a
// GPU was measured.
static void emit_result(const result_t *r) {
  fputs("{\n", stdout);
  printf("  \"available\": %s,\n", r->available ? "true" : "false");
  fputs("  \"backend\": \"cuda\",\n", stdout);
  fputs("  \"device\": ", stdout);
  emit_json_string(r->device);
  fputs(",\n", stdout);
  fputs("  \"compute_capability\": ", stdout);
  emit_json_string(r->compute_capability);
  fputs(",\n", stdout);
  fputs("  \"cuda_version\": ", stdout);
  emit_json_string(r->cuda_version);
  fputs(",\n", stdout);
  printf("  \"memory_total_bytes\": %lu,\n", (unsigned long)r->memory_total_bytes);
  printf("  \"gemm_n\": %d,\n", r->gemm_n);
  fputs("  \"gemm\": [", stdout);
  int printed = 0;
  for (int i = 0; i < r->gemm_count; i++) {
    const gemm_result_t *e = &r->gemm[i];
    if (!e->supported) continue;
    // The comma goes before each entry but the first printed one. Counting printed entries and not
    // i keeps this right when the first slots are unsupported.
    if (printed++) putchar(',');
    printf("\n    {\"precision\": \"%s\", \"tflops\": %.2f, \"iterations\": %d}", e->precision, e->tflops,
           e->iterations);
  }
  fputs("\n  ],\n", stdout);
  printf("  \"d2d_gb_s\": %.2f,\n", r->d2d_gb_s);
  printf("  \"h2d_gb_s\": %.2f,\n", r->h2d_gb_s);
  printf("  \"d2h_gb_s\": %.2f,\n", r->d2h_gb_s);
  printf("  \"duration_seconds\": %.2f,\n", r->duration_seconds);
  fputs("  \"notes\": ", stdout);
  emit_json_string(r->notes);
  fputs("\n}\n", stdout);
}

/* The whole measurement; returning early is a stop: nothing is released,
 * the process exits right after the output. */
static void measure(result_t *r) {
  // The steps go from driver to runtime to cuBLAS, and each one fills the result as it succeeds.
  // An early stop therefore keeps what is known: with the driver present but no runtime, the
  // device name and compute capability are still reported.
  void *cuda = open_first(cuda_names, COUNT_OF(cuda_names));
  if (!cuda) {
    append_note(r, "NVIDIA driver not found (libcuda.so.1)");
    return;
  }
  if (bind_all(cuda, driver_group, COUNT_OF(driver_group)) != 0) {
    append_note(r, "driver API symbols missing");
    return;
  }
  if (p_cuInit(0) != 0) {
    append_note(r, "cuInit failed (no usable NVIDIA GPU)");
    return;
  }
  cu_device_t dev = 0;
  if (p_cuDeviceGet(&dev, 0) != 0) {
    append_note(r, "no CUDA device");
    return;
  }
  p_cuDeviceGetName(r->device, (int)sizeof r->device, dev);
  // Guarantees a terminator even for a name that fills the whole buffer.
  r->device[sizeof r->device - 1] = '\0';
  int major = 0, minor = 0;
  p_cuDeviceGetAttribute(&major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, dev);
  p_cuDeviceGetAttribute(&minor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, dev);
  snprintf(r->compute_capability, sizeof r->compute_capability, "%d.%d", major, minor);

  void *cudart = open_first(cudart_names, COUNT_OF(cudart_names));
  if (!cudart) {
    append_note(r, "CUDA runtime not found (install the CUDA toolkit)");
    return;
  }
  if (bind_all(cudart, runtime_group, COUNT_OF(runtime_group)) != 0) {
    append_note(r, "CUDA runtime symbols missing");
    return;
  }
  void *cublas = open_first(cublas_names, COUNT_OF(cublas_names));
  if (!cublas) {
    append_note(r, "cuBLAS not found (install the CUDA toolkit)");
    return;
  }
  if (bind_all(cublas, cublas_group, COUNT_OF(cublas_group)) != 0) {
    append_note(r, "cuBLAS symbols missing");
    return;
  }
  /* Optional: without cuBLASLt, int8 goes through cublasGemmEx. */
  void *cublaslt = open_first(cublaslt_names, COUNT_OF(cublaslt_names));
  // The return value can be ignored: on failure the slots stay null, and run_lt_int8 tests for
  // that.
  if (cublaslt) bind_all(cublaslt, cublaslt_group, COUNT_OF(cublaslt_group));

  int version = 0;
  // The runtime encodes the version as major * 1000 + minor * 10: 12040 gives 12 and 40 / 10 = 4,
  // printed as 12.4.
  if (p_cudaRuntimeGetVersion(&version) == 0)
    snprintf(r->cuda_version, sizeof r->cuda_version, "%d.%d", version / 1000, (version % 1000) / 10);

  cuda_error_t err = p_cudaSetDevice(0);
  if (err != 0) {
    append_note(r, "cudaSetDevice: %s", cuda_error(err));
    return;
  }

  size_t free_bytes = 0, total_bytes = 0;
  if (p_cudaMemGetInfo(&free_bytes, &total_bytes) == 0) r->memory_total_bytes = total_bytes;
  // If the memory query failed, free_bytes is 0 and the large size is tried. Three buffers take 3
  // * 256 = 768 MiB at n = 8192 and 3 * 64 = 192 MiB at n = 4096.
  int n = (free_bytes > 0 && free_bytes < SMALL_N_FREE_LIMIT) ? SMALL_N : LARGE_N;
  r->gemm_n = n;
  size_t bytes = (size_t)n * (size_t)n * ELEMENT_BYTES;

  void *a = NULL, *b = NULL, *c = NULL;
  if (p_cudaMalloc(&a, bytes) != 0 || p_cudaMalloc(&b, bytes) != 0 || p_cudaMalloc(&c, bytes) != 0) {
    append_note(r, "cudaMalloc failed (%zu MiB x3)", bytes / (1024 * 1024));
    return;
  }
  // Equal bytes give defined, nonzero input in each element type, so the same A and B serve all
  // precisions without being refilled.
  p_cudaMemset(a, FILL_BYTE, bytes);
  p_cudaMemset(b, FILL_BYTE, bytes);
  p_cudaMemset(c, 0, bytes);

  cublas_handle_t handle = NULL;
  cublas_status_t s = p_cublasCreate_v2(&handle);
  if (s != 0) {
    append_note(r, "cublasCreate failed (status %d)", s);
    return;
  }

  /* Narrower types use the first part of each 4-byte-element buffer. */
  run_gemm(r, handle, n, a, b, c, "fp32", CUDA_R_32F, CUDA_R_32F, CUBLAS_COMPUTE_32F);
  // Same buffers and element types as fp32; only the compute type differs.
  run_gemm(r, handle, n, a, b, c, "tf32", CUDA_R_32F, CUDA_R_32F, CUBLAS_COMPUTE_32F_FAST_TF32);
  run_gemm(r, handle, n, a, b, c, "fp16", CUDA_R_16F, CUDA_R_16F, CUBLAS_COMPUTE_32F);
  run_gemm(r, handle, n, a, b, c, "bf16", CUDA_R_16BF, CUDA_R_16BF, CUBLAS_COMPUTE_32F);

  void *workspace = NULL;
  size_t workspace_bytes = LT_WORKSPACE_BYTES;
  // Not fatal: with a null workspace of size 0 the cuBLASLt combinations are still tried, and
  // those that need scratch memory may be refused.
  if (p_cudaMalloc(&workspace, workspace_bytes) != 0) {
    workspace = NULL;
    workspace_bytes = 0;
  }
  // The fallback runs only when no cuBLASLt figure exists, so int8 never appears twice.
  if (!run_lt_int8(r, n, a, b, c, workspace, workspace_bytes))
    run_gemm(r, handle, n, a, b, c, "int8", CUDA_R_8I, CUDA_R_32I, CUBLAS_COMPUTE_32I);
  if (workspace) p_cudaFree(workspace);

  // The copies overwrite B and then A, so they must come after the last GEMM.
  r->d2d_gb_s = run_copy(b, a, bytes, cudaMemcpyDeviceToDevice, 2.0);

  void *host = NULL;
  // Pinned memory lets the GPU transfer directly, without a staging copy in the driver. If it is
  // unavailable, both host rates stay 0 and the GEMM figures still count.
  if (p_cudaHostAlloc(&host, bytes, 0) != 0) {
    append_note(r, "pinned host allocation failed");
  } else {
    r->h2d_gb_s = run_copy(a, host, bytes, cudaMemcpyHostToDevice, 1.0);
    r->d2h_gb_s = run_copy(host, a, bytes, cudaMemcpyDeviceToHost, 1.0);
    p_cudaFreeHost(host);
  }

  p_cublasDestroy_v2(handle);
  p_cudaFree(a);
  p_cudaFree(b);
  p_cudaFree(c);
  int measured = 0;
  for (int i = 0; i < r->gemm_count; i++) measured += r->gemm[i].supported;
  // One measured precision is enough; the copy rates do not affect availability.
  r->available = measured > 0;
}

int main(void) {
  static result_t result;
  double start = now_seconds();
  memset(&result, 0, sizeof result);
  // Stands until the driver supplies a name, so stops before that point report "unknown".
  strcpy(result.device, "unknown");
  measure(&result);
  // Includes loading the libraries and allocating memory, not just the timed runs.
  result.duration_seconds = now_seconds() - start;
  emit_result(&result);
  return 0;
}
