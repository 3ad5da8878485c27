#include "runner/output_escaping.h"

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
