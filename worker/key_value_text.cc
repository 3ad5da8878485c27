// SPDX-License-Identifier: Apache-2.0
#include "worker/key_value_text.h"

#include "common/text_fields.h"

bool parse_key_value_text(std::string_view text, KeyValueList* pairs, size_t max_lines) {
  pairs->clear();
  for (const std::string_view line : split_text(text, '\n')) {
    if (line.empty()) break;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (pairs->size() == max_lines) return false;
    pairs->emplace_back(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
  }
  return true;
}
