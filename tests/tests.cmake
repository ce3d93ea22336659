# Test-only build pieces that the test programs need at run time.
foreach(dep vulkan_shim vulkan_gpu_bench_asan)
  if(TARGET torvane_slow_tests AND TARGET ${dep})
    add_dependencies(torvane_slow_tests ${dep})
  endif()
endforeach()
