#pragma once

#include "runner/check_records.h"

// Fills `settings` from the executor's command line (CHECKRESULTPATH
// HOST_CHECK_TIMEOUT SERVICE_CHECK_TIMEOUT) and the process's real user and
// group. Returns false when the argument count is not exactly three; nothing
// else is validated: a time-out that is not a number reads as 0.
bool parse_executor_arguments(int argc, char** argv, ExecutorSettings* settings);

// Reads a time-out the way strtol does in base 10 (leading white space, one
// sign, digits up to the first other character; no digits give 0), kept in
// 32 bits without a range check.
int32_t parse_timeout(const char* text);

// Writes the usage line for `program_name` to standard error.
void print_usage(const char* program_name);
