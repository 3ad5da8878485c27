// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "worker/check_job.h"

// The longest command line an executor takes whole: its line buffer holds
// 1023 bytes with the line feed.
inline constexpr size_t kExecutorCommandLimit = 1022;

// The four request lines (host name, service description or an empty line
// for a host check, latency, command line) that hand `job` to an executor,
// `latency` seconds after the core scheduled it. The names are only the
// executor's labels (the result takes them from the job), so they are cut to
// fit its line buffers and never carry a line feed. False with `why` set when
// the command line cannot reach the executor as it is.
bool format_executor_request(const CheckJob& job, double latency, std::string* lines,
                             std::string* why);
