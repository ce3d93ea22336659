// SPDX-License-Identifier: Apache-2.0
/* Test stand-in for libvulkan.so.1, found first through LD_LIBRARY_PATH. It
 * forwards to the real loader and shows the first real physical device (llvmpipe
 * here) as an integrated GPU, so the GPU helper's copy path runs for real.
 *
 * TORVANE_VK_SHIM, read only by this library, holds comma-separated settings:
 *   devices=LETTERS   one presented device per letter, all backed by the real one:
 *                     i integrated, d discrete, v virtual, c cpu, o other;
 *                     named "shim <letter><index>"; empty: no devices
 *   families=LIST     queue families for every presented device, separated by '/',
 *                     each made of g (graphics), c (compute), t (transfer), - (none)
 *   alloc_max=BYTES   vkAllocateMemory above this size fails with -2
 *   fail_submit=N     the N-th vkQueueSubmit (from 1) fails with -4, submitting nothing
 *   odd_name          the device is named with a quote, a tab, a control byte,
 *                     a backslash and UTF-8, and reports API version 1.3.280
 *   fail=NAME         that Vulkan function fails with -1 (VK_ERROR_OUT_OF_HOST_MEMORY):
 *                     vkCreateInstance, vkEnumeratePhysicalDevices (the call that
 *                     fills the array), vkCreateDevice, vkCreateBuffer,
 *                     vkBindBufferMemory, vkMapMemory, vkCreateCommandPool,
 *                     vkAllocateCommandBuffers, vkCreateFence; for
 *                     vkGetBufferMemoryRequirements no memory type is allowed
 *   hide=NAME         vkGetInstanceProcAddr and vkGetDeviceProcAddr return null for NAME
 * Several fail= and hide= settings may be given.
 * TORVANE_VK_SHIM_LOG names a file that gets one line per vkCreateDevice:
 *   "device <index> family <presented family>". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

// Gives the marked entry points default symbol visibility, so they stay exported even when the
// build hides symbols by default.
#define SHIM_EXPORT __attribute__((visibility("default")))
// These limits size fixed arrays. Extra devices, families or names in the settings are dropped
// without an error, because the parsing loops and branches stop at the limit.
#define MAX_DEVICES 8
#define MAX_FAMILIES 8
#define MAX_NAMES 8

typedef struct shim_device_t {
  char letter;
} shim_device_t;

// The one process-wide state: entry points of the real library, the real device found on first
// enumeration, and the parsed scenario. Static storage starts it all at zero, so every have_ flag
// and counter begins as unset.
static struct {
  // Set on the first load attempt, whether or not it succeeds. A null lib with this set means the
  // attempt failed, and it is not repeated.
  int loaded;
  void *lib;
  PFN_vkGetInstanceProcAddr gipa;
  PFN_vkGetDeviceProcAddr gdpa;
  PFN_vkEnumeratePhysicalDevices enumerate;
  PFN_vkGetPhysicalDeviceProperties properties;
  PFN_vkGetPhysicalDeviceQueueFamilyProperties families;
  PFN_vkGetPhysicalDeviceMemoryProperties memory;
  PFN_vkCreateDevice create_device;
  PFN_vkGetDeviceQueue get_queue;
  PFN_vkCreateCommandPool create_pool;
  PFN_vkAllocateMemory allocate;
  PFN_vkQueueSubmit submit;
  // Backs every presented device. It stays null until shim_EnumeratePhysicalDevices first gets a
  // device from the real loader.
  VkPhysicalDevice real_device;
  // Index of the first real family with graphics, compute or transfer support. When families= is
  // given, each presented family maps to it.
  uint32_t real_family;

  /* The scenario. */
  int have_devices;
  shim_device_t devices[MAX_DEVICES];
  // Starts at 1, is replaced by devices=, and drops to 0 when the real loader reports no device.
  uint32_t device_count;
  // Kept apart from family_count so that an empty families= presents zero families instead of
  // falling back to the real ones.
  int have_families;
  VkQueueFlags family_flags[MAX_FAMILIES];
  uint32_t family_count;
  unsigned long long alloc_max;
  // Needed because alloc_max=0 is a valid limit, so the number alone can't tell whether a limit
  // was set.
  int have_alloc_max;
  // Counts from 1. The value 0 means no submit fails, as submits is incremented before the
  // comparison.
  unsigned submit_to_fail;
  // Counts calls for the whole process, across all queues and devices, including the one made to
  // fail.
  unsigned submits;
  int odd_name;
  char failing[MAX_NAMES][64];
  unsigned failing_count;
  char hidden[MAX_NAMES][64];
  unsigned hidden_count;
  PFN_vkCreateBuffer create_buffer;
  PFN_vkGetBufferMemoryRequirements requirements;
  PFN_vkBindBufferMemory bind;
  PFN_vkMapMemory map;
  PFN_vkAllocateCommandBuffers allocate_commands;
  PFN_vkCreateFence create_fence;
} shim;

