# The native compute helper: fully static so that it runs wherever the main
# program does. Built for baseline x86-64; the AVX2/FMA kernels get their
# instruction set from function attributes and run only after the CPUID test.
add_executable(native_bench tools/native_bench.c)
target_compile_options(native_bench PRIVATE -O3 -march=x86-64 -mtune=generic -pthread)
target_link_options(native_bench PRIVATE -static -pthread)
