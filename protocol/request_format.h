// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "protocol/check_records.h"

// A request: four lines (host name, service description, latency, command
// line), each ended by a line feed; an empty service description line makes
// a host check. The sizes and limits of each line are in request_lines.h.

// The one writer, for whoever plays the core (the worker, the driver, the
// tests): the four lines of one request. The caller keeps each value within
// its limit and free of line feeds, or the executor reads another request.
std::string format_request_lines(std::string_view host_name, std::string_view service_description,
                                 std::string_view latency, std::string_view command_line);

// The request lines in the order the core sends them; `none` when every line
// fitted its field.
enum class RequestField { none, host_name, service_description, latency, command_line };

// The executor's reader: reads the four request lines from `input` into
// `request`. A line that fits its field (buffer size less one byte, line
// feed included) is stored whole with its line feed. A longer line is cut to
// the buffer size less two bytes and given a line feed, and the rest of it is
// read and dropped up to and including its line feed, so the next field
// starts on the next line; `*too_long` names the first field that was cut.
// Returns false when the input ends (or fails) before a line feed has ended
// all four lines: that request must not run. Allocates nothing.
bool read_check_request(std::FILE* input, CheckRequest& request, RequestField* too_long);
