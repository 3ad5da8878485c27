// SPDX-License-Identifier: Apache-2.0
#include "common/time_stamp.h"

#include <sys/time.h>

int read_time_stamp(TimeStamp* out) {
  timeval now{};
  if (gettimeofday(&now, nullptr) != 0) return -1;
  out->sec = static_cast<int32_t>(now.tv_sec);
  out->usec = static_cast<int32_t>(now.tv_usec);
  return 0;
}

uint32_t elapsed_us(const TimeStamp& from, const TimeStamp& to) {
  if (from.sec > to.sec || (from.sec == to.sec && from.usec > to.usec)) return 0;
  // Unsigned arithmetic: the count wraps modulo 2^32 instead of overflowing.
  const uint32_t seconds = static_cast<uint32_t>(to.sec) - static_cast<uint32_t>(from.sec);
  const uint32_t micros = static_cast<uint32_t>(to.usec) - static_cast<uint32_t>(from.usec);
  return seconds * 1000000u + micros;
}

uint32_t elapsed_us_until_now(const TimeStamp& from) {
  TimeStamp now{};
  if (read_time_stamp(&now) != 0) return 0;
  return elapsed_us(from, now);
}
