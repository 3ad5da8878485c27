// SPDX-License-Identifier: Apache-2.0
#include "runner/executor_signals.h"

sigset_t executor_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : EXECUTOR_SIGNALS) sigaddset(&set, signal_number);
  return set;
}