// Exact, case-sensitive match over the first count entries; an empty list matches nothing.
static int in_list(char list[][64], unsigned count, const char *name) {
  for (unsigned i = 0; i < count; ++i)
    if (strcmp(list[i], name) == 0) return 1;
  return 0;
}

static int failing(const char *name) { return in_list(shim.failing, shim.failing_count, name); }
static int hidden(const char *name) { return in_list(shim.hidden, shim.hidden_count, name); }

/* The presented handles: addresses in this array, never dereferenced by callers. */
static char handles[MAX_DEVICES];

// Fills the scenario from the environment. The defaults come first, so an unset variable or a
// failed strdup still leaves one integrated device. Unknown settings are ignored. load_real calls
// this once, so later changes to the variable have no effect.
static void parse_scenario(void) {
  shim.device_count = 1;
  shim.devices[0].letter = 'i';
  const char *env = getenv("TORVANE_VK_SHIM");
  if (!env) return;
  // strtok_r writes into its input, and the string from getenv belongs to the environment, so a
  // copy is split instead.
  char *copy = strdup(env);
  if (!copy) return;
  char *save = NULL;
  for (char *tok = strtok_r(copy, ",", &save); tok; tok = strtok_r(NULL, ",", &save)) {
    if (strncmp(tok, "devices=", 8) == 0) {
      shim.have_devices = 1;
      // Clears the default device, which is how an empty devices= ends with none. A later devices=
      // replaces an earlier one.
      shim.device_count = 0;
      for (const char *p = tok + 8; *p && shim.device_count < MAX_DEVICES; ++p)
        shim.devices[shim.device_count++].letter = *p;
    } else if (strncmp(tok, "families=", 9) == 0) {
      shim.have_families = 1;
      shim.family_count = 0;
      const char *p = tok + 9;
      // Each pass reads one family up to the next slash. For example gct/t/- gives flags 7, 4 and
      // 0. A doubled slash makes a family without flags, while a trailing slash adds none, because
      // the outer loop then sees the end of the string.
      while (*p && shim.family_count < MAX_FAMILIES) {
        VkQueueFlags flags = 0;
        // Letters add bits in any order, and repeats change nothing. Any other character, the dash
        // included, adds no bit.
        for (; *p && *p != '/'; ++p) {
          if (*p == 'g') flags |= VK_QUEUE_GRAPHICS_BIT;
          if (*p == 'c') flags |= VK_QUEUE_COMPUTE_BIT;
          if (*p == 't') flags |= VK_QUEUE_TRANSFER_BIT;
        }
        shim.family_flags[shim.family_count++] = flags;
        if (*p == '/') ++p;
      }
    } else if (strncmp(tok, "alloc_max=", 10) == 0) {
      shim.have_alloc_max = 1;
      shim.alloc_max = strtoull(tok + 10, NULL, 10);
    } else if (strncmp(tok, "fail_submit=", 12) == 0) {
      shim.submit_to_fail = (unsigned)strtoul(tok + 12, NULL, 10);
    } else if (strcmp(tok, "odd_name") == 0) {
      shim.odd_name = 1;
    } else if (strncmp(tok, "fail=", 5) == 0 && shim.failing_count < MAX_NAMES) {
      // Truncates to 63 characters plus the terminator.
      snprintf(shim.failing[shim.failing_count++], sizeof shim.failing[0], "%s", tok + 5);
    } else if (strncmp(tok, "hide=", 5) == 0 && shim.hidden_count < MAX_NAMES) {
      snprintf(shim.hidden[shim.hidden_count++], sizeof shim.hidden[0], "%s", tok + 5);
    }
  }
  free(copy);
}

