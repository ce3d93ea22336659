# The CUDA helper's tests run it against the fake NVIDIA libraries.
if(TARGET fake_cuda AND TARGET torvane_unit_tests)
  add_dependencies(torvane_unit_tests fake_cuda)
endif()
# The GPU helper's tests run it through the Vulkan shim, also built with ASan.
foreach(dep vulkan_shim vulkan_gpu_bench_asan)
  if(TARGET torvane_slow_tests AND TARGET ${dep})
    add_dependencies(torvane_slow_tests ${dep})
  endif()
endforeach()
