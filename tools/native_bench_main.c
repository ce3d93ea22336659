// SPDX-License-Identifier: Apache-2.0
/* native_bench's entry point; the measurement is in native_bench.c. */
#include <stdio.h>

#include "native_bench.h"

int main(void) {
  const cpu_result_t cpu = measure_cpu();
  const memory_result_t mem = measure_memory();
  print_result(stdout, &cpu, &mem);
  fflush(stdout);
  return sinks_all_zero() ? 1 : 0;
}