// Returns 1 if the real loader is ready, 0 otherwise. The entry points that may be called before
// any instance exists go through here first, which also makes sure the scenario is parsed before
// failing or hidden is asked.
static int load_real(void) {
  if (shim.loaded) return shim.lib != NULL;
  shim.loaded = 1;
  parse_scenario();
  /* By full path: the name libvulkan.so.1 would find this library again. */
  shim.lib = dlopen(TORVANE_REAL_VULKAN_LOADER, RTLD_NOW | RTLD_LOCAL);
  if (!shim.lib) return 0;
  shim.gipa = (PFN_vkGetInstanceProcAddr)dlsym(shim.lib, "vkGetInstanceProcAddr");
  if (!shim.gipa) {
    dlclose(shim.lib);
    // Clearing lib makes later calls take the early return at the top and report failure again.
    shim.lib = NULL;
    return 0;
  }
  return 1;
}

// Maps a presented handle back to its index by comparing addresses, or gives -1 for a handle that
// isn't in the presented range.
static int presented_index(VkPhysicalDevice device) {
  for (uint32_t i = 0; i < shim.device_count; ++i)
    if ((void *)device == (void *)&handles[i]) return (int)i;
  return -1;
}

// Must be applied before a physical device reaches the real loader, since a presented handle is
// just an address in handles and means nothing there. Other handles pass unchanged.
static VkPhysicalDevice real_of(VkPhysicalDevice device) {
  return presented_index(device) >= 0 ? shim.real_device : device;
}

// Without families= the caller saw the real family list, so its index is already right. With
// families=c/t and real family 0, both presented families 0 and 1 become 0.
static uint32_t real_family_of(uint32_t family) { return shim.have_families ? shim.real_family : family; }

// Finds the real device on first use, then answers from the presented list. It follows the usual
// two calls: a null array asks for the count, a second call fills the array.
static VkResult VKAPI_CALL shim_EnumeratePhysicalDevices(VkInstance instance, uint32_t *count,
                                                         VkPhysicalDevice *devices) {
  if (shim.real_device == VK_NULL_HANDLE) {
    // Asking for one device is enough, as it backs all the presented ones. If there are more, the
    // real loader returns VK_INCOMPLETE, which is positive and so passes the error check below.
    uint32_t n = 1;
    VkResult res = shim.enumerate(instance, &n, &shim.real_device);
    if (res < 0) return res;
    if (n == 0) shim.device_count = 0;
    if (shim.real_device != VK_NULL_HANDLE) {
      uint32_t fn = 0;
      shim.families(shim.real_device, &fn, NULL);
      VkQueueFamilyProperties props[MAX_FAMILIES];
      // Keeps the second query within props; real families past the limit are not considered.
      if (fn > MAX_FAMILIES) fn = MAX_FAMILIES;
      shim.families(shim.real_device, &fn, props);
      for (uint32_t i = 0; i < fn; ++i) {
        // Graphics and compute families are accepted too, because Vulkan lets them do transfers
        // even when the transfer bit isn't reported.
        if (props[i].queueFlags & (VK_QUEUE_TRANSFER_BIT | VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) {
          shim.real_family = i;
          break;
        }
      }
    }
  }
  if (!devices) {
    *count = shim.device_count;
    return VK_SUCCESS;
  }
  // Placed after the count query, so a caller learns the count normally and then fails while
  // filling its array.
  if (failing("vkEnumeratePhysicalDevices")) return VK_ERROR_OUT_OF_HOST_MEMORY;
  // With two presented devices and room for one, this writes one handle, sets the count to 1 and
  // returns VK_INCOMPLETE.
  uint32_t n = *count < shim.device_count ? *count : shim.device_count;
  for (uint32_t i = 0; i < n; ++i) devices[i] = (VkPhysicalDevice)(void *)&handles[i];
  *count = n;
  return n < shim.device_count ? VK_INCOMPLETE : VK_SUCCESS;
}

// Starts from the real properties and changes just the type, name and API version, so limits and
// the rest stay those of the real device.
static void VKAPI_CALL shim_GetPhysicalDeviceProperties(VkPhysicalDevice device, VkPhysicalDeviceProperties *props) {
  int index = presented_index(device);
  shim.properties(real_of(device), props);
  if (index < 0) return;
  switch (shim.devices[index].letter) {
    case 'd':
      props->deviceType = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
      break;
    case 'v':
      props->deviceType = VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU;
      break;
    case 'c':
      props->deviceType = VK_PHYSICAL_DEVICE_TYPE_CPU;
      break;
    case 'o':
      props->deviceType = VK_PHYSICAL_DEVICE_TYPE_OTHER;
      break;
    // Covers the default letter i and any unknown letter; an unknown letter still appears in the
    // shim name.
    default:
      props->deviceType = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
      break;
  }
  // Without devices= the real device name is kept.
  if (shim.have_devices)
    snprintf(props->deviceName, sizeof props->deviceName, "shim %c%d", shim.devices[index].letter, index);
  // Comes after the name above and so wins when both settings are given. It applies to every
  // presented device.
  if (shim.odd_name) {
    // The literal is split before "de" because a hex escape takes as many hex digits as follow, so
    // the d and e would be read as part of the last byte.
    snprintf(props->deviceName, sizeof props->deviceName,
             "GPU \"Quote\"\tTab\001Ctl \\ \xc3\x9cnic\xc3\xb8"
             "de");
    props->apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 280);
  }
}

