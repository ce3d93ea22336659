// SPDX-License-Identifier: Apache-2.0
/* Vulkan transfer benchmark: picks one GPU, times device-to-device,
 * host-to-device and device-to-host buffer copies on one queue and prints one
 * JSON object. The loader is opened at run time so the program starts, and
 * reports, on machines without Vulkan. Exits with 0 on every path. */
#define _POSIX_C_SOURCE 200809L
#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <dlfcn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <vulkan/vulkan.h>

// One run's report. main zeroes it first, so on an early exit the strings not yet filled print as
// empty and the rates as 0.000000.
typedef struct helper_result_t {
  int available;
  char backend[16];
  char device[256];
  char device_type[64];
  char api_version[32];
  // Rates are in units of 1e9 bytes per second; 0 means that direction was not measured or its run
  // failed.
  double device_copy_gb_s;
  double upload_gb_s;
  double download_gb_s;
  // Set only when the run reaches the end, so a run that stops early reports 0 here.
  double duration_seconds;
  char notes[256];
} helper_result_t;

// One buffer with its own memory allocation. A zeroed struct means nothing is held, which lets the
// destroy function run on a resource at any stage of creation.
typedef struct buffer_resource_t {
  VkBuffer buffer;
  VkDeviceMemory memory;
  // Non-null only while the memory is mapped, which happens only for buffers that require
  // host-visible memory.
  void *mapped;
  // Byte count asked for; the allocation behind it uses the size the driver requires, which may be
  // larger.
  VkDeviceSize size;
} buffer_resource_t;

static void *vulkan_lib;

// These four are resolved before an instance exists. vkEnumerateInstanceVersion may stay null,
// since Vulkan 1.0 loaders do not have it; the other three are mandatory.
static PFN_vkGetInstanceProcAddr pfn_vkGetInstanceProcAddr;
static PFN_vkCreateInstance pfn_vkCreateInstance;
static PFN_vkGetDeviceProcAddr pfn_vkGetDeviceProcAddr;
static PFN_vkEnumerateInstanceVersion pfn_vkEnumerateInstanceVersion;

// Filled by load_instance_functions, so they are valid only after an instance has been created.
static PFN_vkDestroyInstance pfn_vkDestroyInstance;
static PFN_vkEnumeratePhysicalDevices pfn_vkEnumeratePhysicalDevices;
static PFN_vkGetPhysicalDeviceProperties pfn_vkGetPhysicalDeviceProperties;
static PFN_vkGetPhysicalDeviceQueueFamilyProperties pfn_vkGetPhysicalDeviceQueueFamilyProperties;
static PFN_vkGetPhysicalDeviceMemoryProperties pfn_vkGetPhysicalDeviceMemoryProperties;
static PFN_vkCreateDevice pfn_vkCreateDevice;

// Filled by load_device_functions for one particular device; they must not be called with a handle
// from another device.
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

/* Everything created so far, released in reverse order after printing. */
typedef struct bench_state_t {
  // Handles are null until created, and main sets a handle back to null when its create call
  // fails, so teardown can tell what exists.
  VkInstance instance;
  VkDevice device;
  VkCommandPool command_pool;
  VkFence fence;
  buffer_resource_t staging;
  buffer_resource_t device_src;
  buffer_resource_t device_dst;
} bench_state_t;

