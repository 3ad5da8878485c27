// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <cstdio>

#include "runner/check_records.h"

// What the executor's command line asks for.
enum class ExecutorStart {
  serve,          // three valid arguments: settings are filled
  show_help,      // "--help" alone
  show_version,   // "--version" alone
  wrong_count,    // any other count of arguments
  bad_timeout,    // three arguments, at least one time-out not valid
};

// Reads the executor's command line (CHECKRESULTPATH HOST_CHECK_TIMEOUT
// SERVICE_CHECK_TIMEOUT). Only for ExecutorStart::serve is `settings` filled,
// with the process's real user and group besides the arguments.
ExecutorStart parse_executor_arguments(int argc, char** argv, ExecutorSettings* settings);

// A time-out is a whole decimal number of seconds from 0 to 2147483647:
// digits only (no sign, no blanks, nothing behind them). Returns false for
// anything else and leaves `seconds` unchanged then.
bool parse_timeout(const char* text, int32_t* seconds);

// Writes the usage line for `program_name` to `stream`.
void print_usage(std::FILE* stream, const char* program_name);

// Writes one line to standard error for each time-out argument of `argv`
// (three arguments) that parse_timeout refuses, naming it and its text.
void print_bad_timeouts(char** argv);
