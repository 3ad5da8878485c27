// SPDX-License-Identifier: Apache-2.0
#include "common/monotonic_clock.h"

#include <time.h>

uint64_t monotonic_us() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}