// Seconds on the monotonic clock, whose origin is arbitrary, so only differences mean anything.
// Wall clock changes do not disturb them. For example, 5 s and 250000000 ns give 5.25.
static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Copies with truncation and always terminates when there is room for at least one byte: "abcdef"
// into a 4-byte buffer becomes "abc". A zero size returns early because dst_size - 1 would wrap
// around to a huge length.
static void copy_string(char *dst, size_t dst_size, const char *src) {
  if (dst_size == 0) return;
  size_t n = strlen(src);
  if (n >= dst_size) n = dst_size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Replaces the previous note, so the last failure recorded is the one printed. Text beyond 255
// characters is cut by vsnprintf.
static void set_note(helper_result_t *result, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(result->notes, sizeof result->notes, format, args);
  va_end(args);
}

// Writes a quoted JSON string, escaping quotes, backslashes and control characters, so
// driver-supplied text such as a device name cannot break the object's structure.
static void emit_json_string(const char *text) {
  putchar('"');
  // Reading the bytes as unsigned keeps values of 0x80 and up out of the control character branch,
  // which a signed char would enter as a negative number. UTF-8 sequences therefore pass through
  // unchanged.
  for (const unsigned char *p = (const unsigned char *)text; *p; ++p) {
    unsigned char c = *p;
    if (c == '"' || c == '\\') {
      putchar('\\');
      putchar(c);
    } else if (c == '\t') {
      fputs("\\t", stdout);
    } else if (c == '\n') {
      fputs("\\n", stdout);
    } else if (c == '\r') {
      fputs("\\r", stdout);
    } else if (c < 0x20) {
      printf("\\u%04x", c);
    } else {
      putchar(c);
    }
  }
  putchar('"');
}

// Prints the object by hand with a fixed key order. Each piece of text carries its own comma and
// newline, so adding a field means checking the separators on both sides of it.
static void emit_result(const helper_result_t *result) {
  printf("{\n");
  printf("  \"available\": %s,\n", result->available ? "true" : "false");
  fputs("  \"backend\": ", stdout);
  emit_json_string(result->backend);
  fputs(",\n  \"device\": ", stdout);
  emit_json_string(result->device);
  fputs(",\n  \"device_type\": ", stdout);
  emit_json_string(result->device_type);
  fputs(",\n  \"api_version\": ", stdout);
  emit_json_string(result->api_version);
  printf(",\n  \"device_copy_gb_s\": %.6f,\n", result->device_copy_gb_s);
  printf("  \"upload_gb_s\": %.6f,\n", result->upload_gb_s);
  printf("  \"download_gb_s\": %.6f,\n", result->download_gb_s);
  printf("  \"duration_seconds\": %.6f,\n", result->duration_seconds);
  fputs("  \"notes\": ", stdout);
  emit_json_string(result->notes);
  printf("\n}\n");
  // Pushes the JSON out before the callers start tearing down Vulkan, so trouble in a driver
  // during cleanup cannot lose it.
  fflush(stdout);
}

static void *load_symbol(const char *name) { return dlsym(vulkan_lib, name); }

/* Looks a loader entry point up by symbol, then through the loader itself. */
static PFN_vkVoidFunction load_global(const char *name) {
  PFN_vkVoidFunction fn = (PFN_vkVoidFunction)load_symbol(name);
  // This fallback relies on pfn_vkGetInstanceProcAddr being set already, which is why
  // load_global_functions resolves and checks that pointer first. The null instance is how Vulkan
  // asks for functions that exist before any instance.
  if (!fn) fn = pfn_vkGetInstanceProcAddr(NULL, name);
  return fn;
}

// Opens the loader and resolves what is needed to create an instance. Returns 1 on success, or 0
// with a note set; the library handle is left open in either case once it was obtained.
static int load_global_functions(helper_result_t *result) {
  vulkan_lib = dlopen("libvulkan.so.1", RTLD_NOW);
  // The versioned name is the runtime library; the plain name is usually a link from a development
  // package, so it is only the second choice.
  if (!vulkan_lib) vulkan_lib = dlopen("libvulkan.so", RTLD_NOW);
  if (!vulkan_lib) {
    set_note(result, "libvulkan.so.1 not found");
    return 0;
  }
  pfn_vkGetInstanceProcAddr = (PFN_vkGetInstanceProcAddr)load_symbol("vkGetInstanceProcAddr");
  if (!pfn_vkGetInstanceProcAddr) {
    set_note(result, "vkGetInstanceProcAddr not found");
    return 0;
  }
  pfn_vkCreateInstance = (PFN_vkCreateInstance)load_global("vkCreateInstance");
  pfn_vkGetDeviceProcAddr = (PFN_vkGetDeviceProcAddr)load_global("vkGetDeviceProcAddr");
  pfn_vkEnumerateInstanceVersion = (PFN_vkEnumerateInstanceVersion)load_global("vkEnumerateInstanceVersion");
  // The version query is left out of this check because main can do without it and assume 1.0.
  if (!pfn_vkCreateInstance || !pfn_vkGetDeviceProcAddr) {
    set_note(result, "required Vulkan loader entry points unavailable");
    return 0;
  }
  return 1;
}

// Pastes the name into both the static pointer and its PFN type, and turns it into the lookup
// string: vkCreateDevice sets pfn_vkCreateDevice. It yields 1 if found and expects a variable
// called instance in scope.
#define LOAD_INSTANCE(name) ((pfn_##name = (PFN_##name)pfn_vkGetInstanceProcAddr(instance, #name)) != NULL)

static int load_instance_functions(VkInstance instance) {
  int ok = 1;
  // The &= form does not short-circuit, so a missing function does not stop the later lookups.
  // Whatever teardown functions exist are then still available to release_state when this returns
  // 0.
  ok &= LOAD_INSTANCE(vkDestroyInstance);
  ok &= LOAD_INSTANCE(vkEnumeratePhysicalDevices);
  ok &= LOAD_INSTANCE(vkGetPhysicalDeviceProperties);
  ok &= LOAD_INSTANCE(vkGetPhysicalDeviceQueueFamilyProperties);
  ok &= LOAD_INSTANCE(vkGetPhysicalDeviceMemoryProperties);
  ok &= LOAD_INSTANCE(vkCreateDevice);
  return ok;
}

// Asking the device rather than the instance gives pointers tied to this device, which can skip
// the loader's dispatch step.
static PFN_vkVoidFunction load_device_proc(VkDevice device, const char *name) {
  return pfn_vkGetDeviceProcAddr(device, name);
}

#define LOAD_DEVICE(name) ((pfn_##name = (PFN_##name)load_device_proc(device, #name)) != NULL)

static int load_device_functions(VkDevice device) {
  int ok = 1;
  // As with the instance functions, every lookup is attempted even after a miss, so the destroy
  // and free pointers are filled in where the driver has them.
  ok &= LOAD_DEVICE(vkDestroyDevice);
  ok &= LOAD_DEVICE(vkGetDeviceQueue);
  ok &= LOAD_DEVICE(vkCreateBuffer);
  ok &= LOAD_DEVICE(vkDestroyBuffer);
  ok &= LOAD_DEVICE(vkGetBufferMemoryRequirements);
  ok &= LOAD_DEVICE(vkAllocateMemory);
  ok &= LOAD_DEVICE(vkFreeMemory);
  ok &= LOAD_DEVICE(vkBindBufferMemory);
  ok &= LOAD_DEVICE(vkMapMemory);
  ok &= LOAD_DEVICE(vkUnmapMemory);
  ok &= LOAD_DEVICE(vkCreateCommandPool);
  ok &= LOAD_DEVICE(vkDestroyCommandPool);
  ok &= LOAD_DEVICE(vkAllocateCommandBuffers);
  ok &= LOAD_DEVICE(vkBeginCommandBuffer);
  ok &= LOAD_DEVICE(vkEndCommandBuffer);
  ok &= LOAD_DEVICE(vkResetCommandBuffer);
  ok &= LOAD_DEVICE(vkCmdCopyBuffer);
  ok &= LOAD_DEVICE(vkQueueSubmit);
  ok &= LOAD_DEVICE(vkCreateFence);
  ok &= LOAD_DEVICE(vkDestroyFence);
  ok &= LOAD_DEVICE(vkWaitForFences);
  ok &= LOAD_DEVICE(vkResetFences);
  return ok;
}

// Gives the stable lowercase name for the JSON. Types added by later Vulkan headers fall into
// "other".
static const char *device_type_name(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return "integrated_gpu";
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return "discrete_gpu";
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return "virtual_gpu";
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return "cpu";
    default:
      return "other";
  }
}

