// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>

// Diagnostics on standard error must never stop the executor: the core may
// never read that pipe (it fills up) or may have closed it (a write would
// raise SIGPIPE). Every line goes out whole at once, or not at all.

// The longest line, line feed included; a longer one is cut and still ends in
// a line feed. Below the pipe's atomic write size, so a pipe with room for
// any of it takes the whole line in one write without waiting.
inline constexpr size_t DIAGNOSTIC_LINE_CAPACITY = 2048;

// Writes `length` bytes to `fd` if it can take them without waiting: a socket
// through a non-blocking send, anything else only when poll says it is
// writable now. SIGPIPE is held around the write and one it raised is
// consumed; the signal mask and errno are as before. Allocates nothing.
// Returns true when every byte was written.
bool write_diagnostic_line(int fd, const char* line, size_t length);

// Formats one line into a fixed buffer and writes it to standard error with
// write_diagnostic_line. The format should end in a line feed.
[[gnu::format(printf, 1, 2)]] void write_diagnostic(const char* format, ...);

// The system's text for an errno value, as strerror gives it in the C locale,
// held by value: strerror may allocate for a number it does not know.
struct ErrorText {
  char text[64];
};
ErrorText describe_error(int error);
