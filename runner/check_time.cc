// SPDX-License-Identifier: Apache-2.0
#include "runner/check_time.h"

#include <time.h>

CheckTime read_check_time() {
  timespec now{};
  // CLOCK_REALTIME cannot fail with a valid clock id and pointer.
  clock_gettime(CLOCK_REALTIME, &now);
  return CheckTime{now.tv_sec, static_cast<uint16_t>(now.tv_nsec / 1000000)};
}
