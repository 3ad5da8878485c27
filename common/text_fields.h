// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>
#include <vector>

// Small readers for the worker's job and result texts, its configuration
// file, the driver's check file and the result file's numbers. Every
// reader takes the whole text it is given: nothing may follow the value.

// `text` without the bytes of `blanks` at both ends (trim) or at its end
// (trim_end).
std::string_view trim(std::string_view text, std::string_view blanks = " \t\r");
std::string_view trim_end(std::string_view text, std::string_view blanks);

// The pieces of `text` between the `separator`s, in order, as a stream's
// getline gives them: none for an empty text, and a separator at the end
// adds no empty last piece.
std::vector<std::string_view> split_text(std::string_view text, char separator);

// Decimal digits only (no sign, no blanks), at most INT_MAX.
bool parse_whole_number(std::string_view text, int* value);

// A decimal integer as strtol reads it (blanks before it and a sign
// allowed) from `low` to `high`.
bool parse_integer(std::string_view text, long low, long high, int* value);

// A finite number as strtod reads it.
bool parse_real_number(std::string_view text, double* value);
