# Per-file compile settings for the main program's sources (included by the
# top-level CMakeLists.txt after torvane_core is defined).

# The portable workloads must measure plain scalar arithmetic on any x86-64:
# baseline instruction set, and no contraction of a multiply and an add into
# one fused instruction.
set_source_files_properties("${CMAKE_SOURCE_DIR}/src/fallback.cpp" PROPERTIES
  COMPILE_OPTIONS "-march=x86-64;-mtune=generic;-ffp-contract=off")
