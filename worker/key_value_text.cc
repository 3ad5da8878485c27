// SPDX-License-Identifier: Apache-2.0
#include "worker/key_value_text.h"

bool parse_key_value_text(std::string_view text, KeyValueList* pairs, size_t max_lines) {
  pairs->clear();
  size_t position = 0;
  while (position < text.size()) {
    size_t end = text.find('\n', position);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(position, end - position);
    position = end + 1;
    if (line.empty()) break;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (pairs->size() == max_lines) return false;
    pairs->emplace_back(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
  }
  return true;
}
