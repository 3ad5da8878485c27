// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Writes `text` (up to its NUL) to `out` as one line for the result file: a
// line feed becomes backslash and n, a backslash becomes two backslashes,
// every other byte is copied as it is. Returns the number of bytes written
// (no NUL is added). Never writes more than `capacity` bytes and never splits
// an escape pair; 2 * strlen(text) bytes always suffice.
size_t escape_output(const char* text, char* out, size_t capacity);

// The reverse, for whoever reads an escaped output line (the result file
// reader, the worker's result texts): turns it back into the text. False
// when the line holds a backslash that is not one of the two escape pairs,
// which escape_output never writes.
bool unescape_output(std::string_view escaped, std::string* text);
