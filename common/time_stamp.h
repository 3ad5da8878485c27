// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

// A wall-clock reading of the built-in check: seconds and microseconds, both
// signed 32-bit as the wire payload carries them. Plain record, trivially
// destructible, so it may live in frames a run-ending jump crosses.
struct TimeStamp {
  int32_t sec;
  int32_t usec;
};

// Reads the wall clock into *out. Returns 0, or -1 when the clock cannot be read.
int read_time_stamp(TimeStamp* out);

// Microseconds from `from` to `to` as an unsigned 32-bit count that wraps
// modulo 2^32; 0 when `to` lies before `from`.
uint32_t elapsed_us(const TimeStamp& from, const TimeStamp& to);

// elapsed_us from `from` to the current time; 0 when the clock cannot be read.
uint32_t elapsed_us_until_now(const TimeStamp& from);