// Ranks devices by type only; the spacing between the values has no effect, just their order. Each
// score is above the -1 that choose_physical_device starts from, so the first usable device is
// always accepted.
static int device_score(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return 300;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return 200;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return 100;
    default:
      return 50;
  }
}

/* A dedicated transfer family (transfer without graphics or compute) wins;
 * otherwise the highest-numbered family reporting the transfer bit. -1: none. */
static int64_t pick_transfer_family(const VkQueueFamilyProperties *families, uint32_t count) {
  // Signed and wider than the uint32_t index, so -1 can mean "none" without colliding with a real
  // family number.
  int64_t highest = -1;
  for (uint32_t i = 0; i < count; ++i) {
    VkQueueFlags flags = families[i].queueFlags;
    if (!(flags & VK_QUEUE_TRANSFER_BIT)) continue;
    // The first dedicated family ends the search at once. With graphics+compute+transfer at 0,
    // transfer alone at 1 and compute+transfer at 2, the result is 1; without family 1 in the list
    // it would be the highest match.
    if (!(flags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT))) return i;
    highest = i;
  }
  return highest;
}

static int choose_physical_device(VkInstance instance, VkPhysicalDevice *chosen,
                                  VkPhysicalDeviceProperties *chosen_props, uint32_t *chosen_family,
                                  helper_result_t *result) {
  // Usual two-call enumeration: the first call with a null array only reports how many devices
  // there are, the second fills an array of that size.
  uint32_t count = 0;
  VkResult res = pfn_vkEnumeratePhysicalDevices(instance, &count, NULL);
  if (res != VK_SUCCESS || count == 0) {
    set_note(result, "no Vulkan physical devices found");
    return 0;
  }
  VkPhysicalDevice *devices = calloc(count, sizeof *devices);
  if (!devices) {
    set_note(result, "out of memory");
    return 0;
  }
  res = pfn_vkEnumeratePhysicalDevices(instance, &count, devices);
  // VK_INCOMPLETE means more devices exist than the array holds, which can happen if one appears
  // between the calls. The entries written are still valid, and count now says how many there are.
  if (res != VK_SUCCESS && res != VK_INCOMPLETE) {
    set_note(result, "vkEnumeratePhysicalDevices failed: %d", (int)res);
    free(devices);
    return 0;
  }

  // Lower than any score, so it also serves as the "nothing chosen" mark after the loop.
  int best_score = -1;
  for (uint32_t d = 0; d < count; ++d) {
    VkPhysicalDeviceProperties props;
    memset(&props, 0, sizeof props);
    pfn_vkGetPhysicalDeviceProperties(devices[d], &props);
    // Software implementations are skipped, because their figures would describe system memory
    // rather than a GPU.
    if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) continue;

    uint32_t family_count = 0;
    pfn_vkGetPhysicalDeviceQueueFamilyProperties(devices[d], &family_count, NULL);
    if (family_count == 0) continue;
    VkQueueFamilyProperties *families = calloc(family_count, sizeof *families);
    // Running out of memory here drops just this device; the search goes on with the others.
    if (!families) continue;
    pfn_vkGetPhysicalDeviceQueueFamilyProperties(devices[d], &family_count, families);
    int64_t family = pick_transfer_family(families, family_count);
    free(families);
    if (family < 0) continue;

    int score = device_score(props.deviceType);
    // The strict comparison keeps the first device enumerated among equals: two discrete GPUs both
    // score 300, and the earlier one stays. The three outputs are written together so that device,
    // properties and family always match.
    if (score > best_score) {
      best_score = score;
      *chosen = devices[d];
      *chosen_props = props;
      *chosen_family = (uint32_t)family;
    }
  }
  free(devices);
  if (best_score < 0) {
    set_note(result, "only CPU Vulkan devices were available");
    return 0;
  }
  return 1;
}

