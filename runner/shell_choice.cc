// SPDX-License-Identifier: Apache-2.0
#include "runner/shell_choice.h"

#include <cstring>

bool needs_shell(const char* command_line) {
  return command_line[0] != '/' || std::strpbrk(command_line, "\"'><;|") != nullptr;
}
