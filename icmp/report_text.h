// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// The report's text, written straight into the run's output buffer: every
// byte once, at its place, without printf. Cut as append_output cuts, so the
// whole text never exceeds output_capacity - 2 characters. Plain data: the
// report may run inside the signal dispatcher and jump away.
struct ReportText {
  char* at;   // where the next byte goes
  char* end;  // no byte is written here or beyond
};
static_assert(std::is_trivially_destructible_v<ReportText>);

// A text that goes on from the run's output cursor.
ReportText report_text_at_cursor();

// Ends the text with its NUL and moves the run's output cursor onto it.
void finish_report_text(ReportText& text);

void put_text(ReportText& text, const char* piece);
void put_unsigned(ReportText& text, uint32_t value);
// `value` as printf's "%.3f" writes it, rounding included.
void put_fixed3(ReportText& text, double value);

// The longest text format_fixed3 writes, its NUL included.
inline constexpr size_t FIXED3_TEXT_SIZE = 32;

// Writes `value` as printf's "%.3f" does (rounded to nearest, ties to even,
// from the exact binary value) into `out` and returns its length. Done by
// integer arithmetic for 0 <= value < 2^53 / 1000; any other value (negative,
// huge, not a number) goes through snprintf, cut to the buffer.
size_t format_fixed3(double value, char (&out)[FIXED3_TEXT_SIZE]);
