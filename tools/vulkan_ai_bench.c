// SPDX-License-Identifier: Apache-2.0
/* Vulkan cooperative-matrix AI benchmark: times an fp16 x fp16 -> fp32 GEMM
 * (N = 4096) built on VK_KHR_cooperative_matrix, then three buffer-copy
 * rates, and prints one JSON object. The loader is opened at run time, so
 * the program starts, and reports, on machines without Vulkan. Exits with 0
 * on every path; GPU objects are left to process exit. */
#define _POSIX_C_SOURCE 200809L
#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <vulkan/vulkan.h>

#include "gemm_fp16_spv.h"

/* VK_KHR_cooperative_matrix, which these Vulkan headers predate (values from
 * the Vulkan registry). */
#define VK_KHR_COOPERATIVE_MATRIX_NAME "VK_KHR_cooperative_matrix"
// Written as casts because the enum in older headers has no names for them. The driver recognises
// a structure in a pNext chain by this number.
#define STYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_FEATURES_KHR ((VkStructureType)1000506000)
#define STYPE_COOPERATIVE_MATRIX_PROPERTIES_KHR ((VkStructureType)1000506001)

typedef enum coop_component_type_t {
  VK_COMPONENT_TYPE_FLOAT16_KHR = 0,
  VK_COMPONENT_TYPE_FLOAT32_KHR = 1,
} coop_component_type_t;

typedef enum coop_scope_t {
  VK_SCOPE_SUBGROUP_KHR = 3,
} coop_scope_t;

// The driver fills this structure directly, so the order and width of its members must match the
// Vulkan definition. The enum-typed members are declared as uint32_t, which has the same 32-bit
// size.
typedef struct VkCooperativeMatrixPropertiesKHR {
  VkStructureType sType;
  void *pNext;
  uint32_t MSize;
  uint32_t NSize;
  uint32_t KSize;
  uint32_t AType; /* VkComponentTypeKHR */
  uint32_t BType;
  uint32_t CType;
  uint32_t ResultType;
  VkBool32 saturatingAccumulation;
  uint32_t scope; /* VkScopeKHR */
} VkCooperativeMatrixPropertiesKHR;

typedef struct VkPhysicalDeviceCooperativeMatrixFeaturesKHR {
  VkStructureType sType;
  void *pNext;
  VkBool32 cooperativeMatrix;
  VkBool32 cooperativeMatrixRobustBufferAccess;
} VkPhysicalDeviceCooperativeMatrixFeaturesKHR;

typedef VkResult(VKAPI_PTR *PFN_vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR)(
    VkPhysicalDevice physicalDevice, uint32_t *pPropertyCount, VkCooperativeMatrixPropertiesKHR *pProperties);

/* The multiplication: N x N row-major matrices, A and B fp16, C fp32. */
#define GEMM_N 4096
// The cast comes first so that the whole product is computed in 64 bits. It gives 33554432 bytes
// (32 MiB) for each of A and B, and 64 MiB for C below.
#define GEMM_AB_BYTES ((VkDeviceSize)GEMM_N * GEMM_N * 2)
#define GEMM_C_BYTES ((VkDeviceSize)GEMM_N * GEMM_N * 4)
// Must equal the tile edge built into the shader, and GEMM_N must be a multiple of it; otherwise
// the dispatch would leave part of C unwritten or write beyond it.
#define GEMM_TILE 64 /* rows and columns of C per workgroup */
// 1.0 as an IEEE half: sign 0, biased exponent 15 and an empty fraction.
#define HALF_ONE 0x3C00
#define DEFAULT_SUBGROUP_SIZE 64
#define TIMED_RUN_SECONDS 0.4
#define MAX_DISPATCHES 200
// Exactly the size of A and of B, so a copy between them covers the whole buffer. A larger value
// would run past their ends.
#define COPY_BYTES ((VkDeviceSize)32 * 1024 * 1024)

typedef struct gemm_entry_t {
  const char *precision;
  double tflops;
  int iterations;
} gemm_entry_t;

// Everything the JSON report needs. It starts zeroed and run() fills it step by step, so after a
// failure the members that were not reached still print as zero or as an empty string. The device
// name starts as "unknown" instead.
typedef struct result_t {
  int available;
  char device[256];
  char api_version[32];
  uint64_t memory_total_bytes;
  int gemm_n;
  // gemm_count tells how many entries are valid; measure() fills the first one.
  gemm_entry_t gemm[2];
  int gemm_count;
  double d2d_gb_s;
  double h2d_gb_s;
  double d2h_gb_s;
  double duration_seconds;
  char notes[512];
} result_t;

// A buffer with its own memory allocation. mapped stays NULL until mapping succeeds, and
// destroy_buffer() relies on zeroed members to know what exists.
typedef struct buffer_t {
  VkBuffer buffer;
  VkDeviceMemory memory;
  void *mapped;
  VkDeviceSize size;
} buffer_t;

// The library is not closed again, so the function pointers below stay valid until the process
// exits.
static void *vulkan_lib;

// The pointers are filled in three stages, each needing the one before: these from the library
// itself, the next group from the instance, and the last from the device. Nothing may be called
// through a pointer before its stage has succeeded.
static PFN_vkGetInstanceProcAddr pfn_vkGetInstanceProcAddr;
static PFN_vkGetDeviceProcAddr pfn_vkGetDeviceProcAddr;
static PFN_vkCreateInstance pfn_vkCreateInstance;
static PFN_vkEnumerateInstanceVersion pfn_vkEnumerateInstanceVersion;

