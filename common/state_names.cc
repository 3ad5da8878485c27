// SPDX-License-Identifier: Apache-2.0
#include "common/state_names.h"

const char* state_name(int state) {
  switch (state) {
    case STATE_OK:
      return "OK";
    case STATE_WARNING:
      return "WARNING";
    case STATE_CRITICAL:
      return "CRITICAL";
    default:
      return "UNKNOWN";
  }
}