// Returns the index of a memory type the buffer allows, or -1. The first pass wants required and
// preferred flags together, the second settles for the required ones. Say types 1 and 2 are
// allowed, type 1 is visible and coherent, and type 2 is also cached: a staging request gets 2, or
// 1 if type 2 were absent.
static int choose_memory_type(const VkPhysicalDeviceMemoryProperties *properties, uint32_t type_bits,
                              VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred) {
  const VkMemoryPropertyFlags both = required | preferred;
  // The limit of 32 matches the width of type_bits and keeps the shift below defined.
  for (uint32_t i = 0; i < properties->memoryTypeCount && i < 32; ++i) {
    if ((type_bits & (1u << i)) && (properties->memoryTypes[i].propertyFlags & both) == both) return (int)i;
  }
  // With required set to 0, as for the device buffers, this pass accepts the first allowed type,
  // so device-local memory is a wish and not a condition.
  for (uint32_t i = 0; i < properties->memoryTypeCount && i < 32; ++i) {
    if ((type_bits & (1u << i)) && (properties->memoryTypes[i].propertyFlags & required) == required) return (int)i;
  }
  return -1;
}

// Creates a buffer, then allocates, binds and, for host-visible requests, maps its memory. On
// failure it returns 0 with a note and leaves the parts already made in the resource, so the
// caller must pass it to destroy_buffer_resource.
static int create_buffer_resource(VkDevice device, const VkPhysicalDeviceMemoryProperties *properties,
                                  VkDeviceSize size, VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred,
                                  buffer_resource_t *resource, helper_result_t *result) {
  // Old handles are overwritten without being released, so a resource must be empty or destroyed
  // before it is passed in again.
  memset(resource, 0, sizeof *resource);
  resource->size = size;

  VkBufferCreateInfo buffer_info;
  memset(&buffer_info, 0, sizeof buffer_info);
  buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  buffer_info.size = size;
  // Both directions are enabled because the staging buffer and device_src each serve as source in
  // one test and as destination in another.
  buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkResult res = pfn_vkCreateBuffer(device, &buffer_info, NULL, &resource->buffer);
  if (res != VK_SUCCESS) {
    resource->buffer = VK_NULL_HANDLE;
    set_note(result, "vkCreateBuffer failed: %d", (int)res);
    return 0;
  }

  VkMemoryRequirements requirements;
  memset(&requirements, 0, sizeof requirements);
  pfn_vkGetBufferMemoryRequirements(device, resource->buffer, &requirements);
  int type = choose_memory_type(properties, requirements.memoryTypeBits, required, preferred);
  if (type < 0) {
    set_note(result, "no suitable Vulkan memory type");
    return 0;
  }

  VkMemoryAllocateInfo alloc_info;
  memset(&alloc_info, 0, sizeof alloc_info);
  alloc_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  // The driver's size, not the requested one, since alignment or padding can make it larger.
  alloc_info.allocationSize = requirements.size;
  alloc_info.memoryTypeIndex = (uint32_t)type;
  res = pfn_vkAllocateMemory(device, &alloc_info, NULL, &resource->memory);
  if (res != VK_SUCCESS) {
    resource->memory = VK_NULL_HANDLE;
    set_note(result, "vkAllocateMemory failed: %d", (int)res);
    return 0;
  }
  res = pfn_vkBindBufferMemory(device, resource->buffer, resource->memory, 0);
  if (res != VK_SUCCESS) {
    set_note(result, "vkBindBufferMemory failed: %d", (int)res);
    return 0;
  }

  // Tests the required flags, not those of the type found, so a device buffer that happens to land
  // in host-visible memory is not mapped.
  if (required & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
    void *mapped = NULL;
    res = pfn_vkMapMemory(device, resource->memory, 0, size, 0, &mapped);
    if (res != VK_SUCCESS || !mapped) {
      set_note(result, "vkMapMemory failed: %d", (int)res);
      return 0;
    }
    resource->mapped = mapped;
    // Gives the staging buffer defined contents before the first upload reads it. The memory is
    // required to be coherent, so no explicit flush is needed.
    memset(mapped, 0x5A, (size_t)size);
  }
  return 1;
}

