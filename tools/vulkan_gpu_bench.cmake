# SPDX-License-Identifier: Apache-2.0
# The Vulkan transfer helper: Vulkan types from the system headers, the loader
# opened at run time, so only libc and libdl are linked.
find_path(TORVANE_VULKAN_INCLUDE_DIR vulkan/vulkan.h REQUIRED)
add_executable(vulkan_gpu_bench tools/vulkan_gpu_bench.c)
target_include_directories(vulkan_gpu_bench PRIVATE "${TORVANE_VULKAN_INCLUDE_DIR}")
target_compile_definitions(vulkan_gpu_bench PRIVATE VK_NO_PROTOTYPES)
target_link_libraries(vulkan_gpu_bench PRIVATE ${CMAKE_DL_LIBS})
