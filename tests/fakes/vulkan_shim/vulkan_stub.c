// SPDX-License-Identifier: Apache-2.0
/* Broken stand-ins for libvulkan.so.1: without STUB_GIPA the library has no
 * Vulkan symbol at all; with it, vkGetInstanceProcAddr exists but finds nothing. */
#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#ifdef STUB_GIPA
__attribute__((visibility("default"))) VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL
vkGetInstanceProcAddr(VkInstance instance, const char *name) {
  (void)instance;
  (void)name;
  return NULL;
}
#else
__attribute__((visibility("default"))) int torvane_vulkan_stub_marker = 1;
#endif