static PFN_vkDestroyInstance pfn_vkDestroyInstance;
static PFN_vkEnumeratePhysicalDevices pfn_vkEnumeratePhysicalDevices;
static PFN_vkGetPhysicalDeviceProperties pfn_vkGetPhysicalDeviceProperties;
static PFN_vkGetPhysicalDeviceProperties2 pfn_vkGetPhysicalDeviceProperties2;
static PFN_vkGetPhysicalDeviceQueueFamilyProperties pfn_vkGetPhysicalDeviceQueueFamilyProperties;
static PFN_vkGetPhysicalDeviceMemoryProperties pfn_vkGetPhysicalDeviceMemoryProperties;
static PFN_vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR pfn_vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR;
static PFN_vkCreateDevice pfn_vkCreateDevice;

// Fetched for one particular device, so these may be used only with the device that was passed to
// load_device_functions().
static PFN_vkDestroyDevice pfn_vkDestroyDevice;
static PFN_vkGetDeviceQueue pfn_vkGetDeviceQueue;
static PFN_vkCreateBuffer pfn_vkCreateBuffer;
static PFN_vkDestroyBuffer pfn_vkDestroyBuffer;
static PFN_vkGetBufferMemoryRequirements pfn_vkGetBufferMemoryRequirements;
static PFN_vkAllocateMemory pfn_vkAllocateMemory;
static PFN_vkFreeMemory pfn_vkFreeMemory;
static PFN_vkBindBufferMemory pfn_vkBindBufferMemory;
static PFN_vkMapMemory pfn_vkMapMemory;
static PFN_vkUnmapMemory pfn_vkUnmapMemory;
static PFN_vkCreateCommandPool pfn_vkCreateCommandPool;
static PFN_vkDestroyCommandPool pfn_vkDestroyCommandPool;
static PFN_vkAllocateCommandBuffers pfn_vkAllocateCommandBuffers;
static PFN_vkBeginCommandBuffer pfn_vkBeginCommandBuffer;
static PFN_vkEndCommandBuffer pfn_vkEndCommandBuffer;
static PFN_vkResetCommandBuffer pfn_vkResetCommandBuffer;
static PFN_vkCmdCopyBuffer pfn_vkCmdCopyBuffer;
static PFN_vkQueueSubmit pfn_vkQueueSubmit;
static PFN_vkCreateFence pfn_vkCreateFence;
static PFN_vkDestroyFence pfn_vkDestroyFence;
static PFN_vkWaitForFences pfn_vkWaitForFences;
static PFN_vkResetFences pfn_vkResetFences;
static PFN_vkCreateShaderModule pfn_vkCreateShaderModule;
static PFN_vkDestroyShaderModule pfn_vkDestroyShaderModule;
static PFN_vkCreateDescriptorSetLayout pfn_vkCreateDescriptorSetLayout;
static PFN_vkDestroyDescriptorSetLayout pfn_vkDestroyDescriptorSetLayout;
static PFN_vkCreatePipelineLayout pfn_vkCreatePipelineLayout;
static PFN_vkDestroyPipelineLayout pfn_vkDestroyPipelineLayout;
static PFN_vkCreateComputePipelines pfn_vkCreateComputePipelines;
static PFN_vkDestroyPipeline pfn_vkDestroyPipeline;
static PFN_vkCreateDescriptorPool pfn_vkCreateDescriptorPool;
static PFN_vkDestroyDescriptorPool pfn_vkDestroyDescriptorPool;
static PFN_vkAllocateDescriptorSets pfn_vkAllocateDescriptorSets;
static PFN_vkUpdateDescriptorSets pfn_vkUpdateDescriptorSets;
static PFN_vkCmdBindPipeline pfn_vkCmdBindPipeline;
static PFN_vkCmdBindDescriptorSets pfn_vkCmdBindDescriptorSets;
static PFN_vkCmdPushConstants pfn_vkCmdPushConstants;
static PFN_vkCmdDispatch pfn_vkCmdDispatch;

