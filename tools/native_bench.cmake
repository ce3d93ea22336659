# SPDX-License-Identifier: Apache-2.0
# The native compute helper: fully static so that it runs wherever the main
# program does. Built for baseline x86-64; the AVX2/FMA kernels get their
# instruction set from function attributes and run only after the CPUID test.
# The measurement is an object library that the unit tests link as well, so
# that they test the very objects the helper is made of.
add_library(native_bench_pieces OBJECT tools/native_bench.c)
target_compile_options(native_bench_pieces PRIVATE ${TORVANE_WARNINGS} -O3 -march=x86-64 -mtune=generic -pthread)
target_include_directories(native_bench_pieces PUBLIC "${CMAKE_SOURCE_DIR}/tools")
add_executable(native_bench tools/native_bench_main.c)
target_compile_options(native_bench PRIVATE -O3 -march=x86-64 -mtune=generic -pthread)
target_link_libraries(native_bench PRIVATE native_bench_pieces)
target_link_options(native_bench PRIVATE -static -pthread)
