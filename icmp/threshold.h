// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

// A warning or critical limit pair of the built-in check.
struct Threshold {
  uint8_t pl;    // packet loss, percent (0..100 after a successful parse)
  uint32_t rta;  // round-trip average, microseconds (at most 255000000)
};

// Reads a time with an optional unit suffix (us/u, ms/m, s; none means ms)
// and a decimal fraction; the whole part is decimal (leading zeros allowed)
// or "0x" hexadecimal. Microseconds, saturating at UINT32_MAX; 0 for a
// missing or empty text. Does not change `text`.
uint32_t parse_time_value(const char* text);

// Reads "rta[,pl[%]]" into *threshold, cutting `text` in place so it reads as
// its time part afterwards. 0 on success; -1 for a missing/empty text or a
// time part of 0 (which is still stored).
int parse_threshold(char* text, Threshold* threshold);
