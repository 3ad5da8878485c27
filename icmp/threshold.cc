// SPDX-License-Identifier: Apache-2.0
#include "icmp/threshold.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kMaxRta = 255000000;  // 255 seconds
constexpr uint8_t kMaxPl = 100;

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

uint32_t parse_time_value(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  const size_t length = std::strlen(text);

  // The last character names the unit, except that "ms" and "us" are read
  // whole: a trailing 's' after a non-digit defers to that character.
  char unit_char = text[length - 1];
  if (unit_char == 's' && length >= 2 && !is_decimal_digit(text[length - 2])) {
    unit_char = text[length - 2];
  }
  uint32_t unit = 1000;  // no suffix (or an unknown one): milliseconds
  int fraction_digits = 3;
  if (unit_char == 'u') {
    unit = 1;
    fraction_digits = 0;
  } else if (unit_char == 's') {
    unit = 1000000;
    fraction_digits = 6;
  }

  // Decimal, also with leading zeros ("090" is 90); "0x" still reads hex.
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  char* end = nullptr;
  const uint64_t whole = std::strtoull(text, &end, hex ? 16 : 10);

  // The fraction counts down to one microsecond: as many digits as the unit
  // resolves, missing ones taken as zeros, further ones ignored.
  uint32_t fraction = 0;
  if (*end == '.' && end[1] != '\0' && fraction_digits > 0) {
    const char* digit = end + 1;
    for (int i = 0; i < fraction_digits; ++i) {
      fraction *= 10;
      if (is_decimal_digit(*digit)) fraction += static_cast<uint32_t>(*digit++ - '0');
    }
  }
  // Saturates instead of wrapping: too large a time stays too large, and the
  // threshold's cap then applies.
  if (whole > (UINT32_MAX - fraction) / unit) return UINT32_MAX;
  return static_cast<uint32_t>(whole * unit + fraction);
}

int parse_threshold(char* text, Threshold* threshold) {
  if (text == nullptr || threshold == nullptr || *text == '\0') return -1;
  const size_t length = std::strlen(text);

  // Walk back from the end: percent signs are cut off, the first comma found
  // (never the last character) splits off the loss percentage, wherever it is.
  for (size_t i = length; i-- > 0;) {
    if (text[i] == '%') {
      text[i] = '\0';
    } else if (text[i] == ',' && i != length - 1) {
      text[i] = '\0';
      // Kept in 8 bits before the limit below: 300 reads as 44.
      threshold->pl = static_cast<uint8_t>(std::strtoul(text + i + 1, nullptr, 0));
      break;
    }
  }

  threshold->rta = parse_time_value(text);
  if (threshold->rta == 0) return -1;
  if (threshold->rta > kMaxRta) threshold->rta = kMaxRta;
  if (threshold->pl > kMaxPl) threshold->pl = kMaxPl;
  return 0;
}
