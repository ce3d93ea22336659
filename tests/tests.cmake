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
