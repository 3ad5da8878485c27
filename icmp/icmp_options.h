// SPDX-License-Identifier: Apache-2.0
#pragma once

// The option letters of the built-in check; every option takes a value but
// -4 and -6, the family host names resolve to.
inline constexpr const char* ICMP_OPTION_STRING = "w:c:n:p:t:H:s:i:b:I:l:m:46";

// Applies one option to the run state at once (-H adds its target, -s binds
// the run's socket). Unknown letters are ignored.
void apply_icmp_option(int letter, char* value);

// Scans argv[1..argc) with getopt, permuting, its state reset first, and
// applies every option. A "--" does not end the options: the scanner is asked
// again until it has reported the end argc - 1 times. Returns the index of the
// first argument that is neither an option nor an option's value; the host
// arguments are argv[result..argc). An unknown option or a missing value is
// skipped and said on standard error in getopt's own words, through the
// diagnostic writer.
int read_icmp_options(int argc, char** argv);
