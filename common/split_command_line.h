// SPDX-License-Identifier: Apache-2.0
#pragma once

// At most this many words are taken from a command line; the vector always has
// one slot more, which stays null.
inline constexpr int MAX_COMMAND_WORDS = 127;

// Cuts `text` in place at white space (isspace in the "C" locale, no quoting)
// and returns one process-wide vector of MAX_COMMAND_WORDS + 1 slots: the words
// in order, then a null slot. Not reentrant; every call overwrites the vector.
char** split_command_line(char* text);

// The "C" locale's isspace, spelled out so no locale can change it: what
// separates the words of a command line.
bool is_white_space(char c);
