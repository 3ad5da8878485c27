// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

// Decimal digits only (no sign, no blanks), at most INT_MAX.
bool parse_whole_number(std::string_view text, int* value);