// Safe to repeat: each step is skipped for a null handle, and the final memset returns the struct
// to its empty state. The function pointers are tested too, because cleanup also runs after
// load_device_functions found some missing.
static void destroy_buffer_resource(VkDevice device, buffer_resource_t *resource) {
  if (resource->mapped && pfn_vkUnmapMemory) pfn_vkUnmapMemory(device, resource->memory);
  // The buffer goes before the memory it is bound to, so it never refers to freed memory.
  if (resource->buffer != VK_NULL_HANDLE && pfn_vkDestroyBuffer) pfn_vkDestroyBuffer(device, resource->buffer, NULL);
  if (resource->memory != VK_NULL_HANDLE && pfn_vkFreeMemory) pfn_vkFreeMemory(device, resource->memory, NULL);
  memset(resource, 0, sizeof *resource);
}

/* Rate of `iterations` copies of `size` bytes recorded into one command
 * buffer and submitted once, timed from submission to fence completion.
 * Each copied byte counts once, also for device-to-device copies. */
static double benchmark_copy(VkDevice device, VkQueue queue, VkCommandBuffer command_buffer, VkFence fence,
                             const buffer_resource_t *src, const buffer_resource_t *dst, VkDeviceSize size,
                             uint32_t iterations) {
  // Resetting one buffer on its own is allowed only because main creates the pool with the reset
  // flag. As with the other failures in this function, the result is a rate of 0 and no note.
  if (pfn_vkResetCommandBuffer(command_buffer, 0) != VK_SUCCESS) return 0;
  VkCommandBufferBeginInfo begin_info;
  memset(&begin_info, 0, sizeof begin_info);
  begin_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (pfn_vkBeginCommandBuffer(command_buffer, &begin_info) != VK_SUCCESS) return 0;

  VkBufferCopy region;
  // Zeroing leaves both offsets at 0, so each copy covers the buffers from their start; size must
  // not exceed either one.
  memset(&region, 0, sizeof region);
  region.size = size;
  // Putting the copies in one submission spreads the fixed cost of submitting and waiting over all
  // of them.
  for (uint32_t i = 0; i < iterations; ++i) pfn_vkCmdCopyBuffer(command_buffer, src->buffer, dst->buffer, 1, &region);

  if (pfn_vkEndCommandBuffer(command_buffer) != VK_SUCCESS) return 0;
  // The fence is still signaled from the previous run. Without this reset the wait would return at
  // once, and the time would not cover the copies.
  if (pfn_vkResetFences(device, 1, &fence) != VK_SUCCESS) return 0;

  VkSubmitInfo submit_info;
  memset(&submit_info, 0, sizeof submit_info);
  submit_info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit_info.commandBufferCount = 1;
  submit_info.pCommandBuffers = &command_buffer;

  double start = now_seconds();
  /* A failed submission never signals the fence: waiting would never end. */
  if (pfn_vkQueueSubmit(queue, 1, &submit_info, fence) != VK_SUCCESS) return 0;
  if (pfn_vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX) != VK_SUCCESS) return 0;
  double elapsed = now_seconds() - start;
  // Rejects a zero interval, which would otherwise divide by zero and print a value that is not
  // valid JSON.
  if (!(elapsed > 0)) return 0;
  // With 64 MiB and 256 iterations, 17179869184 bytes are copied; in 2 seconds that is about 8.59.
  return (double)size * (double)iterations / elapsed / 1e9;
}

