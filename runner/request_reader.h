// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdio>

#include "runner/check_records.h"

// The request lines in the order the core sends them; `none` when every line
// fitted its field.
enum class RequestField { none, host_name, service_description, latency, command_line };

// Reads the four request lines (host name, service description, latency,
// command line) from `input` into `request`. A line that fits its field
// (buffer size less one byte, line feed included) is stored whole with its
// line feed. A longer line is cut to the buffer size less two bytes and given
// a line feed, and the rest of it is read and dropped up to and including its
// line feed, so the next field starts on the next line; `*too_long` names the
// first field that was cut. Returns false when the input ends (or fails)
// before a line feed has ended all four lines: that request must not run.
bool read_check_request(std::FILE* input, CheckRequest& request, RequestField* too_long);
