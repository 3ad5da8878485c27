// SPDX-License-Identifier: Apache-2.0
#include "protocol/output_escaping.h"

size_t escape_output(const char* text, char* out, size_t capacity) {
  size_t length = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    const bool special = *p == '\n' || *p == '\\';
    if (length + (special ? 2 : 1) > capacity) break;
    if (special) {
      out[length++] = '\\';
      out[length++] = *p == '\n' ? 'n' : '\\';
    } else {
      out[length++] = *p;
    }
  }
  return length;
}

bool unescape_output(std::string_view escaped, std::string* text) {
  text->clear();
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '\\') {
      *text += escaped[i];
      continue;
    }
    if (i + 1 == escaped.size() || (escaped[i + 1] != 'n' && escaped[i + 1] != '\\')) return false;
    *text += escaped[++i] == 'n' ? '\n' : '\\';
  }
  return true;
}