// Objects made from the device go before the device, and the device before the instance, as Vulkan
// requires. It accepts a partly filled state, including one that is still all zero.
static void release_state(bench_state_t *state) {
  if (state->fence != VK_NULL_HANDLE && pfn_vkDestroyFence) pfn_vkDestroyFence(state->device, state->fence, NULL);
  // Destroying the pool also frees the command buffer allocated from it, so that handle is not
  // kept in the state.
  if (state->command_pool != VK_NULL_HANDLE && pfn_vkDestroyCommandPool)
    pfn_vkDestroyCommandPool(state->device, state->command_pool, NULL);
  if (state->device != VK_NULL_HANDLE) {
    destroy_buffer_resource(state->device, &state->staging);
    destroy_buffer_resource(state->device, &state->device_src);
    destroy_buffer_resource(state->device, &state->device_dst);
    if (pfn_vkDestroyDevice) pfn_vkDestroyDevice(state->device, NULL);
  }
  if (state->instance != VK_NULL_HANDLE && pfn_vkDestroyInstance) pfn_vkDestroyInstance(state->instance, NULL);
  memset(state, 0, sizeof *state);
}

/* Prints the result, then releases what exists; the loader stays open. */
static int fail_run(const helper_result_t *result, bench_state_t *state) {
  // Must come first: the result should reach the output even if releasing the objects goes wrong.
  emit_result(result);
  release_state(state);
  return 0;
}

