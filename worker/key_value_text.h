// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

using KeyValueList = std::vector<std::pair<std::string, std::string>>;

// Splits a job or result text into its `key=value` lines, in order: the value
// is everything after the first '='. Reading stops at the first empty line or
// the end of the text; a last line without its line feed still counts. A line
// without '=' is skipped. At most `max_lines` lines are taken; false when the
// text holds more before its end.
bool parse_key_value_text(std::string_view text, KeyValueList* pairs, size_t max_lines = 64);
