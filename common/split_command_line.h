// SPDX-License-Identifier: Apache-2.0
#pragma once

// Room for every word of the longest text split: a request's command line
// buffer holds at most 1023 bytes, and one-byte words with single blanks
// between them make 512 words of that. The vector always has one slot more,
// which stays null.
inline constexpr int MAX_COMMAND_WORDS = 512;

// The longest text (without its NUL) whose every word fits the vector.
inline constexpr int MAX_SPLIT_TEXT_LENGTH = 2 * MAX_COMMAND_WORDS - 1;

// Cuts `text` in place at white space (isspace in the "C" locale, no quoting)
// and returns one process-wide vector of MAX_COMMAND_WORDS + 1 slots: the words
// in order, then a null slot. A text of up to MAX_SPLIT_TEXT_LENGTH bytes
// loses no word; a longer one keeps its first MAX_COMMAND_WORDS. Not
// reentrant; every call overwrites the vector.
char** split_command_line(char* text);

// The "C" locale's isspace, spelled out so no locale can change it: what
// separates the words of a command line.
bool is_white_space(char c);
