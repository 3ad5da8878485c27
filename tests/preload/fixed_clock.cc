// SPDX-License-Identifier: Apache-2.0
// Preloaded into the executor by a test: the wall clock reads the seconds
// given in FASTPROBE_FIXED_REALTIME (milliseconds and every other clock stay
// real), so a test can run the executor in any year.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

extern "C" int clock_gettime(clockid_t clock, timespec* now) {
  const long result = syscall(SYS_clock_gettime, clock, now);
  if (result != 0) return -1;
  const char* fixed = std::getenv("FASTPROBE_FIXED_REALTIME");
  if (clock == CLOCK_REALTIME && fixed != nullptr) now->tv_sec = std::strtoll(fixed, nullptr, 10);
  return 0;
}
