// SPDX-License-Identifier: Apache-2.0
/* A fake Vulkan loader (libvulkan.so.1) for the cooperative-matrix AI
 * helper's tests. It implements what the helper calls, checks how it is
 * called (a wrong call is reported on standard error and fails), and plays
 * the scenario named by TORVANE_FAKE_VULKAN, a comma-separated list of
 * tokens (see scenario_t). A correctly recorded dispatch of the product
 * writes N into the first row of C. Durations go to the preloaded fake clock, when present.
 *
 * Built twice: as a complete loader, and with FAKE_GIPA_ONLY, exporting only
 * vkGetInstanceProcAddr and vkGetDeviceProcAddr. */
#define _GNU_SOURCE
#define VK_NO_PROTOTYPES
#include <dlfcn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vulkan/vulkan.h>

// Plays a Vulkan driver from creation of the instance to the last copy, with real memory behind
// the mappable buffers but no shader execution. The proc-address functions hand out the fake entry
// points, and object creation checks its arguments against the one shape expected. Recording
// commands only fills in the command buffer; submission judges that record, writes the result and
// stores a duration in the fence, and waiting on the fence passes the duration to the clock.
// Submissions must come in a fixed order, three products and then three copy runs, because
// counters held for the whole process select the checks and durations.
#define EXPORT __attribute__((visibility("default")))
#ifdef FAKE_GIPA_ONLY
#define GLOBAL_EXPORT
#else
// When this is empty, the two global functions get the visibility the build chooses by default.
// vkGetInstanceProcAddr can still return their addresses, so a caller reaches them without looking
// up the symbols.
#define GLOBAL_EXPORT EXPORT
#endif

/* VK_KHR_cooperative_matrix (Vulkan registry). */
#define STYPE_COOP_FEATURES ((VkStructureType)1000506000)
#define STYPE_COOP_PROPERTIES ((VkStructureType)1000506001)
// The caller's array is read and written through this layout, so the order and width of the fields
// must match the structure the caller was built with.
typedef struct coop_props_t {
  VkStructureType sType;
  void *pNext;
  uint32_t MSize, NSize, KSize, AType, BType, CType, ResultType;
  VkBool32 saturatingAccumulation;
  uint32_t scope;
} coop_props_t;
typedef struct coop_features_t {
  VkStructureType sType;
  void *pNext;
  VkBool32 cooperativeMatrix, cooperativeMatrixRobustBufferAccess;
} coop_features_t;
enum { F16 = 0, F32 = 1, SCOPE_SUBGROUP = 3 };

// The matrices are N by N. Two bytes an element make A and B 4096 * 4096 * 2 = 32 MiB each, and
// four bytes make C 64 MiB.
#define N 4096
#define MIB (1024u * 1024u)

// The int fields are flags whose names are also the tokens, so renaming a field renames its token.
// The doubles are seconds: est for the second product submission, timed for the third, and copy
// for each copy run.
typedef struct scenario_t {
  int v10, instance_fail, no_coopmat_fn, no_props2, props2_zero, no_entry_points, no_devices, cpu_only, igpu_then_dgpu,
      two_non_discrete, tab_name, no_configs, fp16_result_only, device_fail, no_dispatch_fn, shader_fail, pipeline_fail,
      alloc_fail, staging_fail, warmup_fail, wrong_result, timed_fail;
  double est, timed, copy;
} scenario_t;

static scenario_t sc;
static int scenario_read;

