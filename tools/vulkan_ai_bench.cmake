# SPDX-License-Identifier: Apache-2.0
# The Vulkan cooperative-matrix AI helper: Vulkan types from the system
# headers, the loader opened at run time (only libc and libdl are linked), and
# the GEMM shader generated at build time.
include("${CMAKE_SOURCE_DIR}/tools/spirv/gemm_fp16.cmake")
find_path(TORVANE_VULKAN_INCLUDE_DIR vulkan/vulkan.h REQUIRED)
add_executable(vulkan_ai_bench tools/vulkan_ai_bench.c "${TORVANE_GEMM_SPV_DIR}/gemm_fp16_spv.h")
target_include_directories(vulkan_ai_bench PRIVATE "${TORVANE_VULKAN_INCLUDE_DIR}" "${TORVANE_GEMM_SPV_DIR}")
target_compile_definitions(vulkan_ai_bench PRIVATE VK_NO_PROTOTYPES)
target_link_libraries(vulkan_ai_bench PRIVATE ${CMAKE_DL_LIBS})
