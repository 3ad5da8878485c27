// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

// Where the worker's lines go: standard error (the default; under systemd
// the journal, which stamps each line itself), a file that
// SIGHUP makes it reopen, or syslog. Safe to call from every thread; a line
// that cannot be written at once is dropped rather than stall a check.
// Lines never carry key material: callers pass only names, queues and
// library error texts.
void open_worker_log(const std::string& log_file, bool use_syslog);

// Reopens the log file after rotation; a no-op for standard error and syslog.
// False (and the old descriptor kept) when the file cannot be opened.
bool reopen_worker_log();

// Writes one line, prefixed with a UTC time stamp and the process id.
void log_line(const std::string& text);
