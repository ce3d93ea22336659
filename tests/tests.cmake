# The disk stage on its own, for tests/bench/disk_accuracy.sh (not a test).
add_executable(torvane_disk_bench EXCLUDE_FROM_ALL tests/bench/disk_stage_main.cpp)
target_compile_options(torvane_disk_bench PRIVATE ${TORVANE_WARNINGS})
target_link_libraries(torvane_disk_bench PRIVATE torvane_core)

# The CUDA helper's tests run it against the fake NVIDIA libraries.
if(TARGET fake_cuda AND TARGET torvane_unit_tests)
  add_dependencies(torvane_unit_tests fake_cuda)
endif()
