// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <cstdio>

#include "runner/check_records.h"

// How the loop runs a request that does not take the built-in path: fills
// outcome.output and outcome.return_code for `command_line` under `timeout`
// seconds (0 for none). The executor passes run_plugin; a fuzzer or test may
// pass a stand-in that does not fork.
using PluginCheck = void (*)(char* command_line, int32_t timeout, CheckOutcome& outcome);

// Serves requests from `input` until it ends: writes the prompt "*" to file
// descriptor 1, reads the four request lines, runs the check (the built-in
// ICMP check when the program is a check_icmp and the process may open raw
// sockets, `plugin_check` otherwise; neither for a request with a cut line or
// no command) and writes its result file and marker. Returns when the input
// ends before a request is complete, after the last prompt.
// `request` and `outcome` are reused for every request; nothing is allocated.
void serve_requests(std::FILE* input, const ExecutorSettings& settings, CheckRequest& request,
                    CheckOutcome& outcome, PluginCheck plugin_check);
