# The disk stage on its own, for tests/bench/disk_accuracy.sh (not a test).
add_executable(torvane_disk_bench EXCLUDE_FROM_ALL tests/bench/disk_stage_main.cpp)
target_compile_options(torvane_disk_bench PRIVATE ${TORVANE_WARNINGS})
target_link_libraries(torvane_disk_bench PRIVATE torvane_core)
