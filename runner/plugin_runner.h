// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <csignal>
#include <cstdint>
#include <type_traits>

#include <sys/types.h>

#include "runner/check_records.h"

static_assert(std::is_same_v<pid_t, std::sig_atomic_t>,
              "running_plugin_pid is shared with signal handlers as a sig_atomic_t");

// Process id of the plugin child from just after the fork until just after it
// has been reaped; 0 at all other times. Only the main flow writes it; the
// signal handlers only read it.
extern volatile std::sig_atomic_t running_plugin_pid;

// Runs `command_line` (line feed included) as a plugin and fills
// outcome.output and outcome.return_code. `timeout` is in seconds, 0 for
// none. Returns once the child has been reaped and its status mapped. The
// parent's copy of the command line is not changed; the child splits its own.
// When the pipe or the child cannot be created, return_code is 3 and the
// output says what failed and why; running_plugin_pid then stays 0.
void run_plugin(char* command_line, int32_t timeout, CheckOutcome& outcome);

// SIGALRM: the time-out. Kills the running plugin's process group and the
// plugin itself (it may have left its group), and tells the read loop to stop
// waiting for end of file (a descendant outside the group may hold the pipe).
void kill_timed_out_plugin(int signal_number);

// SIGINT, SIGQUIT, SIGTERM: passes the signal to the running plugin's process
// group and to the plugin itself (it may have left its group), then ends the
// executor at once with status 0.
void forward_signal_and_exit(int signal_number);

// Installs the executor's signal dispatcher (signal_dispatcher.h) once, with
// kill_timed_out_plugin for SIGALRM, forward_signal_and_exit for SIGINT,
// SIGQUIT and SIGTERM, and SIGHUP as inherited.
void install_signal_handlers();