static void VKAPI_CALL shim_GetPhysicalDeviceQueueFamilyProperties(VkPhysicalDevice device, uint32_t *count,
                                                                   VkQueueFamilyProperties *props) {
  // Falls through to the real answer unless families= was given and the handle is a presented one.
  if (!shim.have_families || presented_index(device) < 0) {
    shim.families(real_of(device), count, props);
    return;
  }
  if (!props) {
    *count = shim.family_count;
    return;
  }
  uint32_t n = *count < shim.family_count ? *count : shim.family_count;
  for (uint32_t i = 0; i < n; ++i) {
    // Clears the fields not set below. Each presented family offers a single queue.
    memset(&props[i], 0, sizeof props[i]);
    props[i].queueFlags = shim.family_flags[i];
    props[i].queueCount = 1;
    props[i].timestampValidBits = 64;
    props[i].minImageTransferGranularity.width = 1;
    props[i].minImageTransferGranularity.height = 1;
    props[i].minImageTransferGranularity.depth = 1;
  }
  *count = n;
}

static void VKAPI_CALL shim_GetPhysicalDeviceMemoryProperties(VkPhysicalDevice device,
                                                              VkPhysicalDeviceMemoryProperties *props) {
  shim.memory(real_of(device), props);
}

// Turns the presented device and families into real ones on a copy of the create info, leaving the
// caller's structure untouched.
static VkResult VKAPI_CALL shim_CreateDevice(VkPhysicalDevice device, const VkDeviceCreateInfo *info,
                                             const VkAllocationCallbacks *allocator, VkDevice *out) {
  if (failing("vkCreateDevice")) return VK_ERROR_OUT_OF_HOST_MEMORY;
  const char *log_path = getenv("TORVANE_VK_SHIM_LOG");
  // Logged before the mapping, so the line shows the family the caller chose, and before the real
  // call, so it appears even if that call fails. A fail=vkCreateDevice run logs nothing.
  if (log_path) {
    // Append mode lets several device creations, or several processes, add to one log. If the file
    // can't be opened, device creation goes on without it.
    FILE *log = fopen(log_path, "a");
    if (log) {
      for (uint32_t i = 0; i < info->queueCreateInfoCount; ++i)
        fprintf(log, "device %d family %u\n", presented_index(device), info->pQueueCreateInfos[i].queueFamilyIndex);
      fclose(log);
    }
  }
  VkDeviceQueueCreateInfo queues[MAX_FAMILIES];
  // A shallow copy: pNext, extensions, features and queue priorities still point to the caller's
  // data, which is enough for the length of this call.
  VkDeviceCreateInfo copy = *info;
  uint32_t n = info->queueCreateInfoCount < MAX_FAMILIES ? info->queueCreateInfoCount : MAX_FAMILIES;
  for (uint32_t i = 0; i < n; ++i) {
    queues[i] = info->pQueueCreateInfos[i];
    queues[i].queueFamilyIndex = real_family_of(queues[i].queueFamilyIndex);
  }
  copy.queueCreateInfoCount = n;
  copy.pQueueCreateInfos = queues;
  return shim.create_device(real_of(device), &copy, allocator, out);
}

