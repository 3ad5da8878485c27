// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

// Judges every target, writes status line, summaries and performance data,
// and ends the run with the overall state as its return code. Also what
// SIGINT, SIGHUP, SIGTERM and SIGALRM run while the run probes
// (take_run_signals). Never returns.
[[noreturn]] void evaluate_and_report(int signal_number);

// Works out pl and rta of every target (counting a target without replies
// down) and the overall state, which it stores in the run and returns.
int judge_run();

// The text for the ICMP error recorded on a given-up target.
const char* icmp_error_text(uint8_t type, uint8_t code);
