// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <time.h>

#include <cstdint>

// Fixed at start-up, read-only afterwards.
struct ExecutorSettings {
  const char* check_result_path;  // first argument exactly as passed
  int32_t host_check_timeout;     // seconds; 0 means none
  int32_t service_check_timeout;  // seconds; 0 means none
  uid_t real_uid;
  gid_t real_gid;
};

inline constexpr int HOST_NAME_SIZE = 256;
inline constexpr int SERVICE_DESCRIPTION_SIZE = 512;
inline constexpr int LATENCY_SIZE = 16;
inline constexpr int COMMAND_LINE_SIZE = 1024;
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
  time_t sec;  // 64-bit: past January 2038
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
