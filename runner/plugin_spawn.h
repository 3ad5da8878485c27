// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

// What the caller hands over for one plugin start.
struct PluginLaunch {
  const char* command_line;  // line feed included; never changed
  bool use_shell;            // /bin/sh -c instead of executing the first word
  int output_fd;             // pipe write end: becomes standard output and error
  int input_fd;              // /dev/null: becomes standard input
};

// Starts the plugin in a child that borrows the executor's memory until it
// execs (nothing is copied), and returns the child's id once the exec has
// happened or the child has ended; -1 with errno set when no child could be
// made (EAGAIN beyond the real user's RLIMIT_NPROC, also when the executor
// is set-user-id root; an executor started by root has no such limit). The
// child drops root to the real user and group, leads a new process
// group, gets input_fd as 0 and output_fd as 1 and 2 and no other
// descriptor, the default disposition of every signal the executor handles
// or ignores itself, an empty mask and the 32 MiB stack limit, then execs
// the command's first word (the words split as split_command_line does) or
// /bin/sh -c with the whole command line. Exit status 127 when the drop of
// root or the exec fails. Every signal is held across the call; the
// caller's mask is back in force when it returns.
pid_t spawn_plugin(const PluginLaunch& launch);

// Stack size limit of every plugin, soft and hard.
inline constexpr long PLUGIN_STACK_LIMIT = 33554432;