// The caller passes the presented family here, so it needs the same mapping as in
// shim_CreateDevice to name a family the device was created with.
static void VKAPI_CALL shim_GetDeviceQueue(VkDevice device, uint32_t family, uint32_t index, VkQueue *queue) {
  shim.get_queue(device, real_family_of(family), index, queue);
}

static VkResult VKAPI_CALL shim_CreateCommandPool(VkDevice device, const VkCommandPoolCreateInfo *info,
                                                  const VkAllocationCallbacks *allocator, VkCommandPool *pool) {
  if (failing("vkCreateCommandPool")) return VK_ERROR_OUT_OF_HOST_MEMORY;
  VkCommandPoolCreateInfo copy = *info;
  // Command buffers must be submitted to a queue of their pool's family, so the pool follows the
  // same mapping as the queue.
  copy.queueFamilyIndex = real_family_of(info->queueFamilyIndex);
  return shim.create_pool(device, &copy, allocator, pool);
}

static VkResult VKAPI_CALL shim_AllocateMemory(VkDevice device, const VkMemoryAllocateInfo *info,
                                               const VkAllocationCallbacks *allocator, VkDeviceMemory *memory) {
  // The limit itself is allowed: with alloc_max=4096 a request for 4096 bytes is forwarded and one
  // for 4097 fails. Each request is judged alone, without a running total.
  if (shim.have_alloc_max && info->allocationSize > shim.alloc_max) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  return shim.allocate(device, info, allocator, memory);
}

static VkResult VKAPI_CALL shim_QueueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo *submits, VkFence fence) {
  // Just one call fails: with fail_submit=2 the first and third submits reach the real queue. The
  // failed one returns before the real call, so its fence is not submitted either.
  if (++shim.submits == shim.submit_to_fail) return VK_ERROR_DEVICE_LOST;
  return shim.submit(queue, count, submits, fence);
}

// Declared early because device_override returns its address before the definition appears.
SHIM_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char *name);

static VkResult VKAPI_CALL shim_CreateBuffer(VkDevice device, const VkBufferCreateInfo *info,
                                             const VkAllocationCallbacks *allocator, VkBuffer *buffer) {
  if (failing("vkCreateBuffer")) return VK_ERROR_OUT_OF_HOST_MEMORY;
  return shim.create_buffer(device, info, allocator, buffer);
}

static void VKAPI_CALL shim_GetBufferMemoryRequirements(VkDevice device, VkBuffer buffer,
                                                        VkMemoryRequirements *requirements) {
  // The real call runs first so that size and alignment are valid. The function returns no result
  // code, so failure is shown by an empty memory type mask, which no memory type can match.
  shim.requirements(device, buffer, requirements);
  if (failing("vkGetBufferMemoryRequirements")) requirements->memoryTypeBits = 0;
}

static VkResult VKAPI_CALL shim_BindBufferMemory(VkDevice device, VkBuffer buffer, VkDeviceMemory memory,
                                                 VkDeviceSize offset) {
  if (failing("vkBindBufferMemory")) return VK_ERROR_OUT_OF_HOST_MEMORY;
  return shim.bind(device, buffer, memory, offset);
}

static VkResult VKAPI_CALL shim_MapMemory(VkDevice device, VkDeviceMemory memory, VkDeviceSize offset,
                                          VkDeviceSize size, VkMemoryMapFlags flags, void **data) {
  if (failing("vkMapMemory")) return VK_ERROR_OUT_OF_HOST_MEMORY;
  return shim.map(device, memory, offset, size, flags, data);
}

static VkResult VKAPI_CALL shim_AllocateCommandBuffers(VkDevice device, const VkCommandBufferAllocateInfo *info,
                                                       VkCommandBuffer *buffers) {
  if (failing("vkAllocateCommandBuffers")) return VK_ERROR_OUT_OF_HOST_MEMORY;
  return shim.allocate_commands(device, info, buffers);
}

