// SPDX-License-Identifier: Apache-2.0
/* Fake CUDA runtime (libcudart.so.13). Device memory is bookkeeping only (the
 * helper never touches it); simulated device time advances with each queued
 * operation and is read back through events. The clock and the allocation
 * table are shared with the fake cuBLAS libraries. */
#include <stdint.h>

#include "fake_scenario.h"

// Keeps device and host allocations and events in two fixed tables, and checks later calls against
// them, so that a free, copy or event call on something not live is reported as misuse.
// cudaSetDevice must succeed before memory is queried or device memory allocated. Copies move no
// data but advance now_ms; recording an event stores that clock, and the difference of two events
// is the elapsed time. When the library is unloaded or the process exits, a destructor can check
// that both tables are empty of live entries.
#define MAX_ALLOCS 64
#define MAX_EVENTS 16
#define MIB (1024.0 * 1024.0)

enum { DEVICE = 1, HOST = 2 };

// Slots are not reused: release only clears live, and alloc_count only grows. A process therefore
// gets at most 64 allocations of both kinds together, freed or not, and no address is handed out
// twice.
static struct {
  uintptr_t base;
  size_t size;
  int kind;
  int live;
} allocs[MAX_ALLOCS];
static int alloc_count;
static int malloc_calls;
static size_t device_in_use;

static struct {
  int live, recorded;
  double t;
} events[MAX_EVENTS];

static double now_ms;

void fake_cuda_advance_ms(double ms) { now_ms += ms; }

/* Size of the live device allocation that begins at p; 0 when none. */
size_t fake_cuda_device_bytes(const void *p) {
  for (int i = 0; i < alloc_count; i++)
    if (allocs[i].live && allocs[i].kind == DEVICE && allocs[i].base == (uintptr_t)p) return allocs[i].size;
  return 0;
}

static size_t host_bytes(const void *p) {
  for (int i = 0; i < alloc_count; i++)
    if (allocs[i].live && allocs[i].kind == HOST && allocs[i].base == (uintptr_t)p) return allocs[i].size;
  return 0;
}

// Both kinds share one index, which fixes the address: a device allocation in slot 2 gets
// 0x100000000000 + 2 * 0x100000000 = 0x100200000000. With 64 slots the device range ends well
// below the host range.
static int add_alloc(void **out, size_t size, int kind) {
  if (!out || size == 0 || alloc_count == MAX_ALLOCS) {
    FAKE_MISUSE("cudart", "allocation of %zu bytes", size);
    return 1;
  }
  /* Distinct, never-dereferenced addresses, 4 GiB apart. */
  uintptr_t base =
      (uintptr_t)(kind == DEVICE ? 0x100000000000ull : 0x200000000000ull) + (uintptr_t)alloc_count * 0x100000000ull;
  allocs[alloc_count].base = base;
  allocs[alloc_count].size = size;
  allocs[alloc_count].kind = kind;
  allocs[alloc_count].live = 1;
  alloc_count++;
  *out = (void *)base;
  return 0;
}

static int release(const void *p, int kind, const char *fn) {
  for (int i = 0; i < alloc_count; i++) {
    if (allocs[i].live && allocs[i].kind == kind && allocs[i].base == (uintptr_t)p) {
      allocs[i].live = 0;
      // Balances the addition in cudaMalloc; host allocations are not counted there, so they must
      // not be subtracted here.
      if (kind == DEVICE) device_in_use -= allocs[i].size;
      return 0;
    }
  }
  FAKE_MISUSE("cudart", "%s of %p, not a live allocation", fn, p);
  return 1;
}

static int device_ready;

// The scenario gives MiB, so the default 16384 means 16 GiB. Memory taken through cudaMalloc is
// not deducted here; callers account for device_in_use themselves.
static size_t free_bytes(void) { return (size_t)(fake_num("free", 16384) * MIB); }

int cudaSetDevice(int dev) {
  if (fake_has("setdevice_fail")) return 100;
  if (dev != 0) return 101;
  device_ready = 1;
  return 0;
}

static int need_device(const char *fn) {
  if (!device_ready) FAKE_MISUSE("cudart", "%s before cudaSetDevice", fn);
  return device_ready;
}

int cudaMemGetInfo(size_t *free_out, size_t *total_out) {
  if (!need_device("cudaMemGetInfo")) return 1;
  if (fake_has("meminfo_fail")) return 1;
  *free_out = free_bytes() - device_in_use;
  *total_out = (size_t)(fake_num("total", 24576) * MIB);
  return 0;
}

int cudaMalloc(void **p, size_t size) {
  if (!need_device("cudaMalloc")) return 1;
  // Counted before a failure is decided, so failed calls have numbers too: "malloc_fail=2+3" fails
  // the second and third calls.
  malloc_calls++;
  char nth[16];
  snprintf(nth, sizeof nth, "%d", malloc_calls);
  if (fake_lists("malloc_fail", nth) || device_in_use + size > free_bytes()) return 2;
  if (add_alloc(p, size, DEVICE) != 0) return 1;
  device_in_use += size;
  return 0;
}

int cudaFree(void *p) { return release(p, DEVICE, "cudaFree"); }

