// SPDX-License-Identifier: Apache-2.0
#include "common/text_fields.h"

#include <climits>

bool parse_whole_number(std::string_view text, int* value) {
  if (text.empty() || text.size() > 10) return false;
  long long number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  if (number > INT_MAX) return false;
  *value = static_cast<int>(number);
  return true;
}
