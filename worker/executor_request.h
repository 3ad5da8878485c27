// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "protocol/result_file_format.h"
#include "worker/check_job.h"

// A ticket rides on the latency line.
inline constexpr size_t kTicketLimit = kMaxLatencyLength;

// The four request lines (host name, service description or an empty line
// for a host check, latency, command line) that hand `job` to an executor.
// The names are only the executor's labels (the result takes them from the
// job), so they are cut to fit its line buffers and never carry a line feed.
// The latency line carries `ticket` instead of a latency: the executor never
// parses that line and copies it into the result file, and the worker takes
// the latency from the job; a file without this job's ticket was not written
// for this request. False with `why` set when the command line cannot reach
// the executor as it is.
bool format_executor_request(const CheckJob& job, const std::string& ticket, std::string* lines,
                             std::string* why);

// A new ticket: kTicketLimit hexadecimal digits from the kernel's random
// source, not to be guessed by a plugin that did not see the request.
std::string new_request_ticket();

// True when `record` is the answer to the request `lines`: the same host
// name, service line (none for a host check) and ticket. Else false with
// `why` naming what differs.
bool answers_request(const std::string& lines, const ResultFileRecord& record, std::string* why);
