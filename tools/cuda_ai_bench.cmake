# SPDX-License-Identifier: Apache-2.0
# The CUDA AI helper: NVIDIA libraries are opened at run time, so only libc
# and libdl are linked.
add_executable(cuda_ai_bench tools/cuda_ai_bench.c)
target_link_libraries(cuda_ai_bench PRIVATE ${CMAKE_DL_LIBS})
