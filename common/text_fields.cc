// SPDX-License-Identifier: Apache-2.0
#include "common/text_fields.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

std::string_view trim(std::string_view text, std::string_view blanks) {
  const size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  return trim_end(text.substr(begin), blanks);
}

std::string_view trim_end(std::string_view text, std::string_view blanks) {
  const size_t last = text.find_last_not_of(blanks);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::vector<std::string_view> split_text(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    const size_t end = text.find(separator);
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return pieces;
}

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

// strtol and strtod stop at a NUL: the copy ends where the text does, and
// a NUL inside the text is left unread, so the whole text never was.
bool parse_integer(std::string_view text, long low, long high, int* value) {
  if (text.empty()) return false;
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(copy.c_str(), &end, 10);
  if (errno != 0 || end != copy.c_str() + copy.size() || number < low || number > high) {
    return false;
  }
  *value = static_cast<int>(number);
  return true;
}

bool parse_real_number(std::string_view text, double* value) {
  if (text.empty()) return false;
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  *value = std::strtod(copy.c_str(), &end);
  return errno == 0 && end == copy.c_str() + copy.size() && std::isfinite(*value);
}
