# SPDX-License-Identifier: Apache-2.0
# Extra test programs and their wiring into the test suites.

# A small program that the interrupt tests signal.
add_executable(interrupt_probe tests/support/interrupt_probe.cpp)
target_link_libraries(interrupt_probe PRIVATE torvane_os)
target_compile_options(interrupt_probe PRIVATE ${TORVANE_WARNINGS})
if(TORVANE_SANITIZE)
  target_compile_options(interrupt_probe PRIVATE ${TORVANE_SANITIZER_FLAGS})
endif()
add_dependencies(torvane_unit_tests interrupt_probe)
target_compile_definitions(torvane_unit_tests PRIVATE INTERRUPT_PROBE="$<TARGET_FILE:interrupt_probe>")

# The disk stage on its own, for tests/bench/disk_accuracy.sh (not a test).
add_executable(torvane_disk_bench EXCLUDE_FROM_ALL tests/bench/disk_stage_main.cpp)
target_compile_options(torvane_disk_bench PRIVATE ${TORVANE_WARNINGS})
target_link_libraries(torvane_disk_bench PRIVATE torvane_stages)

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

# Whole runs with the GPU helper going through the shim.
if(TARGET vulkan_shim AND TARGET torvane_cli_tests)
  add_dependencies(torvane_cli_tests vulkan_shim)
endif()

# The generated GEMM shader, checked by the unit tests.
include("${CMAKE_SOURCE_DIR}/tools/spirv/gemm_fp16.cmake")
add_dependencies(torvane_unit_tests gemm_fp16_spirv)
target_include_directories(torvane_unit_tests PRIVATE "${TORVANE_GEMM_SPV_DIR}")

# The Vulkan AI helper's tests run it against the fake Vulkan loader.
if(TARGET fake_vulkan_coopmat AND TARGET torvane_unit_tests)
  add_dependencies(torvane_unit_tests fake_vulkan_coopmat)
endif()
if(TARGET fake_vulkan_coopmat AND TARGET torvane_cli_tests)
  add_dependencies(torvane_cli_tests fake_vulkan_coopmat)
endif()

# The native helper's pieces (sizes, ranges, chunk kernels, feature test,
# output): the same objects the helper is linked from (tools/native_bench.cmake).
if(TARGET native_bench_pieces AND TARGET torvane_unit_tests)
  target_link_libraries(torvane_unit_tests PRIVATE native_bench_pieces)
endif()

# Stored reports are read through the server's validator as well.
if(TARGET torvane_server_model AND TARGET torvane_unit_tests)
  target_link_libraries(torvane_unit_tests PRIVATE torvane_server_model)
else()
  set_source_files_properties(tests/unit/stored_reports_test.cpp PROPERTIES HEADER_FILE_ONLY ON)
endif()

