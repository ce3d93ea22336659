# The CUDA helper's tests run it against the fake NVIDIA libraries.
if(TARGET fake_cuda AND TARGET torvane_unit_tests)
  add_dependencies(torvane_unit_tests fake_cuda)
endif()
