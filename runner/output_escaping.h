#pragma once

#include <cstddef>

// Writes `text` (up to its NUL) to `out` as one line for the result file: a
// line feed becomes backslash and n, a backslash becomes two backslashes,
// every other byte is copied as it is. Returns the number of bytes written
// (no NUL is added). Never writes more than `capacity` bytes and never splits
// an escape pair; 2 * strlen(text) bytes always suffice.
size_t escape_output(const char* text, char* out, size_t capacity);