# Fuzz targets replayed over their seed corpus and their kept crash inputs, so
# that every test run (the sanitizer build too) checks them again;
# tests/fuzz/run builds the same targets with libFuzzer and fuzzes them.
file(GLOB fuzz_targets CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/fuzz/targets/*.cpp")
foreach(src ${fuzz_targets})
  get_filename_component(name "${src}" NAME_WE)
  if(name STREQUAL "submission" AND NOT TARGET torvane_server_model)
    continue()  # the server's validator; not part of a build without the server
  endif()
  add_executable(fuzz_replay_${name} "${src}" tests/fuzz/replay_main.cpp)
  target_compile_options(fuzz_replay_${name} PRIVATE ${TORVANE_WARNINGS})
  if(TORVANE_SANITIZE)
    target_compile_options(fuzz_replay_${name} PRIVATE ${TORVANE_SANITIZER_FLAGS})
  endif()
  target_include_directories(fuzz_replay_${name} PRIVATE tests/fuzz)
  target_link_libraries(fuzz_replay_${name} PRIVATE torvane_cli)
  if(name STREQUAL "submission")
    target_link_libraries(fuzz_replay_${name} PRIVATE torvane_server_model)
  endif()
  add_test(NAME fuzz_replay.${name}
           COMMAND fuzz_replay_${name} "${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name}"
                   "${CMAKE_SOURCE_DIR}/tests/fuzz/regressions/${name}")
  set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS unit)
endforeach()
# A replay over directories that hold nothing (a corpus gone missing) fails.
if(TARGET fuzz_replay_flags)
  add_test(NAME fuzz_replay.nothing_to_replay COMMAND fuzz_replay_flags "${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/absent"
                                                      "${CMAKE_SOURCE_DIR}/tests/fuzz/regressions/absent")
  set_tests_properties(fuzz_replay.nothing_to_replay PROPERTIES LABELS unit PASS_REGULAR_EXPRESSION "no inputs to replay")
endif()

# The results pages' unit tests: the escaping HTML/SVG writer, the charts,
# the rank and regression arithmetic; they need nothing of a running server.
if(TARGET torvane_server_pages)
  file(GLOB pages_unit_sources CONFIGURE_DEPENDS tests/pages/*.cpp)
  add_executable(torvane_pages_unit_tests ${pages_unit_sources})
  target_compile_options(torvane_pages_unit_tests PRIVATE ${TORVANE_WARNINGS})
  if(TORVANE_SANITIZE)
    target_compile_options(torvane_pages_unit_tests PRIVATE ${TORVANE_SANITIZER_FLAGS})
  endif()
  target_link_libraries(torvane_pages_unit_tests PRIVATE torvane_server_pages GTest::gtest_main)
  gtest_discover_tests(torvane_pages_unit_tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endif()

# The results server: unit tests of its parts, and the API suite that runs a
# real torvane-server once per storage back-end (one process, so that the
# PostgreSQL cluster it starts serves every test).
if(TARGET torvane-server)
  file(GLOB server_unit_sources CONFIGURE_DEPENDS tests/server/unit/*.cpp)
  add_executable(torvane_server_unit_tests ${server_unit_sources})
  target_compile_options(torvane_server_unit_tests PRIVATE ${TORVANE_WARNINGS})
  if(TORVANE_SANITIZE)
    target_compile_options(torvane_server_unit_tests PRIVATE ${TORVANE_SANITIZER_FLAGS})
    target_link_options(torvane_server_unit_tests PRIVATE ${TORVANE_SANITIZER_FLAGS})
  endif()
  target_include_directories(torvane_server_unit_tests PRIVATE tests)
  target_link_libraries(torvane_server_unit_tests PRIVATE torvane_server_http GTest::gtest_main)
  target_compile_definitions(torvane_server_unit_tests PRIVATE TORVANE_TEST_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
  gtest_discover_tests(torvane_server_unit_tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)

  file(GLOB server_api_sources CONFIGURE_DEPENDS tests/server/*.cpp)
  add_executable(torvane_server_api_tests ${server_api_sources})
  target_compile_options(torvane_server_api_tests PRIVATE ${TORVANE_WARNINGS})
  target_include_directories(torvane_server_api_tests PRIVATE tests tests/server)
  target_link_libraries(torvane_server_api_tests PRIVATE torvane_server_http GTest::gtest_main)
  target_compile_definitions(torvane_server_api_tests PRIVATE
    TORVANE_SERVER_BIN="$<TARGET_FILE:torvane-server>"
    TORVANE_BIN="$<TARGET_FILE:torvane>"
    TORVANE_SERVER_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/server"
    TORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(TORVANE_SANITIZE)
    # The suite runs in the sanitizer pass too, against the sanitized server.
    target_compile_options(torvane_server_api_tests PRIVATE ${TORVANE_SANITIZER_FLAGS})
    target_compile_definitions(torvane_server_api_tests PRIVATE TORVANE_SANITIZED=1)
  endif()
  add_dependencies(torvane_server_api_tests torvane-server torvane)
  add_test(NAME server_api COMMAND torvane_server_api_tests)
  set_tests_properties(server_api PROPERTIES LABELS server TIMEOUT 900)
endif()

# The client's outputs for a report read from standard input, for
# tests/bench/output_snapshot.py (not a test).
add_executable(torvane_render_report EXCLUDE_FROM_ALL tests/bench/render_report.cpp)
target_compile_options(torvane_render_report PRIVATE ${TORVANE_WARNINGS})
target_link_libraries(torvane_render_report PRIVATE torvane_cli)

# The regression detector on a simulated fleet, for
# tests/bench/regression_sim.sh (not a test).
if(TARGET torvane_server_model)
  add_executable(torvane_regression_sim EXCLUDE_FROM_ALL tests/bench/regression_sim.cpp)
  target_compile_options(torvane_regression_sim PRIVATE ${TORVANE_WARNINGS})
  target_link_libraries(torvane_regression_sim PRIVATE torvane_server_model)
endif()

# Prints the report's JSON Schema (schema/report.schema.json is its output).
add_executable(torvane_report_schema tests/support/print_report_schema.cpp)
target_compile_options(torvane_report_schema PRIVATE ${TORVANE_WARNINGS})
target_link_libraries(torvane_report_schema PRIVATE torvane_model)
