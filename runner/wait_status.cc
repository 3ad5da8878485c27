// SPDX-License-Identifier: Apache-2.0
#include "runner/wait_status.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>

void map_wait_status(int wait_status, int32_t timeout, CheckOutcome& outcome) {
  if (WIFSIGNALED(wait_status)) {
    const int signal_number = WTERMSIG(wait_status);
    outcome.return_code = 3;
    if (signal_number == SIGKILL) {
      std::snprintf(outcome.output, sizeof outcome.output, "(Check Timed Out After %d Seconds)\n",
                    timeout);
    } else {
      std::snprintf(outcome.output, sizeof outcome.output, "(Check Plugin Died With Signal %d)\n",
                    signal_number);
    }
    return;
  }
  // Any status that is not a signal death counts as a normal end.
  outcome.return_code = (wait_status >> 8) & 0xff;
  if (outcome.output[0] == '\0' || outcome.output[0] == '\n') {
    std::snprintf(outcome.output, sizeof outcome.output, "(No output returned from plugin)\n");
  }
}

int shell_wait_status(int wait_status) {
  if (WIFSIGNALED(wait_status) && WTERMSIG(wait_status) != SIGKILL) return W_EXITCODE(127, 0);
  return wait_status;
}
