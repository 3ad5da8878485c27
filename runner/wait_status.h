// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

#include "runner/check_records.h"

// Sets outcome.return_code from a plugin's wait status and, where needed,
// replaces outcome.output (read from the plugin, NUL-terminated) with the
// executor's own text:
//   killed by SIGKILL         -> 3, "(Check Timed Out After <timeout> Seconds)\n"
//   killed by another signal  -> 3, "(Check Plugin Died With Signal <s>)\n"
//   exit e, output empty or starting with a line feed
//                             -> e, "(No output returned from plugin)\n"
//   exit e, other output      -> e, output kept
// Every SIGKILL counts as a time-out, whoever sent it.
void map_wait_status(int wait_status, int32_t timeout, CheckOutcome& outcome);

// The wait status of a /bin/sh -c child as the plugin's own: a shell ended by
// a signal other than SIGKILL counts as exit status 127 (the command could
// not be run to its end); SIGKILL stays a time-out, as for any plugin; every
// other status is the shell's.
int shell_wait_status(int wait_status);
