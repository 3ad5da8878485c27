// SPDX-License-Identifier: Apache-2.0
#include "icmp/report_text.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "icmp/icmp_run.h"

namespace {

// The largest value handled without snprintf: its 53-bit significand times
// 1000 stays below 2^63.
constexpr double kExactLimit = 9007199254740992.0 / 1000;

// round(value * 1000) to nearest, ties to even, from the exact binary value.
uint64_t thousandths(double value) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  const int exponent_field = static_cast<int>((bits >> 52) & 0x7ff);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  // value = significand * 2^exponent exactly.
  const uint64_t significand = exponent_field == 0 ? fraction : fraction | (uint64_t{1} << 52);
  const int exponent = (exponent_field == 0 ? 1 : exponent_field) - 1075;
  const uint64_t scaled = significand * 1000;  // below 2^63
  if (exponent >= 0) return scaled << exponent;  // value below kExactLimit: no overflow
  const int shift = -exponent;
  if (shift >= 64) return 0;  // below half of one thousandth
  const uint64_t whole = scaled >> shift;
  const uint64_t rest = scaled - (whole << shift);
  const uint64_t half = uint64_t{1} << (shift - 1);
  if (rest > half || (rest == half && (whole & 1) != 0)) return whole + 1;
  return whole;
}

// Decimal digits of `value`, written backwards ending just before `end`;
// returns where they start.
char* digits_before(char* end, uint64_t value) {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

}  // namespace

size_t format_fixed3(double value, char (&out)[FIXED3_TEXT_SIZE]) {
  if (!(value >= 0 && value < kExactLimit)) {
    const int length = std::snprintf(out, sizeof out, "%.3f", value);
    if (length < 0) return 0;
    return static_cast<size_t>(length) < sizeof out ? static_cast<size_t>(length) : sizeof out - 1;
  }
  const uint64_t scaled = thousandths(value);
  char digits[FIXED3_TEXT_SIZE];
  char* const end = digits + sizeof digits;
  const uint64_t fraction = scaled % 1000;
  char* start = end - 3;
  start[0] = static_cast<char>('0' + fraction / 100);
  start[1] = static_cast<char>('0' + fraction / 10 % 10);
  start[2] = static_cast<char>('0' + fraction % 10);
  *--start = '.';
  start = digits_before(start, scaled / 1000);
  const size_t length = static_cast<size_t>(end - start);
  std::memcpy(out, start, length);
  out[length] = '\0';
  return length;
}

ReportText report_text_at_cursor() {
  char* const cursor = icmp_run.output_cursor;
  // append_output stores at most room - 1 characters with room counted to one
  // byte short of the buffer's end: nothing past output_start + capacity - 2.
  char* const limit = icmp_run.output_capacity >= 2
                          ? icmp_run.output_start + icmp_run.output_capacity - 2
                          : cursor;
  return ReportText{cursor, limit > cursor ? limit : cursor};
}

void finish_report_text(ReportText& text) {
  // append_output writes the NUL only where there is room for it.
  if (icmp_run.output_capacity >= 2) *text.at = '\0';
  icmp_run.output_cursor = text.at;
}

void put_text(ReportText& text, const char* piece) {
  while (*piece != '\0' && text.at < text.end) *text.at++ = *piece++;
}

void put_unsigned(ReportText& text, uint32_t value) {
  char digits[12];
  char* const end = digits + sizeof digits - 1;
  *end = '\0';
  put_text(text, digits_before(end, value));
}

void put_fixed3(ReportText& text, double value) {
  if (value >= 0 && value < kExactLimit) {
    char formatted[FIXED3_TEXT_SIZE];
    format_fixed3(value, formatted);
    put_text(text, formatted);
    return;
  }
  // Never met by a round trip or a limit; formatted as append_output would,
  // cut at the same place.
  const size_t room = static_cast<size_t>(text.end - text.at);
  const int wanted = std::snprintf(text.at, room + 1, "%.3f", value);
  if (wanted > 0) text.at += static_cast<size_t>(wanted) < room ? static_cast<size_t>(wanted) : room;
}