int cudaMemset(void *p, int value, size_t size) {
  size_t have = fake_cuda_device_bytes(p);
  if (have == 0 || size > have || (value != 0 && value != 0x3c)) {
    FAKE_MISUSE("cudart", "cudaMemset(%p, %d, %zu)", p, value, size);
    return 1;
  }
  return 0;
}

int cudaHostAlloc(void **p, size_t size, unsigned int flags) {
  if (flags != 0) FAKE_MISUSE("cudart", "cudaHostAlloc flags %u", flags);
  if (fake_has("hostalloc_fail")) return 2;
  return add_alloc(p, size, HOST);
}

int cudaFreeHost(void *p) { return release(p, HOST, "cudaFreeHost"); }

/* Synchronous copy; each direction costs its own simulated time. */
int cudaMemcpy(void *dst, const void *src, size_t bytes, int kind) {
  size_t dst_have = 0, src_have = 0;
  double ms = 0;
  // Another kind leaves both sizes at 0, so the check after the switch rejects it.
  switch (kind) {
    case 1:
      dst_have = fake_cuda_device_bytes(dst), src_have = host_bytes(src), ms = fake_num("ms_h2d", 10);
      break;
    case 2:
      dst_have = host_bytes(dst), src_have = fake_cuda_device_bytes(src), ms = fake_num("ms_d2h", 12);
      break;
    case 3:
      dst_have = fake_cuda_device_bytes(dst), src_have = fake_cuda_device_bytes(src), ms = fake_num("ms_d2d", 1);
      break;
  }
  if (dst_have < bytes || src_have < bytes || bytes == 0 || dst == src) {
    FAKE_MISUSE("cudart", "cudaMemcpy(%p, %p, %zu, %d)", dst, (void *)src, bytes, kind);
    return 1;
  }
  // A failed copy returns before the clock moves and so costs no simulated time.
  if (fake_has("memcpy_fail")) return 1;
  now_ms += ms;
  return 0;
}

int cudaDeviceSynchronize(void) { return fake_has("sync_fail") ? 700 : 0; }

int cudaEventCreate(void **ev) {
  if (fake_has("event_fail")) return 2;
  for (int i = 0; i < MAX_EVENTS; i++) {
    if (!events[i].live) {
      events[i].live = 1;
      // A reused slot would otherwise pass as recorded and yield the time of its former owner.
      events[i].recorded = 0;
      *ev = &events[i];
      return 0;
    }
  }
  FAKE_MISUSE("cudart", "more than %d live events", MAX_EVENTS);
  return 2;
}

static int event_index(const void *ev, const char *fn) {
  for (int i = 0; i < MAX_EVENTS; i++)
    if (ev == &events[i] && events[i].live) return i;
  FAKE_MISUSE("cudart", "%s on %p, not a live event", fn, (void *)ev);
  return -1;
}

int cudaEventDestroy(void *ev) {
  int i = event_index(ev, "cudaEventDestroy");
  if (i < 0) return 400;
  events[i].live = 0;
  return 0;
}

int cudaEventRecord(void *ev, void *stream) {
  int i = event_index(ev, "cudaEventRecord");
  if (i < 0) return 400;
  if (stream != NULL) FAKE_MISUSE("cudart", "cudaEventRecord on a stream other than the default");
  events[i].recorded = 1;
  events[i].t = now_ms;
  return 0;
}

int cudaEventSynchronize(void *ev) {
  int i = event_index(ev, "cudaEventSynchronize");
  return i >= 0 && events[i].recorded ? 0 : 400;
}

// With default timings, a start recorded at 0 ms and a stop recorded after one host-to-device copy
// give 10 ms. The result is negative when the two events are swapped.
int cudaEventElapsedTime(float *ms, void *start, void *stop) {
  int a = event_index(start, "cudaEventElapsedTime"), b = event_index(stop, "cudaEventElapsedTime");
  if (a < 0 || b < 0 || !events[a].recorded || !events[b].recorded) {
    FAKE_MISUSE("cudart", "cudaEventElapsedTime on unrecorded events");
    return 600;
  }
  *ms = (float)(events[b].t - events[a].t);
  return 0;
}

int cudaRuntimeGetVersion(int *version) {
  if (fake_has("version_fail")) return 35;
  *version = (int)fake_num("version", 13000);
  return 0;
}

const char *cudaGetErrorString(int err) {
  const char *text = getenv("FAKE_CUDA_ERROR");
  if (text) return text;
  switch (err) {
    case 2:
      return "out of memory";
    case 100:
      return "no CUDA-capable device is detected";
    default:
      return "unknown error";
  }
}

/* With "check_release": everything the helper obtained was given back. */
__attribute__((destructor)) static void check_release(void) {
  // Each live field is 0 or 1, so the sums below are counts.
  if (!fake_has("check_release")) return;
  int live_allocs = 0, live_events = 0;
  for (int i = 0; i < alloc_count; i++) live_allocs += allocs[i].live;
  for (int i = 0; i < MAX_EVENTS; i++) live_events += events[i].live;
  if (live_allocs || live_events)
    FAKE_MISUSE("cudart", "%d allocations, %d events not released", live_allocs, live_events);
}
