# Extra test programs and their wiring into the test suites.

# A small program that the interrupt tests signal.
add_executable(interrupt_probe tests/support/interrupt_probe.cpp)
target_link_libraries(interrupt_probe PRIVATE torvane_core)
target_compile_options(interrupt_probe PRIVATE ${TORVANE_WARNINGS})
if(TORVANE_SANITIZE)
  target_compile_options(interrupt_probe PRIVATE ${TORVANE_SANITIZER_FLAGS})
endif()
add_dependencies(torvane_unit_tests interrupt_probe)
target_compile_definitions(torvane_unit_tests PRIVATE INTERRUPT_PROBE="$<TARGET_FILE:interrupt_probe>")

# The disk stage on its own, for tests/bench/disk_accuracy.sh (not a test).
add_executable(torvane_disk_bench EXCLUDE_FROM_ALL tests/bench/disk_stage_main.cpp)
target_compile_options(torvane_disk_bench PRIVATE ${TORVANE_WARNINGS})
target_link_libraries(torvane_disk_bench PRIVATE torvane_core)

# The CUDA helper's tests run it against the fake NVIDIA libraries.
if(TARGET fake_cuda AND TARGET torvane_unit_tests)
  add_dependencies(torvane_unit_tests fake_cuda)
endif()
# The GPU helper's tests run it through the Vulkan shim, also built with ASan.
foreach(dep vulkan_shim vulkan_no_gipa vulkan_gipa_only vulkan_gpu_bench_asan)
  if(TARGET torvane_slow_tests AND TARGET ${dep})
    add_dependencies(torvane_slow_tests ${dep})
  endif()
endforeach()

# The generated GEMM shader, checked by the unit tests.
include("${CMAKE_SOURCE_DIR}/tools/spirv/gemm_fp16.cmake")
add_dependencies(torvane_unit_tests gemm_fp16_spirv)
target_include_directories(torvane_unit_tests PRIVATE "${TORVANE_GEMM_SPV_DIR}")

# The Vulkan AI helper's tests run it against the fake Vulkan loader.
if(TARGET fake_vulkan_coopmat AND TARGET torvane_unit_tests)
  add_dependencies(torvane_unit_tests fake_vulkan_coopmat)
endif()

# The native helper's pure pieces (sizes, ranges, chunk kernels, feature
# test), compiled once more without its main for the unit tests.
if(TARGET native_bench AND TARGET torvane_unit_tests)
  add_library(native_bench_pieces STATIC tools/native_bench.c)
  target_compile_definitions(native_bench_pieces PRIVATE NATIVE_BENCH_NO_MAIN)
  target_compile_options(native_bench_pieces PRIVATE ${TORVANE_WARNINGS} -O2 -march=x86-64 -mtune=generic -pthread)
  target_link_libraries(torvane_unit_tests PRIVATE native_bench_pieces)
endif()
