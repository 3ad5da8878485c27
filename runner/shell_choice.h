// SPDX-License-Identifier: Apache-2.0
#pragma once

// True when `command_line` must run through the system shell: its first
// character is not a slash, or it contains a double or single quote, '>',
// '<', ';' or '|'. Other characters a shell treats specially (&, $, `, *,
// parentheses, backslash) do not count: in a directly executed command they
// are ordinary word characters.
bool needs_shell(const char* command_line);