static double now_seconds(void) {
  struct timespec ts;
  // The monotonic clock is not moved by changes to the wall clock, so differences between two
  // readings are usable as durations.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* Notes accumulate, separated by "; "; a full buffer drops the newcomer. */
static void append_note(result_t *r, const char *text) {
  size_t used = strlen(r->notes);
  // Two bytes for the separator and one for the NUL would no longer fit from here on. Below this
  // limit snprintf() cuts a text that is too long and still terminates it.
  if (used >= sizeof r->notes - 2) return;
  snprintf(r->notes + used, sizeof r->notes - used, "%s%s", used > 0 ? "; " : "", text);
}

static void emit_json_string(const char *s) {
  putchar('"');
  // Reading bytes as unsigned matters for non-ASCII text: as signed values, the bytes of a UTF-8
  // sequence would be negative and fall into the control-character branch. They are passed through
  // unchanged.
  for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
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

// Writes the report by hand, with the same set of keys on success and on failure, so a reader need
// not test for missing ones. Commas are placed before the following key, and the last key has none
// after it.
static void emit_result(const result_t *r) {
  printf("{\n");
  printf("  \"available\": %s,\n", r->available ? "true" : "false");
  printf("  \"backend\": \"vulkan-coopmat\",\n");
  printf("  \"device\": ");
  emit_json_string(r->device);
  printf(",\n  \"api_version\": ");
  emit_json_string(r->api_version);
  printf(",\n");
  printf("  \"memory_total_bytes\": %lu,\n", (unsigned long)r->memory_total_bytes);
  printf("  \"gemm_n\": %d,\n", r->gemm_n);
  printf("  \"gemm\": [");
  for (int i = 0; i < r->gemm_count; i++)
    printf("%s\n    {\"precision\": \"%s\", \"tflops\": %.2f, \"iterations\": %d}", i > 0 ? "," : "",
           r->gemm[i].precision, r->gemm[i].tflops, r->gemm[i].iterations);
  // The closing bracket moves to its own line only after at least one entry; without entries the
  // array prints as [].
  if (r->gemm_count > 0) printf("\n  ");
  printf("],\n");
  printf("  \"d2d_gb_s\": %.2f,\n", r->d2d_gb_s);
  printf("  \"h2d_gb_s\": %.2f,\n", r->h2d_gb_s);
  printf("  \"d2h_gb_s\": %.2f,\n", r->d2h_gb_s);
  printf("  \"duration_seconds\": %.2f,\n", r->duration_seconds);
  printf("  \"notes\": ");
  emit_json_string(r->notes);
  printf("\n}\n");
  fflush(stdout);
}

/* dlsym first; the loader's vkGetInstanceProcAddr with no instance after. */
static PFN_vkVoidFunction load_symbol(const char *name) {
  PFN_vkVoidFunction fn;
  // The pointer is copied with memcpy because ISO C defines no conversion from an object pointer
  // to a function pointer.
  void *sym = dlsym(vulkan_lib, name);
  memcpy(&fn, &sym, sizeof fn);
  if (!fn && pfn_vkGetInstanceProcAddr) fn = pfn_vkGetInstanceProcAddr(VK_NULL_HANDLE, name);
  return fn;
}

// First loading stage. Like the later steps it returns NULL on success and otherwise a constant
// text, which main() puts into the notes.
static const char *load_global_functions(void) {
  // The versioned name is what a runtime installation provides; the plain one usually comes with
  // development packages and is the second choice.
  vulkan_lib = dlopen("libvulkan.so.1", RTLD_NOW);
  if (!vulkan_lib) vulkan_lib = dlopen("libvulkan.so", RTLD_NOW);
  if (!vulkan_lib) return "libvulkan.so.1 not found";
  // This pointer has to be loaded before the first load_symbol() call, which falls back on it.
  void *sym = dlsym(vulkan_lib, "vkGetInstanceProcAddr");
  memcpy(&pfn_vkGetInstanceProcAddr, &sym, sizeof sym);
  if (!pfn_vkGetInstanceProcAddr) return "vkGetInstanceProcAddr not found";
  pfn_vkCreateInstance = (PFN_vkCreateInstance)load_symbol("vkCreateInstance");
  sym = dlsym(vulkan_lib, "vkGetDeviceProcAddr");
  memcpy(&pfn_vkGetDeviceProcAddr, &sym, sizeof sym);
  // May stay NULL, as a Vulkan 1.0 loader does not have this function. run() tests for that and
  // reports the version instead of a missing symbol.
  pfn_vkEnumerateInstanceVersion = (PFN_vkEnumerateInstanceVersion)load_symbol("vkEnumerateInstanceVersion");
  if (!pfn_vkCreateInstance || !pfn_vkGetDeviceProcAddr) return "required Vulkan loader entry points unavailable";
  return NULL;
}

// Makes the type name, the variable and the lookup string from one word, so they cannot get out of
// step. INSTANCE_FN(vkCreateDevice) sets pfn_vkCreateDevice from "vkCreateDevice". It expects a
// variable called instance in the calling function.
#define INSTANCE_FN(name) (pfn_##name = (PFN_##name)pfn_vkGetInstanceProcAddr(instance, #name))

static const char *load_instance_functions(VkInstance instance) {
  // The flags are combined with &=, which does not short-circuit, so the lookups all run even
  // after one of them has failed.
  int ok = 1;
  ok &= INSTANCE_FN(vkDestroyInstance) != NULL;
  ok &= INSTANCE_FN(vkEnumeratePhysicalDevices) != NULL;
  ok &= INSTANCE_FN(vkGetPhysicalDeviceProperties) != NULL;
  ok &= INSTANCE_FN(vkGetPhysicalDeviceQueueFamilyProperties) != NULL;
  ok &= INSTANCE_FN(vkGetPhysicalDeviceMemoryProperties) != NULL;
  ok &= INSTANCE_FN(vkCreateDevice) != NULL;
  INSTANCE_FN(vkGetPhysicalDeviceProperties2); /* optional: subgroup size */
  // Kept out of ok so that a driver without the extension gets a message of its own, distinct from
  // a broken installation.
  INSTANCE_FN(vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR);
  if (!ok) return "required Vulkan instance functions unavailable";
  if (!pfn_vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR)
    return "VK_KHR_cooperative_matrix not supported by driver";
  return NULL;
}

// Besides setting the pointer, this clears ok when the lookup fails. The calling function must
// have variables named ok and device.
#define DEVICE_FN(name) ok &= (pfn_##name = (PFN_##name)pfn_vkGetDeviceProcAddr(device, #name)) != NULL

// Returns 1 only if each lookup succeeded. The rest of the program can then call the device
// functions without testing the pointers.
static int load_device_functions(VkDevice device) {
  int ok = 1;
  DEVICE_FN(vkDestroyDevice);
  DEVICE_FN(vkGetDeviceQueue);
  DEVICE_FN(vkCreateBuffer);
  DEVICE_FN(vkDestroyBuffer);
  DEVICE_FN(vkGetBufferMemoryRequirements);
  DEVICE_FN(vkAllocateMemory);
  DEVICE_FN(vkFreeMemory);
  DEVICE_FN(vkBindBufferMemory);
  DEVICE_FN(vkMapMemory);
  DEVICE_FN(vkUnmapMemory);
  DEVICE_FN(vkCreateCommandPool);
  DEVICE_FN(vkDestroyCommandPool);
  DEVICE_FN(vkAllocateCommandBuffers);
  DEVICE_FN(vkBeginCommandBuffer);
  DEVICE_FN(vkEndCommandBuffer);
  DEVICE_FN(vkResetCommandBuffer);
  DEVICE_FN(vkCmdCopyBuffer);
  DEVICE_FN(vkQueueSubmit);
  DEVICE_FN(vkCreateFence);
  DEVICE_FN(vkDestroyFence);
  DEVICE_FN(vkWaitForFences);
  DEVICE_FN(vkResetFences);
  DEVICE_FN(vkCreateShaderModule);
  DEVICE_FN(vkDestroyShaderModule);
  DEVICE_FN(vkCreateDescriptorSetLayout);
  DEVICE_FN(vkDestroyDescriptorSetLayout);
  DEVICE_FN(vkCreatePipelineLayout);
  DEVICE_FN(vkDestroyPipelineLayout);
  DEVICE_FN(vkCreateComputePipelines);
  DEVICE_FN(vkDestroyPipeline);
  DEVICE_FN(vkCreateDescriptorPool);
  DEVICE_FN(vkDestroyDescriptorPool);
  DEVICE_FN(vkAllocateDescriptorSets);
  DEVICE_FN(vkUpdateDescriptorSets);
  DEVICE_FN(vkCmdBindPipeline);
  DEVICE_FN(vkCmdBindDescriptorSets);
  DEVICE_FN(vkCmdPushConstants);
  DEVICE_FN(vkCmdDispatch);
  return ok;
}

static int choose_memory_type(const VkPhysicalDeviceMemoryProperties *props, uint32_t type_bits,
                              VkMemoryPropertyFlags preferred, uint32_t *index) {
  // Both flags are needed in any case: the program writes and reads buffers through a mapped
  // pointer, and coherent memory does that without explicit flushes.
  const VkMemoryPropertyFlags required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  // The first pass asks for the preferred flags as well, the second settles for the required ones.
  // With device-local preferred, a GPU whose device memory is not visible to the host thus gets
  // ordinary host memory. If preferred is 0, both passes look for the same thing.
  for (int pass = 0; pass < 2; pass++) {
    const VkMemoryPropertyFlags want = pass == 0 ? required | preferred : required;
    for (uint32_t i = 0; i < props->memoryTypeCount && i < 32; i++) {
      // Bit i of type_bits says whether the buffer may live in memory type i. On failure *index is
      // left unset, so callers must check the result first.
      if ((type_bits & (1u << i)) && (props->memoryTypes[i].propertyFlags & want) == want) {
        *index = i;
        return 1;
      }
    }
  }
  return 0;
}

/* A host-mapped buffer; partly made objects are left to process exit. */
static int create_buffer(VkDevice device, const VkPhysicalDeviceMemoryProperties *props, VkDeviceSize size,
                         VkBufferUsageFlags usage, VkMemoryPropertyFlags preferred, buffer_t *buf) {
  // Cleared before the first step that can fail, so that destroy_buffer() may be called on a
  // buffer that was only partly made.
  memset(buf, 0, sizeof *buf);
  buf->size = size;
  VkBufferCreateInfo info = {.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                             .size = size,
                             .usage = usage,
                             .sharingMode = VK_SHARING_MODE_EXCLUSIVE};
  if (pfn_vkCreateBuffer(device, &info, NULL, &buf->buffer) != VK_SUCCESS) return 0;
  VkMemoryRequirements req;
  pfn_vkGetBufferMemoryRequirements(device, buf->buffer, &req);
  uint32_t type_index;
  if (!choose_memory_type(props, req.memoryTypeBits, preferred, &type_index)) return 0;
  // The allocation uses the size the driver reports, which can exceed the requested one because of
  // alignment.
  VkMemoryAllocateInfo alloc = {
      .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, .allocationSize = req.size, .memoryTypeIndex = type_index};
  if (pfn_vkAllocateMemory(device, &alloc, NULL, &buf->memory) != VK_SUCCESS) return 0;
  if (pfn_vkBindBufferMemory(device, buf->buffer, buf->memory, 0) != VK_SUCCESS) return 0;
  // The mapping stays in place for the buffer's whole life, while the GPU uses it too; Vulkan
  // allows that.
  if (pfn_vkMapMemory(device, buf->memory, 0, size, 0, &buf->mapped) != VK_SUCCESS) {
    buf->mapped = NULL;
    return 0;
  }
  return 1;
}

// Takes complete and partly made buffers alike, by skipping what is NULL. The final clearing makes
// a second call harmless.
static void destroy_buffer(VkDevice device, buffer_t *buf) {
  if (buf->mapped && pfn_vkUnmapMemory) pfn_vkUnmapMemory(device, buf->memory);
  if (buf->buffer && pfn_vkDestroyBuffer) pfn_vkDestroyBuffer(device, buf->buffer, NULL);
  if (buf->memory && pfn_vkFreeMemory) pfn_vkFreeMemory(device, buf->memory, NULL);
  memset(buf, 0, sizeof *buf);
}

/* The one queue, command buffer and fence every timed run goes through. */
typedef struct runner_t {
  VkDevice device;
  VkQueue queue;
  VkCommandBuffer cmd;
  VkFence fence;
  VkPipeline pipeline;
  VkPipelineLayout layout;
  VkDescriptorSet set;
} runner_t;

/* Ends the recording and times submission to fence completion; -1 on failure. */
static double submit_timed(const runner_t *rn) {
  if (pfn_vkEndCommandBuffer(rn->cmd) != VK_SUCCESS) return -1;
  // The fence still carries the signal of the previous run. Without the reset, the wait below
  // would return at once and the time would be meaningless.
  if (pfn_vkResetFences(rn->device, 1, &rn->fence) != VK_SUCCESS) return -1;
  VkSubmitInfo submit = {.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO, .commandBufferCount = 1, .pCommandBuffers = &rn->cmd};
  // The clock starts after the recording has ended, so the result covers submission, execution and
  // the wake-up of this thread, but not the recording of the commands.
  const double start = now_seconds();
  if (pfn_vkQueueSubmit(rn->queue, 1, &submit, rn->fence) != VK_SUCCESS) return -1;
  if (pfn_vkWaitForFences(rn->device, 1, &rn->fence, VK_TRUE, UINT64_MAX) != VK_SUCCESS) return -1;
  return now_seconds() - start;
}

static int begin_recording(const runner_t *rn, VkCommandBufferUsageFlags flags) {
  // Resetting a single command buffer is permitted only because the pool was created with the flag
  // for it.
  if (pfn_vkResetCommandBuffer(rn->cmd, 0) != VK_SUCCESS) return 0;
  VkCommandBufferBeginInfo begin = {.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, .flags = flags};
  return pfn_vkBeginCommandBuffer(rn->cmd, &begin) == VK_SUCCESS;
}

/* r back-to-back dispatches of the whole product, no barriers between them:
 * they all write the same values to C. */
static double run_dispatches(const runner_t *rn, int r) {
  if (!begin_recording(rn, VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT)) return -1;
  const uint32_t n = GEMM_N;
  pfn_vkCmdBindPipeline(rn->cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rn->pipeline);
  pfn_vkCmdBindDescriptorSets(rn->cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rn->layout, 0, 1, &rn->set, 0, NULL);
  // Passes N, the shader's one push constant. The four bytes match the range declared in the
  // pipeline layout.
  pfn_vkCmdPushConstants(rn->cmd, rn->layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof n, &n);
  // 4096 / 64 gives 64 x 64 workgroups, each computing one 64 x 64 tile, which together cover C
  // exactly once per dispatch.
  for (int i = 0; i < r; i++) pfn_vkCmdDispatch(rn->cmd, GEMM_N / GEMM_TILE, GEMM_N / GEMM_TILE, 1);
  return submit_timed(rn);
}

/* copies x COPY_BYTES from src to dst in one submission; returns seconds or -1. */
static double run_copies(const runner_t *rn, VkBuffer src, VkBuffer dst, int copies) {
  if (!begin_recording(rn, 0)) return -1;
  VkBufferCopy region = {.srcOffset = 0, .dstOffset = 0, .size = COPY_BYTES};
  // The copies go into one submission, so the cost of submitting and waiting is spread over all of
  // them.
  for (int i = 0; i < copies; i++) pfn_vkCmdCopyBuffer(rn->cmd, src, dst, 1, &region);
  return submit_timed(rn);
}

// Decimal gigabytes per second. A failed run arrives as -1 and becomes 0, so a copy that fails
// shows as 0.00 in the report and does not end the benchmark.
static double copy_rate(double bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e9 : 0; }

/* Dispatches for a timed run of about TIMED_RUN_SECONDS, from a one-dispatch estimate. */
static int timed_dispatch_count(double est) {
  // Written as a negation so that NaN is caught along with zero and the -1 of a failed run.
  if (!(est > 0)) return 1;
  // An estimate of 0.03 s gives 13.3 and so 13 dispatches; 0.001 s gives about 400, capped at 200;
  // one second gives 0.4, raised to 1. Comparing with the cap before the conversion keeps a huge
  // quotient from overflowing the int.
  const double q = TIMED_RUN_SECONDS / est;
  if (q >= MAX_DISPATCHES) return MAX_DISPATCHES;
  return q < 1 ? 1 : (int)q;
}

/* Steps after the device exists; returns the failure note or NULL. */
static const char *measure(result_t *r, VkPhysicalDevice phys, VkDevice device, uint32_t family,
                           uint32_t subgroup_size) {
  // Has to come first, since the calls below on the device, its queue and its buffers go through
  // these pointers.
  if (!load_device_functions(device)) return "required Vulkan compute functions unavailable";
  // The members not named here start out zero and are filled in as the objects are created.
  runner_t rn = {.device = device};
  pfn_vkGetDeviceQueue(device, family, 0, &rn.queue);
  VkPhysicalDeviceMemoryProperties mem;
  pfn_vkGetPhysicalDeviceMemoryProperties(phys, &mem);
  // Reports the largest device-local heap, not the sum of the heaps. The starting value is 0 from
  // main().
  for (uint32_t i = 0; i < mem.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; i++)
    if ((mem.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) && mem.memoryHeaps[i].size > r->memory_total_bytes)
      r->memory_total_bytes = mem.memoryHeaps[i].size;

  // codeSize is in bytes, while pCode is read as 32-bit words; the generated header aligns the
  // byte array to 4 for this cast.
  VkShaderModuleCreateInfo module_info = {.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
                                          .codeSize = gemm_fp16_spv_len,
                                          .pCode = (const uint32_t *)(const void *)gemm_fp16_spv};
  VkShaderModule module;
  if (pfn_vkCreateShaderModule(device, &module_info, NULL, &module) != VK_SUCCESS) return "vkCreateShaderModule failed";

  VkDescriptorSetLayoutBinding bindings[3];
  // Binding i must match the numbers in the shader: 0 for A, 1 for B and 2 for C.
  for (uint32_t i = 0; i < 3; i++)
    bindings[i] = (VkDescriptorSetLayoutBinding){.binding = i,
                                                 .descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                                 .descriptorCount = 1,
                                                 .stageFlags = VK_SHADER_STAGE_COMPUTE_BIT};
  VkDescriptorSetLayoutCreateInfo set_layout_info = {
      .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, .bindingCount = 3, .pBindings = bindings};
  VkDescriptorSetLayout set_layout;
  if (pfn_vkCreateDescriptorSetLayout(device, &set_layout_info, NULL, &set_layout) != VK_SUCCESS)
    return "vkCreateDescriptorSetLayout failed";
  VkPushConstantRange push_range = {.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT, .offset = 0, .size = 4};
  VkPipelineLayoutCreateInfo layout_info = {.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
                                            .setLayoutCount = 1,
                                            .pSetLayouts = &set_layout,
                                            .pushConstantRangeCount = 1,
                                            .pPushConstantRanges = &push_range};
  if (pfn_vkCreatePipelineLayout(device, &layout_info, NULL, &rn.layout) != VK_SUCCESS)
    return "vkCreatePipelineLayout failed";

  /* One workgroup is one full subgroup: pinned size, specialised to match. */
  VkPipelineShaderStageRequiredSubgroupSizeCreateInfo required_size = {
      .sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO,
      .requiredSubgroupSize = subgroup_size};
  VkSpecializationMapEntry spec_entry = {.constantID = 0, .offset = 0, .size = sizeof(uint32_t)};
  VkSpecializationInfo specialization = {
      .mapEntryCount = 1, .pMapEntries = &spec_entry, .dataSize = sizeof subgroup_size, .pData = &subgroup_size};
  VkComputePipelineCreateInfo pipeline_info = {
      .sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO,
      .stage = {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                .pNext = &required_size,
                .flags = VK_PIPELINE_SHADER_STAGE_CREATE_REQUIRE_FULL_SUBGROUPS_BIT,
                .stage = VK_SHADER_STAGE_COMPUTE_BIT,
                .module = module,
                .pName = "main",
                .pSpecializationInfo = &specialization},
      .layout = rn.layout};
  if (pfn_vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, NULL, &rn.pipeline) != VK_SUCCESS)
    return "vkCreateComputePipelines failed";

  const VkBufferUsageFlags usage =
      VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  buffer_t a, b, c;
  // The || stops at the first failure, leaving later buffers untouched; none of them is used after
  // the return.
  if (!create_buffer(device, &mem, GEMM_AB_BYTES, usage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &a) ||
      !create_buffer(device, &mem, GEMM_AB_BYTES, usage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &b) ||
      !create_buffer(device, &mem, GEMM_C_BYTES, usage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &c))
    return "GEMM buffer allocation failed";
  // A and B are filled directly through their mappings, with no staging copy, which works because
  // create_buffer() accepts host-visible memory only.
  uint16_t *a_half = a.mapped, *b_half = b.mapped;
  for (size_t i = 0; i < (size_t)GEMM_N * GEMM_N; i++) a_half[i] = b_half[i] = HALF_ONE;

  VkDescriptorPoolSize pool_size = {.type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, .descriptorCount = 3};
  VkDescriptorPoolCreateInfo pool_info = {.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
                                          .maxSets = 1,
                                          .poolSizeCount = 1,
                                          .pPoolSizes = &pool_size};
  VkDescriptorPool pool;
  if (pfn_vkCreateDescriptorPool(device, &pool_info, NULL, &pool) != VK_SUCCESS) return "vkCreateDescriptorPool failed";
  VkDescriptorSetAllocateInfo set_info = {.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
                                          .descriptorPool = pool,
                                          .descriptorSetCount = 1,
                                          .pSetLayouts = &set_layout};
  if (pfn_vkAllocateDescriptorSets(device, &set_info, &rn.set) != VK_SUCCESS) return "vkAllocateDescriptorSets failed";
  // The order of this array is the binding order, as the loop below uses the index for both.
  VkDescriptorBufferInfo buffer_infos[3] = {
      {a.buffer, 0, a.size},
      {b.buffer, 0, b.size},
      {c.buffer, 0, c.size},
  };
  VkWriteDescriptorSet writes[3];
  for (uint32_t i = 0; i < 3; i++)
    writes[i] = (VkWriteDescriptorSet){.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
                                       .dstSet = rn.set,
                                       .dstBinding = i,
                                       .descriptorCount = 1,
                                       .descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                       .pBufferInfo = &buffer_infos[i]};
  pfn_vkUpdateDescriptorSets(device, 3, writes, 0, NULL);

  VkCommandPoolCreateInfo cmd_pool_info = {.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
                                           .flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
                                           .queueFamilyIndex = family};
  VkCommandPool cmd_pool;
  if (pfn_vkCreateCommandPool(device, &cmd_pool_info, NULL, &cmd_pool) != VK_SUCCESS)
    return "vkCreateCommandPool failed";
  VkCommandBufferAllocateInfo cmd_info = {.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                          .commandPool = cmd_pool,
                                          .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                          .commandBufferCount = 1};
  if (pfn_vkAllocateCommandBuffers(device, &cmd_info, &rn.cmd) != VK_SUCCESS) return "vkAllocateCommandBuffers failed";
  VkFenceCreateInfo fence_info = {.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  if (pfn_vkCreateFence(device, &fence_info, NULL, &rn.fence) != VK_SUCCESS) return "vkCreateFence failed";

  // This first run checks that the shader works and also takes the one-time costs of first use, so
  // they do not enter the estimate that follows.
  if (run_dispatches(&rn, 1) < 0) return "GEMM dispatch failed";
  /* With A and B all ones every element of C is N. */
  const float *c_float = c.mapped;
  // Looks at elements 0, 131, 262 up to 917, all in the first row of C. As 131 is 2 * 64 + 3, each
  // step lands in another tile and at another column within it. The exact comparison is valid
  // because sums of ones up to 4096 are represented exactly in a float.
  for (size_t s = 0; s < 8; s++)
    if (c_float[131 * s] != (float)GEMM_N) return "GEMM correctness check failed";
  // A second single dispatch supplies the estimate, and the run after it, with the chosen count,
  // is the one that is reported.
  const int iters = timed_dispatch_count(run_dispatches(&rn, 1));
  const double elapsed = run_dispatches(&rn, iters);
  // If the timed run failed, no entry is recorded. The function still goes on to the copies, and
  // main() then reports the benchmark as unavailable.
  if (elapsed > 0) {
    /* 2 N^3 floating-point operations per dispatch. */
    const double ops = 2.0 * GEMM_N * GEMM_N * GEMM_N;
    r->gemm[0] = (gemm_entry_t){.precision = "fp16", .tflops = iters * ops / elapsed / 1e12, .iterations = iters};
    r->gemm_count = 1;
    r->gemm_n = GEMM_N;
  }

  /* The device copy counts bytes read plus bytes written; host copies count each byte once. */
  r->d2d_gb_s = copy_rate(2.0 * 64 * COPY_BYTES, run_copies(&rn, a.buffer, b.buffer, 64));
  buffer_t staging;
  // With no preferred flags, staging gets the first host-visible, coherent memory type that fits.
  // Its contents are not set, as only the time of the copy matters. If it cannot be created, both
  // host rates stay 0 and the benchmark still counts as successful.
  if (create_buffer(device, &mem, COPY_BYTES, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, 0,
                    &staging)) {
    r->h2d_gb_s = copy_rate(32.0 * COPY_BYTES, run_copies(&rn, staging.buffer, a.buffer, 32));
    r->d2h_gb_s = copy_rate(32.0 * COPY_BYTES, run_copies(&rn, a.buffer, staging.buffer, 32));
  }
  destroy_buffer(device, &staging);
  return NULL;
}

// Finds a suitable GPU, opens a device on it and hands over to measure(). Requirements are tested
// from the loader up to the device, and the first one that is not met becomes the returned text.
static const char *run(result_t *r) {
  const char *failure = load_global_functions();
  if (failure) return failure;

  // Starts at 1.0 so that, should the query leave the variable alone, the check below still ends
  // the run.
  uint32_t version = VK_API_VERSION_1_0;
  if (!pfn_vkEnumerateInstanceVersion) return "Vulkan 1.1+ required";
  pfn_vkEnumerateInstanceVersion(&version);
  if (VK_API_VERSION_MINOR(version) == 0) return "Vulkan 1.1+ required";

  VkApplicationInfo app = {.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
                           .pApplicationName = "torvane-ai",
                           .applicationVersion = 0,
                           .pEngineName = NULL,
                           .engineVersion = 0,
                           .apiVersion = version};
  VkInstanceCreateInfo instance_info = {.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, .pApplicationInfo = &app};
  VkInstance instance;
  if (pfn_vkCreateInstance(&instance_info, NULL, &instance) != VK_SUCCESS) return "vkCreateInstance failed";
  // Needs the instance just created, and must precede the physical-device calls below.
  failure = load_instance_functions(instance);
  if (failure) return failure;

  uint32_t count = 0;
  if (pfn_vkEnumeratePhysicalDevices(instance, &count, NULL) != VK_SUCCESS) count = 0;
  if (count == 0) return "no Vulkan physical devices";
  VkPhysicalDevice *devices = calloc(count, sizeof *devices);
  if (!devices) return "out of memory";
  VkResult listed = pfn_vkEnumeratePhysicalDevices(instance, &count, devices);
  // VK_INCOMPLETE only means that more devices exist than the array holds; the entries that were
  // written are usable. After a real error the count of 0 skips the loop and leads to the "no
  // compute-capable" message.
  if (listed != VK_SUCCESS && listed != VK_INCOMPLETE) count = 0;

  /* The first discrete GPU with a compute family, else the last other non-CPU one. */
  VkPhysicalDevice phys = VK_NULL_HANDLE;
  VkPhysicalDeviceProperties props;
  uint32_t family = 0;
  for (uint32_t d = 0; d < count; d++) {
    VkPhysicalDeviceProperties p;
    pfn_vkGetPhysicalDeviceProperties(devices[d], &p);
    // Software implementations report themselves as CPU devices and would measure the processor
    // instead of a GPU.
    if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) continue;
    uint32_t families = 0;
    pfn_vkGetPhysicalDeviceQueueFamilyProperties(devices[d], &families, NULL);
    VkQueueFamilyProperties *fam = families ? calloc(families, sizeof *fam) : NULL;
    if (!fam) continue;
    pfn_vkGetPhysicalDeviceQueueFamilyProperties(devices[d], &families, fam);
    int compute = -1;
    // The loop ends at the first family that supports compute. An index of -1 afterwards means
    // there is none, and the device is passed over.
    for (uint32_t f = 0; f < families && compute < 0; f++)
      if (fam[f].queueFlags & VK_QUEUE_COMPUTE_BIT) compute = (int)f;
    free(fam);
    if (compute < 0) continue;
    // These three are always set together, so props and family are valid whenever phys is not
    // null.
    phys = devices[d];
    props = p;
    family = (uint32_t)compute;
    // A discrete GPU ends the search. Other kinds are kept but may be replaced by a later device:
    // in a list of integrated, discrete, integrated, the second one is used.
    if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) break;
  }
  free(devices);
  if (phys == VK_NULL_HANDLE) return "no compute-capable Vulkan GPU";
  snprintf(r->device, sizeof r->device, "%s", props.deviceName);
  // The packed version has 7 bits of major number from bit 22, 10 bits of minor from bit 12 and 12
  // bits of patch: 0x00403000 prints as 1.3.0. The mask on the major number drops the variant bits
  // above it.
  snprintf(r->api_version, sizeof r->api_version, "%u.%u.%u", (props.apiVersion >> 22) & 0x7F,
           (props.apiVersion >> 12) & 0x3FF, props.apiVersion & 0xFFF);

  uint32_t configs = 0;
  pfn_vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR(phys, &configs, NULL);
  if (configs == 0) return "no cooperative matrix configurations";
  VkCooperativeMatrixPropertiesKHR *cfg = calloc(configs, sizeof *cfg);
  if (!cfg) return "out of memory";
  // Vulkan requires sType to be set in each element before the driver fills the array.
  for (uint32_t i = 0; i < configs; i++) cfg[i].sType = STYPE_COOPERATIVE_MATRIX_PROPERTIES_KHR;
  // Errors are negative result codes, so VK_INCOMPLETE, which is positive, is accepted along with
  // success.
  if (pfn_vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR(phys, &configs, cfg) < 0) configs = 0;
  int found = 0;
  // Looks for the one shape built into the shader: 16 x 16 x 16 blocks, halves for A and B, floats
  // for the accumulator and result, at subgroup scope. Changing the block size or types in the
  // generator means changing this test too.
  for (uint32_t i = 0; i < configs && !found; i++)
    found = cfg[i].MSize == 16 && cfg[i].NSize == 16 && cfg[i].KSize == 16 &&
            cfg[i].AType == VK_COMPONENT_TYPE_FLOAT16_KHR && cfg[i].BType == VK_COMPONENT_TYPE_FLOAT16_KHR &&
            cfg[i].CType == VK_COMPONENT_TYPE_FLOAT32_KHR && cfg[i].ResultType == VK_COMPONENT_TYPE_FLOAT32_KHR &&
            cfg[i].scope == VK_SCOPE_SUBGROUP_KHR;
  free(cfg);
  if (!found) return "no fp16x16x16->fp32 subgroup coopmat config";

  uint32_t subgroup_size = DEFAULT_SUBGROUP_SIZE;
  if (pfn_vkGetPhysicalDeviceProperties2) {
    // The remaining members are zero, so if the driver does not fill the structure,
    // maxSubgroupSize stays 0 and the default of 64 is kept.
    VkPhysicalDeviceSubgroupSizeControlProperties sizes = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES};
    VkPhysicalDeviceProperties2 props2 = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, .pNext = &sizes};
    pfn_vkGetPhysicalDeviceProperties2(phys, &props2);
    if (sizes.maxSubgroupSize != 0) subgroup_size = sizes.maxSubgroupSize;
  }

  // From here the feature structures are linked through pNext: size control, memory model, 16-bit
  // storage, float16 and cooperative matrix. The last four answer to capabilities the shader
  // declares, the first to the pinned, full subgroups of the pipeline. Support is not queried
  // beforehand; vkCreateDevice refuses a feature the device does not have.
  VkPhysicalDeviceCooperativeMatrixFeaturesKHR coop = {.sType = STYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_FEATURES_KHR,
                                                       .cooperativeMatrix = VK_TRUE};
  VkPhysicalDeviceShaderFloat16Int8Features f16 = {
      .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT16_INT8_FEATURES,
      .pNext = &coop,
      .shaderFloat16 = VK_TRUE};
  VkPhysicalDevice16BitStorageFeatures storage16 = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES,
                                                    .pNext = &f16,
                                                    .storageBuffer16BitAccess = VK_TRUE};
  VkPhysicalDeviceVulkanMemoryModelFeatures memory_model = {
      .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_MEMORY_MODEL_FEATURES,
      .pNext = &storage16,
      .vulkanMemoryModel = VK_TRUE};
  VkPhysicalDeviceSubgroupSizeControlFeatures size_control = {
      .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES,
      .pNext = &memory_model,
      .subgroupSizeControl = VK_TRUE,
      .computeFullSubgroups = VK_TRUE};
  const float priority = 1.0f;
  // A single queue from the chosen family suffices, since the runs are submitted one after the
  // other. measure() fetches it again by the same family and index 0.
  VkDeviceQueueCreateInfo queue_info = {.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
                                        .queueFamilyIndex = family,
                                        .queueCount = 1,
                                        .pQueuePriorities = &priority};
  const char *extension = VK_KHR_COOPERATIVE_MATRIX_NAME;
  VkDeviceCreateInfo device_info = {.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
                                    .pNext = &size_control,
                                    .queueCreateInfoCount = 1,
                                    .pQueueCreateInfos = &queue_info,
                                    .enabledExtensionCount = 1,
                                    .ppEnabledExtensionNames = &extension};
  VkDevice device;
  if (pfn_vkCreateDevice(phys, &device_info, NULL, &device) != VK_SUCCESS)
    return "vkCreateDevice failed (coopmat features)";
  return measure(r, phys, device, family, subgroup_size);
}

int main(void) {
  const double t0 = now_seconds();
  static result_t result;
  memset(&result, 0, sizeof result);
  // Stands until run() has picked a GPU. A later failure, such as a missing matrix configuration,
  // therefore still reports the real device name, with available false.
  snprintf(result.device, sizeof result.device, "%s", "unknown");
  const char *failure = run(&result);
  if (failure) {
    append_note(&result, failure);
  } else {
    // A run without a failure text is not enough; a GEMM figure must have been recorded as well.
    result.available = result.gemm_count > 0;
    append_note(&result, "Vulkan cooperative-matrix (RADV/WMMA), hand-tiled kernel");
  }
  // Covers the whole run, including loading the library, creating the device and compiling the
  // pipeline, and not just the timed parts.
  result.duration_seconds = now_seconds() - t0;
  emit_result(&result);
  return 0;
}
