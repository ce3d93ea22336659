// SPDX-License-Identifier: Apache-2.0
// The helper images placed into .rodata by the generated helper_images.S.
#include "helpers.hpp"

#define TORVANE_IMAGE(sym, fn)                                        \
  extern "C" const std::byte torvane_image_##sym##_start[];          \
  extern "C" const std::byte torvane_image_##sym##_end[];            \
  HelperImage fn() {                                                  \
    return HelperImage(torvane_image_##sym##_start, torvane_image_##sym##_end); \
  }

TORVANE_IMAGE(native, nativeHelperImage)
TORVANE_IMAGE(vulkan_gpu, gpuHelperImage)
TORVANE_IMAGE(cuda_ai, aiHelperImage)
TORVANE_IMAGE(vulkan_ai, aiVkHelperImage)
