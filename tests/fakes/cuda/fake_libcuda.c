// SPDX-License-Identifier: Apache-2.0
/* Fake CUDA driver library (libcuda.so.1): one device, chosen failures. */
#include "fake_scenario.h"

// Answers the driver queries for a single device, ordinal 0, taking the device name from
// FAKE_CUDA_DEVICE and failures and attribute values from the FAKE_CUDA scenario; cuDeviceGet
// works only after a successful cuInit.
static int initialised;

int cuInit(unsigned int flags) {
  if (flags != 0) {
    FAKE_MISUSE("cuda", "cuInit flags %u", flags);
    return 1;
  }
  if (fake_has("init_fail")) return 100; /* CUDA_ERROR_NO_DEVICE */
  initialised = 1;
  return 0;
}

int cuDeviceGet(int *dev, int ordinal) {
  if (!initialised) {
    FAKE_MISUSE("cuda", "cuDeviceGet before cuInit");
    return 3;
  }
  if (fake_has("no_device") || ordinal != 0) return 101; /* CUDA_ERROR_INVALID_DEVICE */
  *dev = 0;
  return 0;
}

int cuDeviceGetName(char *name, int len, int dev) {
  const char *text = getenv("FAKE_CUDA_DEVICE");
  if (!text) text = "Fake GPU";
  if (dev != 0 || len <= 0) {
    FAKE_MISUSE("cuda", "cuDeviceGetName(len %d, dev %d)", len, dev);
    return 1;
  }
  /* Like the driver: as much as fits, always terminated. */
  snprintf(name, (size_t)len, "%s", text);
  return 0;
}

int cuDeviceGetAttribute(int *value, int attribute, int dev) {
  char cc[16] = "8.9";
  // Without a cc token the buffer keeps its default, because fake_get writes only when it finds
  // the key.
  fake_get("cc", cc, sizeof cc);
  if (dev != 0) return 101;
  if (attribute == 75) {
    *value = atoi(cc);
  } else if (attribute == 76) {
    // Digits after the dot: "8.9" gives 9, and a value without a dot gives 0.
    const char *dot = strchr(cc, '.');
    *value = dot ? atoi(dot + 1) : 0;
  } else {
    FAKE_MISUSE("cuda", "cuDeviceGetAttribute attribute %d", attribute);
    return 1;
  }
  return 0;
}
