/* A libvulkan.so.1 without a single Vulkan entry point. */
int torvane_fake_vulkan_empty;
