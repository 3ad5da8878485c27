// SPDX-License-Identifier: Apache-2.0
#include "common/split_command_line.h"

bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

namespace {

char* command_words[MAX_COMMAND_WORDS + 1];

char* skip_white_space(char* position) {
  while (is_white_space(*position)) ++position;
  return position;
}

// Returns the word at the cursor (or null at the end of the text) and moves
// the cursor behind it, ending the word with a NUL in place.
char* next_word(char** cursor) {
  char* start = skip_white_space(*cursor);
  if (*start == '\0') {
    *cursor = start;
    return nullptr;
  }
  char* end = start;
  while (*end != '\0' && !is_white_space(*end)) ++end;
  if (*end != '\0') *end++ = '\0';
  *cursor = end;
  return start;
}

}  // namespace

char** split_command_line(char* text) {
  char* cursor = text;
  for (int slot = 0; slot < MAX_COMMAND_WORDS; ++slot) {
    command_words[slot] = next_word(&cursor);
    if (command_words[slot] == nullptr) break;
  }
  return command_words;
}
