# SPDX-License-Identifier: Apache-2.0
# The cooperative-matrix GEMM shader: a host generator writes the SPIR-V
# module, the header the Vulkan AI helper includes, and a variant with the NV
# cooperative-matrix instructions that Debian's spirv-val can check.
include_guard(GLOBAL)
add_executable(gen_gemm_fp16 "${CMAKE_SOURCE_DIR}/tools/spirv/gen_gemm_fp16.cpp")
target_compile_options(gen_gemm_fp16 PRIVATE ${TORVANE_WARNINGS})
set(TORVANE_GEMM_SPV_DIR "${CMAKE_BINARY_DIR}/generated")
add_custom_command(
  OUTPUT "${TORVANE_GEMM_SPV_DIR}/gemm_fp16.spv" "${TORVANE_GEMM_SPV_DIR}/gemm_fp16_spv.h"
         "${TORVANE_GEMM_SPV_DIR}/gemm_fp16_nv_check.spv"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${TORVANE_GEMM_SPV_DIR}"
  COMMAND gen_gemm_fp16 --spv "${TORVANE_GEMM_SPV_DIR}/gemm_fp16.spv" --header "${TORVANE_GEMM_SPV_DIR}/gemm_fp16_spv.h"
          --nv-check "${TORVANE_GEMM_SPV_DIR}/gemm_fp16_nv_check.spv"
  DEPENDS gen_gemm_fp16
  COMMENT "Generating the cooperative-matrix GEMM shader"
  VERBATIM)
add_custom_target(gemm_fp16_spirv DEPENDS "${TORVANE_GEMM_SPV_DIR}/gemm_fp16_spv.h"
                                          "${TORVANE_GEMM_SPV_DIR}/gemm_fp16_nv_check.spv")
