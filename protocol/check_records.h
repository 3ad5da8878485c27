// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <time.h>

#include <cstdint>

#include "protocol/request_lines.h"

inline constexpr int OUTPUT_SIZE = 16384;

// One request as read from standard input. Every field ends in a line feed
// (a line too long for its field is cut and given one) and is NUL-terminated;
// a NUL byte within a line ends the text early.
struct CheckRequest {
  char host_name[HOST_NAME_SIZE];
  char service_description[SERVICE_DESCRIPTION_SIZE];
  char latency[LATENCY_SIZE];
  char command_line[COMMAND_LINE_SIZE];
};

// Wall-clock time at millisecond resolution.
struct CheckTime {
  time_t sec;     // 64-bit: past January 2038
  uint16_t msec;  // 0 to 999
};

struct CheckOutcome {
  int32_t return_code;
  char output[OUTPUT_SIZE];  // NUL-terminated text
  CheckTime start_time;      // after the four lines were read
  CheckTime finish_time;     // after the status was mapped
};

// A service description that is a bare line feed marks a host check.
inline bool is_host_check(const CheckRequest& request) {
  return request.service_description[0] == '\n';
}