// Parses the variable once, on the first call, so later changes to the environment have no effect.
// The functions through which a caller can enter the library call this first; the rest read sc
// directly.
static void read_scenario(void) {
  if (scenario_read) return;
  scenario_read = 1;
  sc.est = 0.002;
  sc.timed = 0.4;
  sc.copy = 0.05;
  const char *env = getenv("TORVANE_FAKE_VULKAN");
  char buf[512];
  // strtok_r writes into the string it splits, so it needs a copy rather than the environment's
  // own text. A list longer than 511 characters is cut.
  snprintf(buf, sizeof buf, "%s", env ? env : "");
  for (char *save = NULL, *tok = strtok_r(buf, ",", &save); tok; tok = strtok_r(NULL, ",", &save)) {
// The token must equal the field name exactly. An unknown or misspelt token sets nothing and is
// not reported.
#define FLAG(name) \
  if (!strcmp(tok, #name)) sc.name = 1;
    FLAG(v10)
    FLAG(instance_fail)
    FLAG(no_coopmat_fn)
    FLAG(no_props2) FLAG(props2_zero) FLAG(no_entry_points) FLAG(no_devices) FLAG(cpu_only) FLAG(igpu_then_dgpu)
        FLAG(two_non_discrete) FLAG(tab_name) FLAG(no_configs) FLAG(fp16_result_only) FLAG(device_fail)
            FLAG(no_dispatch_fn) FLAG(shader_fail) FLAG(pipeline_fail) FLAG(alloc_fail) FLAG(staging_fail)
                FLAG(warmup_fail) FLAG(wrong_result) FLAG(timed_fail)
#undef FLAG
                    if (!strncmp(tok, "est=", 4)) sc.est = atof(tok + 4);
    if (!strncmp(tok, "timed=", 6)) sc.timed = atof(tok + 6);
    if (!strncmp(tok, "copy=", 5)) sc.copy = atof(tok + 5);
  }
}

/* Misuse by the helper: said on standard error, which the tests require empty. */
static void misuse(const char *fmt, ...) {
  // This only prints; the caller decides whether the call also fails. fake_CreateBuffer, for one,
  // reports a shared buffer and still creates it.
  va_list ap;
  va_start(ap, fmt);
  fputs("fake vulkan: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
}

/* The preloaded fake clock, when there is one. */
static void set_clock(double seconds) {
  // Looking the symbol up at run time lets this library load without the preloaded clock. In that
  // case the simulated durations have no effect.
  void (*set)(long long) = (void (*)(long long))dlsym(RTLD_DEFAULT, "torvane_fake_clock_set");
  // Adding 0.5 rounds to the nearest nanosecond, so a product that lands just below a whole number
  // does not lose one: 0.002 s becomes 2000000 ns.
  if (set) set((long long)(seconds * 1e9 + 0.5));
}

/* Objects. Dispatchable handles point at these too; the helper never looks inside. */
struct VkInstance_T {
  int unused;
};
struct VkPhysicalDevice_T {
  VkPhysicalDeviceType type;
  const char *name;
  int compute; /* has a compute queue family (family 1) */
};
struct VkDevice_T {
  int unused;
};
struct VkQueue_T {
  int unused;
};
// data is NULL for memory type 0, which cannot be mapped. For types 1 and 2 it is a zeroed block
// of size bytes, owned by this object, which the caller fills through a mapping and run_gemm
// reads.
struct VkDeviceMemory_T {
  VkDeviceSize size;
  uint32_t type;
  unsigned char *data;
};
// memory stays NULL until the buffer is bound and is only borrowed: destroying the buffer leaves
// the memory to fake_FreeMemory.
struct VkBuffer_T {
  VkDeviceSize size;
  VkBufferUsageFlags usage;
  struct VkDeviceMemory_T *memory;
};
struct VkShaderModule_T {
  int unused;
};
struct VkDescriptorSetLayout_T {
  uint32_t bindings;
};
struct VkPipelineLayout_T {
  int ok;
};
struct VkPipeline_T {
  int unused;
};
struct VkDescriptorPool_T {
  int unused;
};
// Indexed by binding number, which run_gemm takes as A, B and C in that order.
struct VkDescriptorSet_T {
  struct VkBuffer_T *binding[3];
};
struct VkCommandPool_T {
  int unused;
};
// Holds just what the checks at submission need. The two bad marks stay set until the next begin
// or reset, so a correct command recorded later does not hide a wrong one.
struct VkCommandBuffer_T {
  int recording;
  VkCommandBufferUsageFlags flags;
  struct VkPipeline_T *pipeline;
  struct VkDescriptorSet_T *set;
  uint32_t push_n;
  int dispatches, bad_dispatch;
  int copies, bad_copy;
  struct VkBuffer_T *copy_src, *copy_dst;
};
// Seconds the submitted work is said to take, written by fake_QueueSubmit and handed to the clock
// by fake_WaitForFences.
struct VkFence_T {
  double pending;
};

static struct VkInstance_T the_instance;
static struct VkDevice_T the_device;
static struct VkQueue_T the_queue;
// Physical device handles are pointers into this array, which is why it is static;
// fake_CreateInstance fills it according to the scenario.
static struct VkPhysicalDevice_T devices[2];
static uint32_t device_count;
static struct VkPhysicalDevice_T *created_on;
// Set when the device is created and compared with the pipeline's subgroup size later, so the
// device must come first.
static uint32_t expected_subgroup_size;
// The set most recently written by fake_UpdateDescriptorSets. The product must use it, and the
// copy checks find A and B through it.
static struct VkDescriptorSet_T *gemm_set;
static int submissions;

// Callers need no null check, since running out of memory aborts. They do rely on the zeroing: a
// new buffer has no memory and a new command buffer is not recording.
static void *make(size_t size) {
  void *p = calloc(1, size);
  if (!p) abort();
  return p;
}

/* Global level ------------------------------------------------------------ */

static VkResult VKAPI_CALL fake_EnumerateInstanceVersion(uint32_t *version) {
  read_scenario();
  *version = sc.v10 ? VK_API_VERSION_1_0 : VK_MAKE_API_VERSION(0, 1, 3, 239);
  return VK_SUCCESS;
}

static VkResult VKAPI_CALL fake_CreateInstance(const VkInstanceCreateInfo *info, const VkAllocationCallbacks *alloc,
                                               VkInstance *instance) {
  (void)alloc;
  // Needed here as well, because the exported vkCreateInstance can be called before any
  // proc-address lookup.
  read_scenario();
  const VkApplicationInfo *app = info->pApplicationInfo;
  // The version requested must be the loader's 1.3.239, not the 1.3.280 that the device reports.
  // The application pointer is tested before anything is read through it.
  if (!app || !app->pApplicationName || strcmp(app->pApplicationName, "torvane-ai") != 0 ||
      app->apiVersion != VK_MAKE_API_VERSION(0, 1, 3, 239) || info->enabledExtensionCount || info->enabledLayerCount) {
    misuse("unexpected instance create info");
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  if (sc.instance_fail) return VK_ERROR_INCOMPATIBLE_DRIVER;
  // The first match wins when several of these tokens are given: no_devices with cpu_only yields
  // no device at all.
  if (sc.no_devices) {
    device_count = 0;
  } else if (sc.cpu_only) {
    devices[0] = (struct VkPhysicalDevice_T){VK_PHYSICAL_DEVICE_TYPE_CPU, "llvmpipe (fake)", 1};
    device_count = 1;
  } else if (sc.igpu_then_dgpu) {
    devices[0] = (struct VkPhysicalDevice_T){VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, "Fake iGPU", 1};
    devices[1] = (struct VkPhysicalDevice_T){VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "Fake dGPU", 1};
    device_count = 2;
  } else if (sc.two_non_discrete) {
    devices[0] = (struct VkPhysicalDevice_T){VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, "Fake first", 1};
    devices[1] = (struct VkPhysicalDevice_T){VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, "Fake second", 1};
    device_count = 2;
  } else {
    devices[0] =
        (struct VkPhysicalDevice_T){VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, sc.tab_name ? "Fake\tGPU" : "Fake GPU", 1};
    device_count = 1;
  }
  *instance = &the_instance;
  return VK_SUCCESS;
}

/* Instance level ---------------------------------------------------------- */

static void VKAPI_CALL fake_DestroyInstance(VkInstance instance, const VkAllocationCallbacks *alloc) {
  (void)instance;
  (void)alloc;
}

static VkResult VKAPI_CALL fake_EnumeratePhysicalDevices(VkInstance instance, uint32_t *count, VkPhysicalDevice *out) {
  (void)instance;
  if (!out) {
    *count = device_count;
    return VK_SUCCESS;
  }
  // The usual two-call pattern: with two devices and room for one, the caller gets the first
  // device, a count of 1 and VK_INCOMPLETE.
  uint32_t n = *count < device_count ? *count : device_count;
  for (uint32_t i = 0; i < n; i++) out[i] = &devices[i];
  *count = n;
  return n < device_count ? VK_INCOMPLETE : VK_SUCCESS;
}

static void VKAPI_CALL fake_GetPhysicalDeviceProperties(VkPhysicalDevice pd, VkPhysicalDeviceProperties *p) {
  memset(p, 0, sizeof *p);
  p->apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 280);
  p->deviceType = pd->type;
  snprintf(p->deviceName, sizeof p->deviceName, "%s", pd->name);
}

// Zero stands for a driver that leaves the sizes unreported. The minimum then becomes 0 too, and
// fake_CreateDevice expects 64 in place of 32.
static uint32_t max_subgroup_size(void) { return sc.props2_zero ? 0 : 32; }

static void VKAPI_CALL fake_GetPhysicalDeviceProperties2(VkPhysicalDevice pd, VkPhysicalDeviceProperties2 *p) {
  fake_GetPhysicalDeviceProperties(pd, &p->properties);
  // Structures of other types in the chain are passed over and keep whatever the caller put in
  // them.
  for (VkBaseOutStructure *s = p->pNext; s; s = s->pNext)
    if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES) {
      VkPhysicalDeviceSubgroupSizeControlProperties *sz = (void *)s;
      sz->minSubgroupSize = max_subgroup_size() ? 16 : 0;
      sz->maxSubgroupSize = max_subgroup_size();
    }
}

/* Family 0 transfers only; family 1 (when the device computes) does everything. */
static void VKAPI_CALL fake_GetPhysicalDeviceQueueFamilyProperties(VkPhysicalDevice pd, uint32_t *count,
                                                                   VkQueueFamilyProperties *out) {
  const uint32_t have = pd->compute ? 2 : 1;
  if (!out) {
    *count = have;
    return;
  }
  VkQueueFamilyProperties fam[2] = {
      {.queueFlags = VK_QUEUE_TRANSFER_BIT, .queueCount = 1},
      {.queueFlags = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT, .queueCount = 4},
  };
  // The caller may ask for fewer families than exist but never gets more than there are, which
  // also keeps the copy inside fam.
  if (*count > have) *count = have;
  memcpy(out, fam, *count * sizeof *out);
}

/* Heap 0: 8 GiB device-local; heap 1: host; heap 2: 256 MiB device-local and mappable. */
static void VKAPI_CALL fake_GetPhysicalDeviceMemoryProperties(VkPhysicalDevice pd,
                                                              VkPhysicalDeviceMemoryProperties *m) {
  (void)pd;
  memset(m, 0, sizeof *m);
  m->memoryHeapCount = 3;
  m->memoryHeaps[0] = (VkMemoryHeap){8ull << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
  m->memoryHeaps[1] = (VkMemoryHeap){16ull << 30, 0};
  m->memoryHeaps[2] = (VkMemoryHeap){256ull << 20, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
  m->memoryTypeCount = 3;
  m->memoryTypes[0] = (VkMemoryType){VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
  m->memoryTypes[1] = (VkMemoryType){
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
      1};
  // The 128 MiB of A, B and C (32 + 32 + 64) fit in this type's 256 MiB heap. The heap sizes are
  // only reported; fake_AllocateMemory does not enforce them.
  m->memoryTypes[2] = (VkMemoryType){
      VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
      2};
}

static VkResult VKAPI_CALL fake_GetPhysicalDeviceCooperativeMatrixPropertiesKHR(VkPhysicalDevice pd, uint32_t *count,
                                                                                coop_props_t *out) {
  (void)pd;
  /* A 16x8x16 int8 entry first, then the 16x16x16 fp16 one (fp32 or fp16 result). */
  coop_props_t all[2] = {
      {STYPE_COOP_PROPERTIES, NULL, 16, 8, 16, 3, 3, 5, 5, 0, SCOPE_SUBGROUP},
      {STYPE_COOP_PROPERTIES, NULL, 16, 16, 16, F16, F16, F32, F32, 0, SCOPE_SUBGROUP},
  };
  // Both types change together, so that no entry is left with fp16 inputs and an fp32 result. The
  // int8 entry stays as it is.
  if (sc.fp16_result_only) all[1].CType = all[1].ResultType = F16;
  const uint32_t have = sc.no_configs ? 0 : 2;
  if (!out) {
    *count = have;
    return VK_SUCCESS;
  }
  uint32_t n = *count < have ? *count : have;
  for (uint32_t i = 0; i < n; i++) {
    if (out[i].sType != STYPE_COOP_PROPERTIES) misuse("configuration %u without its structure type", i);
    // The assignment of the whole structure would replace the caller's chain pointer with NULL, so
    // it is saved and put back.
    void *next = out[i].pNext;
    out[i] = all[i];
    out[i].pNext = next;
  }
  *count = n;
  return n < have ? VK_INCOMPLETE : VK_SUCCESS;
}

/* The feature chain the helper must ask for, in this order. */
static int check_device_info(VkPhysicalDevice pd, const VkDeviceCreateInfo *info) {
  const VkDeviceQueueCreateInfo *q = info->pQueueCreateInfos;
  // Family 1 is the one that fake_GetPhysicalDeviceQueueFamilyProperties reports with compute. The
  // count is tested first, so q is read only when exactly one request exists.
  if (info->queueCreateInfoCount != 1 || q->queueFamilyIndex != 1 || q->queueCount != 1 ||
      q->pQueuePriorities[0] != 1.0f) {
    misuse("unexpected queue request");
    return 0;
  }
  if (info->enabledExtensionCount != 1 || strcmp(info->ppEnabledExtensionNames[0], "VK_KHR_cooperative_matrix") != 0) {
    misuse("device extensions are not exactly VK_KHR_cooperative_matrix");
    return 0;
  }
  const VkBaseInStructure *s = info->pNext;
  // This cast is harmless for a null or different structure, because sz is read only after the
  // pointer and the type have been tested.
  const VkPhysicalDeviceSubgroupSizeControlFeatures *sz = (const void *)s;
  if (!s || s->sType != VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES || !sz->subgroupSizeControl ||
      !sz->computeFullSubgroups)
    goto bad;
  s = s->pNext;
  if (!s || s->sType != VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_MEMORY_MODEL_FEATURES ||
      !((const VkPhysicalDeviceVulkanMemoryModelFeatures *)(const void *)s)->vulkanMemoryModel)
    goto bad;
  s = s->pNext;
  if (!s || s->sType != VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES ||
      !((const VkPhysicalDevice16BitStorageFeatures *)(const void *)s)->storageBuffer16BitAccess)
    goto bad;
  s = s->pNext;
  if (!s || s->sType != VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT16_INT8_FEATURES ||
      !((const VkPhysicalDeviceShaderFloat16Int8Features *)(const void *)s)->shaderFloat16)
    goto bad;
  s = s->pNext;
  // This must be the last link: a further structure in the chain is refused as well.
  if (!s || s->sType != STYPE_COOP_FEATURES || !((const coop_features_t *)(const void *)s)->cooperativeMatrix ||
      s->pNext)
    goto bad;
  if (pd->type == VK_PHYSICAL_DEVICE_TYPE_CPU || !pd->compute) {
    misuse("device created on %s", pd->name);
    return 0;
  }
  return 1;
bad:
  misuse("unexpected device feature chain");
  return 0;
}

static VkResult VKAPI_CALL fake_CreateDevice(VkPhysicalDevice pd, const VkDeviceCreateInfo *info,
                                             const VkAllocationCallbacks *alloc, VkDevice *device) {
  (void)alloc;
  if (!check_device_info(pd, info)) return VK_ERROR_FEATURE_NOT_PRESENT;
  // The same status as for a wrong request, but without a message, so a planned failure leaves
  // standard error empty.
  if (sc.device_fail) return VK_ERROR_FEATURE_NOT_PRESENT;
  created_on = pd;
  // 64 is expected when no usable size can be learnt, either because the properties2 function is
  // absent or because it reports zeros. Otherwise it is the reported maximum, 32.
  expected_subgroup_size = sc.no_props2 || sc.props2_zero ? 64 : max_subgroup_size();
  *device = &the_device;
  return VK_SUCCESS;
}

/* Device level ------------------------------------------------------------ */

static void VKAPI_CALL fake_DestroyDevice(VkDevice d, const VkAllocationCallbacks *a) {
  (void)d;
  (void)a;
}

static void VKAPI_CALL fake_GetDeviceQueue(VkDevice d, uint32_t family, uint32_t index, VkQueue *q) {
  (void)d;
  if (family != 1 || index != 0) misuse("queue %u of family %u", index, family);
  *q = &the_queue;
}

static VkResult VKAPI_CALL fake_CreateBuffer(VkDevice d, const VkBufferCreateInfo *info, const VkAllocationCallbacks *a,
                                             VkBuffer *buffer) {
  (void)d;
  (void)a;
  if (info->sharingMode != VK_SHARING_MODE_EXCLUSIVE) misuse("shared buffer");
  // A staging buffer is recognised by its lack of storage usage, so with this token the buffers
  // for A, B and C are still created.
  if (sc.staging_fail && !(info->usage & VK_BUFFER_USAGE_STORAGE_BUFFER_BIT)) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  struct VkBuffer_T *b = make(sizeof *b);
  b->size = info->size;
  b->usage = info->usage;
  *buffer = b;
  return VK_SUCCESS;
}

static void VKAPI_CALL fake_DestroyBuffer(VkDevice d, VkBuffer b, const VkAllocationCallbacks *a) {
  (void)d;
  (void)a;
  free(b);
}

static void VKAPI_CALL fake_GetBufferMemoryRequirements(VkDevice d, VkBuffer b, VkMemoryRequirements *req) {
  (void)d;
  req->size = b->size;
  req->alignment = 256;
  // All three memory types are offered, so the choice is left to the caller and a wrong one shows
  // up in fake_BindBufferMemory.
  req->memoryTypeBits = 0x7;
}

static VkResult VKAPI_CALL fake_AllocateMemory(VkDevice d, const VkMemoryAllocateInfo *info,
                                               const VkAllocationCallbacks *a, VkDeviceMemory *memory) {
  (void)d;
  (void)a;
  if (sc.alloc_fail) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  if (info->memoryTypeIndex > 2) {
    misuse("memory type %u", info->memoryTypeIndex);
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }
  struct VkDeviceMemory_T *m = make(sizeof *m);
  m->size = info->allocationSize;
  m->type = info->memoryTypeIndex;
  // Type 0 is not host-visible, so it gets no backing store and fake_MapMemory refuses it.
  m->data = info->memoryTypeIndex == 0 ? NULL : make(info->allocationSize);
  *memory = m;
  return VK_SUCCESS;
}

static void VKAPI_CALL fake_FreeMemory(VkDevice d, VkDeviceMemory m, const VkAllocationCallbacks *a) {
  (void)d;
  (void)a;
  // Freeing a null handle is allowed in Vulkan, and the next line would read through it. The
  // destroy functions that only call free need no such test.
  if (!m) return;
  free(m->data);
  free(m);
}

static VkResult VKAPI_CALL fake_BindBufferMemory(VkDevice d, VkBuffer b, VkDeviceMemory m, VkDeviceSize offset) {
  (void)d;
  /* Storage buffers belong in the mappable device-local type, staging in plain host memory. */
  const uint32_t want = (b->usage & VK_BUFFER_USAGE_STORAGE_BUFFER_BIT) ? 2 : 1;
  // The offset must be 0 because run_gemm reads and writes each matrix from the start of its
  // memory. Each accepted type has backing data, so a bound buffer can be read without a further
  // test.
  if (offset != 0 || m->size < b->size || m->type != want) {
    misuse("buffer of %llu bytes bound to memory type %u at %llu", (unsigned long long)b->size, m->type,
           (unsigned long long)offset);
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }
  b->memory = m;
  return VK_SUCCESS;
}

static VkResult VKAPI_CALL fake_MapMemory(VkDevice d, VkDeviceMemory m, VkDeviceSize offset, VkDeviceSize size,
                                          VkMemoryMapFlags flags, void **out) {
  (void)d;
  (void)flags;
  // Memory without data cannot be mapped, and the range must end within the allocation: 16 bytes
  // at offset 0 of a 16-byte block pass, at offset 8 they fail.
  if (!m->data || offset + size > m->size) return VK_ERROR_MEMORY_MAP_FAILED;
  *out = m->data + offset;
  return VK_SUCCESS;
}

static void VKAPI_CALL fake_UnmapMemory(VkDevice d, VkDeviceMemory m) {
  (void)d;
  (void)m;
}

static VkResult VKAPI_CALL fake_CreateShaderModule(VkDevice d, const VkShaderModuleCreateInfo *info,
                                                   const VkAllocationCallbacks *a, VkShaderModule *module) {
  (void)d;
  (void)a;
  /* A SPIR-V 1.6 module declaring the KHR cooperative-matrix capability. */
  const uint32_t *w = info->pCode;
  int coop = 0;
  // The SPIR-V header takes five words, so the search starts at word 5. An instruction's first
  // word holds its length in the upper half and its opcode in the lower: 2 << 16 | 17 is a
  // two-word OpCapability, and the next word names the capability. A module of 16 bytes has four
  // words, so the loop does not run.
  for (size_t i = 5; i + 1 < info->codeSize / 4; i++)
    if (w[i] == (2u << 16 | 17) && w[i + 1] == 6022) coop = 1;
  // The size tests come first, so the magic number and the version are read only when a whole
  // header is there.
  if (info->codeSize % 4 || info->codeSize < 20 || w[0] != 0x07230203 || w[1] != 0x00010600 || !coop) {
    misuse("shader module is not the cooperative-matrix SPIR-V 1.6 module");
    return VK_ERROR_INVALID_SHADER_NV;
  }
  if (sc.shader_fail) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  *module = make(sizeof **module);
  return VK_SUCCESS;
}

static void VKAPI_CALL fake_DestroyShaderModule(VkDevice d, VkShaderModule m, const VkAllocationCallbacks *a) {
  (void)d;
  (void)a;
  free(m);
}

static VkResult VKAPI_CALL fake_CreateDescriptorSetLayout(VkDevice d, const VkDescriptorSetLayoutCreateInfo *info,
                                                          const VkAllocationCallbacks *a, VkDescriptorSetLayout *out) {
  (void)d;
  (void)a;
  int ok = info->bindingCount == 3;
  // The loop runs only if exactly three bindings were given, so pBindings is not read past its
  // end, and it stops at the first mismatch.
  for (uint32_t i = 0; ok && i < 3; i++)
    ok = info->pBindings[i].binding == i && info->pBindings[i].descriptorType == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER &&
         info->pBindings[i].descriptorCount == 1 && (info->pBindings[i].stageFlags & VK_SHADER_STAGE_COMPUTE_BIT);
  if (!ok) misuse("descriptor set layout is not three compute storage buffers");
  *out = make(sizeof **out);
  (*out)->bindings = info->bindingCount;
  return VK_SUCCESS;
}

static void VKAPI_CALL fake_DestroyDescriptorSetLayout(VkDevice d, VkDescriptorSetLayout l,
                                                       const VkAllocationCallbacks *a) {
  (void)d;
  (void)a;
  free(l);
}

static VkResult VKAPI_CALL fake_CreatePipelineLayout(VkDevice d, const VkPipelineLayoutCreateInfo *info,
                                                     const VkAllocationCallbacks *a, VkPipelineLayout *out) {
  (void)d;
  (void)a;
  const VkPushConstantRange *r = info->pPushConstantRanges;
  // The range is looked at only when there is exactly one. Its 4 bytes are the single value that
  // fake_CmdPushConstants stores in push_n.
  if (info->setLayoutCount != 1 || info->pushConstantRangeCount != 1 || r->offset != 0 || r->size != 4 ||
      r->stageFlags != VK_SHADER_STAGE_COMPUTE_BIT)
    misuse("pipeline layout is not one set and 4 bytes of compute push constants");
  *out = make(sizeof **out);
  return VK_SUCCESS;
}

static void VKAPI_CALL fake_DestroyPipelineLayout(VkDevice d, VkPipelineLayout l, const VkAllocationCallbacks *a) {
  (void)d;
  (void)a;
  free(l);
}

static VkResult VKAPI_CALL fake_CreateComputePipelines(VkDevice d, VkPipelineCache cache, uint32_t count,
                                                       const VkComputePipelineCreateInfo *info,
                                                       const VkAllocationCallbacks *a, VkPipeline *out) {
  (void)d;
  (void)a;
  const VkPipelineShaderStageCreateInfo *st = &info->stage;
  const VkPipelineShaderStageRequiredSubgroupSizeCreateInfo *req = st->pNext;
  const VkSpecializationInfo *specialization = st->pSpecializationInfo;
  // Stays 0 without specialization data, which cannot match, since the expected size is 32 or 64.
  uint32_t value = 0;
  if (specialization && specialization->dataSize >= 4) memcpy(&value, specialization->pData, 4);
  // The subgroup size has to arrive twice with the same value, as the stage's required size and as
  // specialization constant 0; in the default scenario both are 32. The pointers are tested before
  // the fields behind them, so a stage without either structure is reported rather than read
  // through.
  if (cache != VK_NULL_HANDLE || count != 1 ||
      st->flags != VK_PIPELINE_SHADER_STAGE_CREATE_REQUIRE_FULL_SUBGROUPS_BIT ||
      st->stage != VK_SHADER_STAGE_COMPUTE_BIT || strcmp(st->pName, "main") != 0 || !req ||
      req->sType != VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO ||
      req->requiredSubgroupSize != expected_subgroup_size || !specialization || specialization->mapEntryCount != 1 ||
      specialization->pMapEntries[0].constantID != 0 || specialization->pMapEntries[0].offset != 0 ||
      specialization->pMapEntries[0].size != 4 || value != expected_subgroup_size) {
    misuse("unexpected compute pipeline (required subgroup size %u, constant 0 = %u, want %u)",
           req ? req->requiredSubgroupSize : 0, value, expected_subgroup_size);
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  if (sc.pipeline_fail) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  *out = make(sizeof **out);
  return VK_SUCCESS;
}

static void VKAPI_CALL fake_DestroyPipeline(VkDevice d, VkPipeline p, const VkAllocationCallbacks *a) {
  (void)d;
  (void)a;
  free(p);
}

static VkResult VKAPI_CALL fake_CreateDescriptorPool(VkDevice d, const VkDescriptorPoolCreateInfo *info,
                                                     const VkAllocationCallbacks *a, VkDescriptorPool *out) {
  (void)d;
  (void)a;
  // One set with three storage buffers is the least the product needs; a larger pool is accepted.
  if (info->maxSets < 1 || info->poolSizeCount < 1 || info->pPoolSizes[0].type != VK_DESCRIPTOR_TYPE_STORAGE_BUFFER ||
      info->pPoolSizes[0].descriptorCount < 3)
    misuse("descriptor pool too small");
  *out = make(sizeof **out);
  return VK_SUCCESS;
}

static void VKAPI_CALL fake_DestroyDescriptorPool(VkDevice d, VkDescriptorPool p, const VkAllocationCallbacks *a) {
  (void)d;
  (void)a;
  free(p);
}

static VkResult VKAPI_CALL fake_AllocateDescriptorSets(VkDevice d, const VkDescriptorSetAllocateInfo *info,
                                                       VkDescriptorSet *out) {
  (void)d;
  if (info->descriptorSetCount != 1) misuse("%u descriptor sets", info->descriptorSetCount);
  *out = make(sizeof **out);
  return VK_SUCCESS;
}

static void VKAPI_CALL fake_UpdateDescriptorSets(VkDevice d, uint32_t count, const VkWriteDescriptorSet *w,
                                                 uint32_t copies, const VkCopyDescriptorSet *c) {
  (void)d;
  (void)c;
  if (copies) misuse("descriptor copies");
  for (uint32_t i = 0; i < count; i++) {
    const VkDescriptorBufferInfo *b = w[i].pBufferInfo;
    // The whole buffer must be bound, given either as VK_WHOLE_SIZE or as its exact size.
    if (w[i].dstBinding > 2 || w[i].descriptorCount != 1 || w[i].descriptorType != VK_DESCRIPTOR_TYPE_STORAGE_BUFFER ||
        !b || b->offset != 0 || (b->range != VK_WHOLE_SIZE && b->range != b->buffer->size)) {
      misuse("descriptor write %u", i);
      // A refused write leaves the binding as it was. In a new set that is NULL, so run_gemm will
      // report the binding again.
      continue;
    }
    w[i].dstSet->binding[w[i].dstBinding] = b->buffer;
    gemm_set = w[i].dstSet;
  }
}

static VkResult VKAPI_CALL fake_CreateCommandPool(VkDevice d, const VkCommandPoolCreateInfo *info,
                                                  const VkAllocationCallbacks *a, VkCommandPool *out) {
  (void)d;
  (void)a;
  // Vulkan requires the reset flag for resetting a command buffer on its own, which beginning one
  // that was already recorded also does.
  if (info->queueFamilyIndex != 1 || !(info->flags & VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT))
    misuse("command pool for family %u, flags %#x", info->queueFamilyIndex, info->flags);
  *out = make(sizeof **out);
  return VK_SUCCESS;
}

static void VKAPI_CALL fake_DestroyCommandPool(VkDevice d, VkCommandPool p, const VkAllocationCallbacks *a) {
  (void)d;
  (void)a;
  free(p);
}

static VkResult VKAPI_CALL fake_AllocateCommandBuffers(VkDevice d, const VkCommandBufferAllocateInfo *info,
                                                       VkCommandBuffer *out) {
  (void)d;
  if (info->commandBufferCount != 1 || info->level != VK_COMMAND_BUFFER_LEVEL_PRIMARY) misuse("command buffers");
  *out = make(sizeof **out);
  return VK_SUCCESS;
}

static VkResult VKAPI_CALL fake_ResetCommandBuffer(VkCommandBuffer cb, VkCommandBufferResetFlags flags) {
  (void)flags;
  // Clears the whole record, including the bound pipeline and set, so each recording has to bind
  // them again.
  memset(cb, 0, sizeof *cb);
  return VK_SUCCESS;
}

static VkResult VKAPI_CALL fake_BeginCommandBuffer(VkCommandBuffer cb, const VkCommandBufferBeginInfo *info) {
  // Beginning implies a reset, so dispatch and copy counts start at 0 for each recording instead
  // of adding up.
  fake_ResetCommandBuffer(cb, 0);
  cb->recording = 1;
  cb->flags = info->flags;
  return VK_SUCCESS;
}

static VkResult VKAPI_CALL fake_EndCommandBuffer(VkCommandBuffer cb) {
  if (!cb->recording) misuse("end without begin");
  cb->recording = 0;
  return VK_SUCCESS;
}

static void VKAPI_CALL fake_CmdBindPipeline(VkCommandBuffer cb, VkPipelineBindPoint point, VkPipeline p) {
  if (point != VK_PIPELINE_BIND_POINT_COMPUTE) misuse("bind point %d", point);
  cb->pipeline = p;
}

static void VKAPI_CALL fake_CmdBindDescriptorSets(VkCommandBuffer cb, VkPipelineBindPoint point, VkPipelineLayout l,
                                                  uint32_t first, uint32_t count, const VkDescriptorSet *sets,
                                                  uint32_t dyn, const uint32_t *offsets) {
  (void)l;
  (void)offsets;
  if (point != VK_PIPELINE_BIND_POINT_COMPUTE || first != 0 || count != 1 || dyn != 0) misuse("descriptor binding");
  cb->set = sets[0];
}

static void VKAPI_CALL fake_CmdPushConstants(VkCommandBuffer cb, VkPipelineLayout l, VkShaderStageFlags stages,
                                             uint32_t offset, uint32_t size, const void *values) {
  (void)l;
  if (stages != VK_SHADER_STAGE_COMPUTE_BIT || offset != 0 || size != 4) misuse("push constants");
  memcpy(&cb->push_n, values, 4);
}

static void VKAPI_CALL fake_CmdDispatch(VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z) {
  cb->dispatches++;
  // 4096 / 64 = 64 groups are expected in x and y. The mark is reported at submission rather than
  // here.
  if (x != N / 64 || y != N / 64 || z != 1) cb->bad_dispatch = 1;
}

static void VKAPI_CALL fake_CmdCopyBuffer(VkCommandBuffer cb, VkBuffer src, VkBuffer dst, uint32_t count,
                                          const VkBufferCopy *r) {
  // The copies in one recording must share source and destination, since only the last pair is
  // kept for check_copies. The first copy has nothing to be compared with.
  if (cb->copies && (src != cb->copy_src || dst != cb->copy_dst)) cb->bad_copy = 1;
  // Each copy moves a whole 32 MiB matrix, so a run of 64 copies stands for 2 GiB and a run of 32
  // for 1 GiB.
  if (count != 1 || r->srcOffset || r->dstOffset || r->size != 32 * MIB || src->size < r->size || dst->size < r->size)
    cb->bad_copy = 1;
  cb->copy_src = src;
  cb->copy_dst = dst;
  cb->copies++;
}

static VkResult VKAPI_CALL fake_CreateFence(VkDevice d, const VkFenceCreateInfo *info, const VkAllocationCallbacks *a,
                                            VkFence *out) {
  (void)d;
  (void)a;
  if (info->flags) misuse("fence created signalled");
  *out = make(sizeof **out);
  return VK_SUCCESS;
}

static void VKAPI_CALL fake_DestroyFence(VkDevice d, VkFence f, const VkAllocationCallbacks *a) {
  (void)d;
  (void)a;
  free(f);
}

// Works with fake_WaitForFences: the clock goes to 0 here and to the fence's duration there, so
// the time measured between is exactly that duration. A submission timed without a reset before it
// would be measured from the previous end time.
static VkResult VKAPI_CALL fake_ResetFences(VkDevice d, uint32_t count, const VkFence *fences) {
  (void)d;
  (void)fences;
  if (count != 1) misuse("%u fences reset", count);
  set_clock(0); /* the helper takes its start time next */
  return VK_SUCCESS;
}

/* Runs the product: with the right bindings and N, C becomes all N. */
static int run_gemm(const struct VkCommandBuffer_T *cb) {
  const struct VkDescriptorSet_T *s = cb->set;
  // The product must be recorded for one-time submission, whereas check_copies wants no usage
  // flags at all.
  if (cb->bad_dispatch || !cb->pipeline || !s || s != gemm_set || cb->push_n != N ||
      cb->flags != VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT) {
    misuse("dispatch recorded wrongly");
    return 0;
  }
  // The sizes must match exactly: 33554432 bytes for A and for B, and 67108864 for C.
  const VkDeviceSize want[3] = {(VkDeviceSize)N * N * 2, (VkDeviceSize)N * N * 2, (VkDeviceSize)N * N * 4};
  for (int i = 0; i < 3; i++)
    if (!s->binding[i] || !s->binding[i]->memory || s->binding[i]->size != want[i]) {
      misuse("binding %d is not the %llu-byte matrix", i, (unsigned long long)want[i]);
      return 0;
    }
  const uint16_t *a = (const void *)s->binding[0]->memory->data, *b = (const void *)s->binding[1]->memory->data;
  // Samples instead of reading every element. The step of 4099 is N + 3, so each sample lies one
  // row down and three columns along, and 4094 of the 16777216 elements are read.
  for (size_t i = 0; i < (size_t)N * N; i += 4099)
    if (a[i] != 0x3C00 || b[i] != 0x3C00) {
      misuse("A or B is not all half-precision ones at %zu", i);
      return 0;
    }
  /* Only the first row of C is written: the helper samples there, and the
   * whole 64 MiB three times over would slow the tests for nothing. */
  float *c = (void *)s->binding[2]->memory->data;
  // Each element of the product of two all-ones matrices is a sum of N ones, hence 4096.
  for (size_t i = 0; i < N; i++) c[i] = (float)N;
  // Changes one element, column 393 of the first row, to 4095, so only a check that reads this
  // element notices.
  if (sc.wrong_result) c[393] = (float)(N - 1);
  return 1;
}

/* Copies in order: 64 of A -> B, then 32 of staging -> A, then 32 of A -> staging. */
static int check_copies(const struct VkCommandBuffer_T *cb) {
  static int copy_runs;
  // Both are NULL until a descriptor set has been written, and a missing A makes every run fail.
  const struct VkBuffer_T *a = gemm_set ? gemm_set->binding[0] : NULL, *b = gemm_set ? gemm_set->binding[1] : NULL;
  const int run = copy_runs++;
  int ok = !cb->bad_copy && cb->flags == 0 && a;
  if (run == 0) ok = ok && cb->copies == 64 && cb->copy_src == a && cb->copy_dst == b;
  // The copy count is tested before the usage is read. A count of 32 means copies were recorded,
  // so copy_src is set.
  if (run == 1)
    ok = ok && cb->copies == 32 && cb->copy_dst == a && !(cb->copy_src->usage & VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
  if (run == 2)
    ok = ok && cb->copies == 32 && cb->copy_src == a && !(cb->copy_dst->usage & VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
  // There are three runs, numbered 0 to 2; a fourth is reported however it was recorded.
  if (!ok || run > 2) misuse("copy run %d recorded wrongly (%d copies)", run, cb->copies);
  return ok && run <= 2;
}

// The work is done, and judged, before this returns; the fence only carries the time it is
// supposed to take.
static VkResult VKAPI_CALL fake_QueueSubmit(VkQueue q, uint32_t count, const VkSubmitInfo *submit, VkFence fence) {
  (void)q;
  if (count != 1 || submit->commandBufferCount != 1 || !fence) {
    misuse("submission shape");
    return VK_ERROR_DEVICE_LOST;
  }
  const struct VkCommandBuffer_T *cb = submit->pCommandBuffers[0];
  // Counted before the outcome is known, so a submission that fails uses up its number too.
  const int index = submissions++;
  if (cb->recording) misuse("submitted while recording");
  if ((sc.warmup_fail && index == 0) || (sc.timed_fail && index == 2)) {
    set_clock(0.02); /* time passes before a failure too */
    return VK_ERROR_DEVICE_LOST;
  }
  // The number of dispatches is neither checked nor charged for: the third submission takes
  // sc.timed whether it holds one dispatch or a hundred.
  if (cb->dispatches > 0) {
    if (cb->copies || index > 2 || !run_gemm(cb)) return VK_ERROR_DEVICE_LOST;
    // By default the three products take 0.01, 0.002 and 0.4 seconds in turn; only the last two
    // can be set by the scenario.
    fence->pending = index == 0 ? 0.01 : index == 1 ? sc.est : sc.timed;
  } else {
    // A submission without commands also ends up here and is refused, since each run requires a
    // fixed number of copies.
    if (!check_copies(cb)) return VK_ERROR_DEVICE_LOST;
    fence->pending = sc.copy;
  }
  return VK_SUCCESS;
}

static VkResult VKAPI_CALL fake_WaitForFences(VkDevice d, uint32_t count, const VkFence *fences, VkBool32 all,
                                              uint64_t timeout) {
  (void)d;
  (void)all;
  if (count != 1 || timeout != UINT64_MAX) misuse("fence wait");
  // Sets an absolute time, not an increment, so it relies on fake_ResetFences having put the clock
  // back to 0.
  set_clock(fences[0]->pending);
  return VK_SUCCESS;
}

/* Proc-address tables ----------------------------------------------------- */

typedef struct entry_t {
  const char *name;
  PFN_vkVoidFunction fn;
} entry_t;
// Builds both parts from one word: E(CmdDispatch) pairs "vkCmdDispatch" with fake_CmdDispatch. A
// new entry point therefore needs a function with the fake_ prefix and a line in one of the
// tables.
#define E(name) \
  { "vk" #name, (PFN_vkVoidFunction)fake_##name }

static const entry_t instance_entries[] = {
    E(DestroyInstance),
    E(EnumeratePhysicalDevices),
    E(GetPhysicalDeviceProperties),
    E(GetPhysicalDeviceProperties2),
    E(GetPhysicalDeviceQueueFamilyProperties),
    E(GetPhysicalDeviceMemoryProperties),
    E(GetPhysicalDeviceCooperativeMatrixPropertiesKHR),
    E(CreateDevice),
};
static const entry_t device_entries[] = {
    E(DestroyDevice),
    E(GetDeviceQueue),
    E(CreateBuffer),
    E(DestroyBuffer),
    E(GetBufferMemoryRequirements),
    E(AllocateMemory),
    E(FreeMemory),
    E(BindBufferMemory),
    E(MapMemory),
    E(UnmapMemory),
    E(CreateCommandPool),
    E(DestroyCommandPool),
    E(AllocateCommandBuffers),
    E(BeginCommandBuffer),
    E(EndCommandBuffer),
    E(ResetCommandBuffer),
    E(CmdCopyBuffer),
    E(QueueSubmit),
    E(CreateFence),
    E(DestroyFence),
    E(WaitForFences),
    E(ResetFences),
    E(CreateShaderModule),
    E(DestroyShaderModule),
    E(CreateDescriptorSetLayout),
    E(DestroyDescriptorSetLayout),
    E(CreatePipelineLayout),
    E(DestroyPipelineLayout),
    E(CreateComputePipelines),
    E(DestroyPipeline),
    E(CreateDescriptorPool),
    E(DestroyDescriptorPool),
    E(AllocateDescriptorSets),
    E(UpdateDescriptorSets),
    E(CmdBindPipeline),
    E(CmdBindDescriptorSets),
    E(CmdPushConstants),
    E(CmdDispatch),
};

// A name missing from the table gives NULL, which a caller sees as a function the driver does not
// support.
static PFN_vkVoidFunction find(const entry_t *table, size_t n, const char *name) {
  for (size_t i = 0; i < n; i++)
    if (!strcmp(table[i].name, name)) return table[i].fn;
  return NULL;
}

EXPORT PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char *name) {
  read_scenario();
  // Only the handle from fake_CreateDevice is accepted, so device functions cannot be looked up
  // here before a device exists.
  if (device != &the_device) return NULL;
  if (sc.no_dispatch_fn && !strcmp(name, "vkCmdDispatch")) return NULL;
  return find(device_entries, sizeof device_entries / sizeof *device_entries, name);
}

GLOBAL_EXPORT VkResult VKAPI_CALL vkCreateInstance(const VkInstanceCreateInfo *info, const VkAllocationCallbacks *a,
                                                   VkInstance *instance) {
  return fake_CreateInstance(info, a, instance);
}

GLOBAL_EXPORT VkResult VKAPI_CALL vkEnumerateInstanceVersion(uint32_t *version) {
  return fake_EnumerateInstanceVersion(version);
}

EXPORT PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char *name) {
  read_scenario();
  // Answered before the instance is looked at, so it is found with a null instance and even under
  // no_entry_points.
  if (!strcmp(name, "vkGetInstanceProcAddr")) return (PFN_vkVoidFunction)vkGetInstanceProcAddr;
  // Without an instance only the two global functions can be found; other names give NULL even
  // when a table lists them.
  if (instance == VK_NULL_HANDLE) {
    if (sc.no_entry_points) return NULL;
    if (!strcmp(name, "vkCreateInstance")) return (PFN_vkVoidFunction)vkCreateInstance;
    if (!strcmp(name, "vkEnumerateInstanceVersion")) return (PFN_vkVoidFunction)vkEnumerateInstanceVersion;
    return NULL;
  }
  // These two tokens remove a function by lookup alone; its table entry stays, so the test has to
  // come before the search.
  if (sc.no_coopmat_fn && !strcmp(name, "vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR")) return NULL;
  if (sc.no_props2 && !strcmp(name, "vkGetPhysicalDeviceProperties2")) return NULL;
  if (!strcmp(name, "vkGetDeviceProcAddr")) return (PFN_vkVoidFunction)vkGetDeviceProcAddr;
  PFN_vkVoidFunction fn = find(instance_entries, sizeof instance_entries / sizeof *instance_entries, name);
  // Device functions can be looked up through the instance too. The no_dispatch_fn token is not
  // consulted on this path, only in vkGetDeviceProcAddr.
  return fn ? fn : find(device_entries, sizeof device_entries / sizeof *device_entries, name);
}
