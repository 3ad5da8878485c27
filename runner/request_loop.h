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
// ICMP check when the effective user is root and the command line names
// "/check_icmp ", `plugin_check` otherwise) and writes its result file and
// marker. Returns when a request line cannot be read, after the last prompt.
// `request` and `outcome` are reused for every request; nothing is allocated.
void serve_requests(std::FILE* input, const ExecutorSettings& settings, CheckRequest& request,
                    CheckOutcome& outcome, PluginCheck plugin_check);
