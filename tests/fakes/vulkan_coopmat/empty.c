// SPDX-License-Identifier: Apache-2.0
/* A libvulkan.so.1 without a single Vulkan entry point. */
int torvane_fake_vulkan_empty;