static VkResult VKAPI_CALL shim_CreateFence(VkDevice device, const VkFenceCreateInfo *info,
                                            const VkAllocationCallbacks *allocator, VkFence *fence) {
  if (failing("vkCreateFence")) return VK_ERROR_OUT_OF_HOST_MEMORY;
  return shim.create_fence(device, info, allocator, fence);
}

// Shared by both lookup functions, so a device function resolves to the same wrapper whether it is
// looked up through the instance or the device. A new device wrapper needs an entry here. Returns
// null for names that are not wrapped.
static PFN_vkVoidFunction device_override(const char *name) {
  if (strcmp(name, "vkCreateBuffer") == 0) return (PFN_vkVoidFunction)shim_CreateBuffer;
  if (strcmp(name, "vkGetBufferMemoryRequirements") == 0) return (PFN_vkVoidFunction)shim_GetBufferMemoryRequirements;
  if (strcmp(name, "vkBindBufferMemory") == 0) return (PFN_vkVoidFunction)shim_BindBufferMemory;
  if (strcmp(name, "vkMapMemory") == 0) return (PFN_vkVoidFunction)shim_MapMemory;
  if (strcmp(name, "vkAllocateCommandBuffers") == 0) return (PFN_vkVoidFunction)shim_AllocateCommandBuffers;
  if (strcmp(name, "vkCreateFence") == 0) return (PFN_vkVoidFunction)shim_CreateFence;
  if (strcmp(name, "vkGetDeviceQueue") == 0) return (PFN_vkVoidFunction)shim_GetDeviceQueue;
  if (strcmp(name, "vkCreateCommandPool") == 0) return (PFN_vkVoidFunction)shim_CreateCommandPool;
  if (strcmp(name, "vkAllocateMemory") == 0) return (PFN_vkVoidFunction)shim_AllocateMemory;
  if (strcmp(name, "vkQueueSubmit") == 0) return (PFN_vkVoidFunction)shim_QueueSubmit;
  if (strcmp(name, "vkGetDeviceProcAddr") == 0) return (PFN_vkVoidFunction)vkGetDeviceProcAddr;
  return NULL;
}

// Looks up a function in the real loader and casts it. A null instance works just for the global
// functions, those usable before an instance exists.
#define REAL(instance, type, name) (type) shim.gipa(instance, name)

// Creates a real instance and then fills the table of real functions that the wrappers call. Each
// success overwrites the table with pointers looked up from the newest instance.
SHIM_EXPORT VKAPI_ATTR VkResult VKAPI_CALL vkCreateInstance(const VkInstanceCreateInfo *info,
                                                            const VkAllocationCallbacks *allocator,
                                                            VkInstance *instance) {
  if (!load_real()) return VK_ERROR_INITIALIZATION_FAILED;
  // Has to follow load_real, which reads the list of failing names.
  if (failing("vkCreateInstance")) return VK_ERROR_OUT_OF_HOST_MEMORY;
  PFN_vkCreateInstance create = REAL(NULL, PFN_vkCreateInstance, "vkCreateInstance");
  VkResult res = create(info, allocator, instance);
  if (res != VK_SUCCESS) return res;
  // These need a live instance, hence the lookup after creation. The device functions found this
  // way dispatch on the handle passed to them, so one pointer serves any device of the instance.
  shim.gdpa = REAL(*instance, PFN_vkGetDeviceProcAddr, "vkGetDeviceProcAddr");
  shim.enumerate = REAL(*instance, PFN_vkEnumeratePhysicalDevices, "vkEnumeratePhysicalDevices");
  shim.properties = REAL(*instance, PFN_vkGetPhysicalDeviceProperties, "vkGetPhysicalDeviceProperties");
  shim.families =
      REAL(*instance, PFN_vkGetPhysicalDeviceQueueFamilyProperties, "vkGetPhysicalDeviceQueueFamilyProperties");
  shim.memory = REAL(*instance, PFN_vkGetPhysicalDeviceMemoryProperties, "vkGetPhysicalDeviceMemoryProperties");
  shim.create_device = REAL(*instance, PFN_vkCreateDevice, "vkCreateDevice");
  shim.get_queue = REAL(*instance, PFN_vkGetDeviceQueue, "vkGetDeviceQueue");
  shim.create_pool = REAL(*instance, PFN_vkCreateCommandPool, "vkCreateCommandPool");
  shim.allocate = REAL(*instance, PFN_vkAllocateMemory, "vkAllocateMemory");
  shim.submit = REAL(*instance, PFN_vkQueueSubmit, "vkQueueSubmit");
  shim.create_buffer = REAL(*instance, PFN_vkCreateBuffer, "vkCreateBuffer");
  shim.requirements = REAL(*instance, PFN_vkGetBufferMemoryRequirements, "vkGetBufferMemoryRequirements");
  shim.bind = REAL(*instance, PFN_vkBindBufferMemory, "vkBindBufferMemory");
  shim.map = REAL(*instance, PFN_vkMapMemory, "vkMapMemory");
  shim.allocate_commands = REAL(*instance, PFN_vkAllocateCommandBuffers, "vkAllocateCommandBuffers");
  shim.create_fence = REAL(*instance, PFN_vkCreateFence, "vkCreateFence");
  return VK_SUCCESS;
}

