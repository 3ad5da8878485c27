// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <cstdint>

// The request and its outcome are the wire's records, shared with whoever
// writes requests or reads results; the settings are the executor's own.
#include "protocol/check_records.h"

// Fixed at start-up, read-only afterwards.
struct ExecutorSettings {
  const char* check_result_path;  // first argument exactly as passed
  int32_t host_check_timeout;     // seconds; 0 means none
  int32_t service_check_timeout;  // seconds; 0 means none
  uid_t real_uid;
  gid_t real_gid;
};
