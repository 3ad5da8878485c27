#pragma once

// What the plugin child needs, all prepared before the fork, so that the
// child makes no allocation and no call that could take a lock the fork
// copied, up to the exec.
struct PluginLaunch {
  char* command_line;  // the child's copy; split in place for direct execution
  bool use_shell;      // run through system() instead of execv
  int output_fd;       // pipe write end: becomes standard output and error
  int input_fd;        // /dev/null: becomes standard input
  int read_fd;         // pipe read end: the parent's, closed in the child
};

// Sets up the child after the fork and runs the command: drops root to the
// real user and group, leads a new process group, wires the descriptors, puts
// the executor's signal dispositions and mask back, sets the 32 MiB stack
// limit, then runs the shell or execv. Ends with _exit, never returns; exit
// status 127 when the command cannot be run.
[[noreturn]] void run_plugin_child(const PluginLaunch& launch);

// Stack size limit of every plugin, soft and hard.
inline constexpr long PLUGIN_STACK_LIMIT = 33554432;