SHIM_EXPORT VKAPI_ATTR VkResult VKAPI_CALL vkEnumerateInstanceVersion(uint32_t *version) {
  if (!load_real()) return VK_ERROR_INITIALIZATION_FAILED;
  PFN_vkEnumerateInstanceVersion fn = REAL(NULL, PFN_vkEnumerateInstanceVersion, "vkEnumerateInstanceVersion");
  // A Vulkan 1.0 loader lacks this function, and its absence means version 1.0.
  if (!fn) {
    *version = VK_API_VERSION_1_0;
    return VK_SUCCESS;
  }
  return fn(version);
}

SHIM_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char *name) {
  // Checked before the wrappers, so hide= works for wrapped and forwarded names alike.
  if (hidden(name)) return NULL;
  PFN_vkVoidFunction fn = device_override(name);
  if (fn) return fn;
  // gdpa is null until an instance has been created; until then names without a wrapper resolve to
  // null.
  return shim.gdpa ? shim.gdpa(device, name) : NULL;
}

SHIM_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char *name) {
  // load_real must come first, because it fills the hidden list and sets gipa, which the last line
  // uses.
  if (!load_real() || hidden(name)) return NULL;
  // Returns this library's own function, so lookups made through the result still get the
  // wrappers.
  if (strcmp(name, "vkGetInstanceProcAddr") == 0) return (PFN_vkVoidFunction)vkGetInstanceProcAddr;
  if (strcmp(name, "vkCreateInstance") == 0) return (PFN_vkVoidFunction)vkCreateInstance;
  if (strcmp(name, "vkEnumerateInstanceVersion") == 0) return (PFN_vkVoidFunction)vkEnumerateInstanceVersion;
  // Wrappers for instance and device functions are handed out just for a real instance, since the
  // pointers they call are filled in by vkCreateInstance. With a null instance such names go to
  // the real loader.
  if (instance != VK_NULL_HANDLE) {
    if (strcmp(name, "vkEnumeratePhysicalDevices") == 0) return (PFN_vkVoidFunction)shim_EnumeratePhysicalDevices;
    if (strcmp(name, "vkGetPhysicalDeviceProperties") == 0) return (PFN_vkVoidFunction)shim_GetPhysicalDeviceProperties;
    if (strcmp(name, "vkGetPhysicalDeviceQueueFamilyProperties") == 0)
      return (PFN_vkVoidFunction)shim_GetPhysicalDeviceQueueFamilyProperties;
    if (strcmp(name, "vkGetPhysicalDeviceMemoryProperties") == 0)
      return (PFN_vkVoidFunction)shim_GetPhysicalDeviceMemoryProperties;
    if (strcmp(name, "vkCreateDevice") == 0) return (PFN_vkVoidFunction)shim_CreateDevice;
    PFN_vkVoidFunction fn = device_override(name);
    if (fn) return fn;
  }
  // Everything not matched above goes straight to the real loader, without handle or family
  // mapping.
  return shim.gipa(instance, name);
}