int main(void) {
  helper_result_t result;
  memset(&result, 0, sizeof result);
  copy_string(result.backend, sizeof result.backend, "vulkan");
  const double bench_start = now_seconds();

  bench_state_t state;
  memset(&state, 0, sizeof state);

  if (!load_global_functions(&result)) return fail_run(&result, &state);

  // Stays at 1.0 when the loader has no version query. The value is passed on as the application's
  // API version, so the instance is requested at the level the loader reports.
  uint32_t instance_version = VK_API_VERSION_1_0;
  if (pfn_vkEnumerateInstanceVersion) pfn_vkEnumerateInstanceVersion(&instance_version);

  VkApplicationInfo app_info;
  memset(&app_info, 0, sizeof app_info);
  app_info.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app_info.pApplicationName = "torvane-vulkan";
  app_info.applicationVersion = VK_MAKE_API_VERSION(0, 1, 0, 0);
  app_info.pEngineName = "torvane";
  app_info.engineVersion = VK_MAKE_API_VERSION(0, 1, 0, 0);
  app_info.apiVersion = instance_version;

  VkInstanceCreateInfo instance_info;
  memset(&instance_info, 0, sizeof instance_info);
  instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  instance_info.pApplicationInfo = &app_info;
  VkResult res = pfn_vkCreateInstance(&instance_info, NULL, &state.instance);
  if (res != VK_SUCCESS) {
    state.instance = VK_NULL_HANDLE;
    set_note(&result, "vkCreateInstance failed: %d", (int)res);
    return fail_run(&result, &state);
  }

  if (!load_instance_functions(state.instance)) {
    set_note(&result, "required Vulkan instance functions unavailable");
    return fail_run(&result, &state);
  }

  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkPhysicalDeviceProperties props;
  memset(&props, 0, sizeof props);
  uint32_t family = 0;
  if (!choose_physical_device(state.instance, &physical, &props, &family, &result)) return fail_run(&result, &state);

  /* Described before anything else can fail, so every later note names it. */
  copy_string(result.device, sizeof result.device, props.deviceName);
  copy_string(result.device_type, sizeof result.device_type, device_type_name(props.deviceType));
  // Unpacks the device's version, which can differ from the instance's: major from bit 22 up,
  // minor from bit 12, patch in the low 12 bits. The value 4206842 prints as 1.3.250.
  snprintf(result.api_version, sizeof result.api_version, "%u.%u.%u", (props.apiVersion >> 22) & 0x7Fu,
           (props.apiVersion >> 12) & 0x3FFu, props.apiVersion & 0xFFFu);

  // Must outlive vkCreateDevice, because queue_info holds only its address.
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info;
  memset(&queue_info, 0, sizeof queue_info);
  queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue_info.queueFamilyIndex = family;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;
  VkDeviceCreateInfo device_info;
  memset(&device_info, 0, sizeof device_info);
  device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  device_info.queueCreateInfoCount = 1;
  device_info.pQueueCreateInfos = &queue_info;
  res = pfn_vkCreateDevice(physical, &device_info, NULL, &state.device);
  if (res != VK_SUCCESS) {
    state.device = VK_NULL_HANDLE;
    set_note(&result, "vkCreateDevice failed: %d", (int)res);
    return fail_run(&result, &state);
  }

  if (!load_device_functions(state.device)) {
    set_note(&result, "required Vulkan device functions unavailable");
    return fail_run(&result, &state);
  }

  VkQueue queue = VK_NULL_HANDLE;
  // Family and index have to match the queue requested at device creation: one queue, so index 0.
  pfn_vkGetDeviceQueue(state.device, family, 0, &queue);
  VkPhysicalDeviceMemoryProperties memory_props;
  memset(&memory_props, 0, sizeof memory_props);
  pfn_vkGetPhysicalDeviceMemoryProperties(physical, &memory_props);

  // 64, 32 and 16 MiB, tried from large to small so that a GPU short of memory can still be
  // measured.
  static const VkDeviceSize sizes[] = {64u << 20, 32u << 20, 16u << 20};
  VkDeviceSize size = 0;
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    // Visible and coherent are required for mapping without flushes; cached is only preferred.
    const VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    if (create_buffer_resource(state.device, &memory_props, sizes[i], host, VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
                               &state.staging, &result) &&
        create_buffer_resource(state.device, &memory_props, sizes[i], 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                               &state.device_src, &result) &&
        create_buffer_resource(state.device, &memory_props, sizes[i], 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                               &state.device_dst, &result)) {
      size = sizes[i];
      break;
    }
    // The && chain may have stopped after one or two buffers, so all three are released before the
    // next size. Those not reached in this round are empty and are passed over.
    destroy_buffer_resource(state.device, &state.staging);
    destroy_buffer_resource(state.device, &state.device_src);
    destroy_buffer_resource(state.device, &state.device_dst);
  }
  // No size worked; the note from the last attempt explains why.
  if (size == 0) return fail_run(&result, &state);

  VkCommandPoolCreateInfo pool_info;
  memset(&pool_info, 0, sizeof pool_info);
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  // Must be the family of the queue, since command buffers from this pool can be submitted only to
  // that family.
  pool_info.queueFamilyIndex = family;
  res = pfn_vkCreateCommandPool(state.device, &pool_info, NULL, &state.command_pool);
  if (res != VK_SUCCESS) {
    state.command_pool = VK_NULL_HANDLE;
    set_note(&result, "vkCreateCommandPool failed: %d", (int)res);
    return fail_run(&result, &state);
  }

  VkCommandBufferAllocateInfo command_info;
  memset(&command_info, 0, sizeof command_info);
  command_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  command_info.commandPool = state.command_pool;
  command_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  command_info.commandBufferCount = 1;
  VkCommandBuffer command_buffer = VK_NULL_HANDLE;
  res = pfn_vkAllocateCommandBuffers(state.device, &command_info, &command_buffer);
  if (res != VK_SUCCESS) {
    set_note(&result, "vkAllocateCommandBuffers failed: %d", (int)res);
    return fail_run(&result, &state);
  }

  VkFenceCreateInfo fence_info;
  memset(&fence_info, 0, sizeof fence_info);
  // No flags are set, so the fence starts unsignaled; benchmark_copy resets it before each use
  // anyway.
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  res = pfn_vkCreateFence(state.device, &fence_info, NULL, &state.fence);
  if (res != VK_SUCCESS) {
    state.fence = VK_NULL_HANDLE;
    set_note(&result, "vkCreateFence failed: %d", (int)res);
    return fail_run(&result, &state);
  }

  /* Warm each direction once, then time it. */
  benchmark_copy(state.device, queue, command_buffer, state.fence, &state.device_src, &state.device_dst, size, 16);
  // Return values of the warm-up runs are dropped; a direction that fails here is simply tried
  // again in its timed run.
  benchmark_copy(state.device, queue, command_buffer, state.fence, &state.staging, &state.device_src, size, 8);
  benchmark_copy(state.device, queue, command_buffer, state.fence, &state.device_src, &state.staging, size, 8);
  result.device_copy_gb_s =
      benchmark_copy(state.device, queue, command_buffer, state.fence, &state.device_src, &state.device_dst, size, 256);
  // Half as many copies as the device-to-device run. All rates are divided by their own byte count
  // and time, so they remain comparable.
  result.upload_gb_s =
      benchmark_copy(state.device, queue, command_buffer, state.fence, &state.staging, &state.device_src, size, 128);
  result.download_gb_s =
      benchmark_copy(state.device, queue, command_buffer, state.fence, &state.device_src, &state.staging, size, 128);

  // One working direction is enough to report the GPU as available; a direction that failed shows
  // as 0.
  result.available = result.device_copy_gb_s > 0 || result.upload_gb_s > 0 || result.download_gb_s > 0;
  // Covers loading, setup, warm-up and the timed runs, but not printing or teardown.
  result.duration_seconds = now_seconds() - bench_start;
  // A note left by a larger buffer size that failed is kept, which tells the reader why a smaller
  // size was used.
  if (result.notes[0] == '\0') set_note(&result, "Vulkan transfer benchmark");

  emit_result(&result);
  release_state(&state);
  // Comes after release_state, whose function pointers lead into this library or drivers it
  // loaded.
  dlclose(vulkan_lib);
  return 0;
}
