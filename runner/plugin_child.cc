#include "runner/plugin_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

#include "common/split_command_line.h"

namespace {

// Group first: once the user id is given up, the group id can no longer be.
void drop_root() {
  if (geteuid() != 0) return;
  if (setgid(getgid()) != 0 || setuid(getuid()) != 0) _exit(127);
}

// Standard input from /dev/null, standard output and error into the pipe.
// A source descriptor in the range 0..2 is first moved above it, so no dup2
// below overwrites a source before it is used (the executor may have been
// started with some of 0..2 closed, so the pipe can be fd 1). dup2 clears
// close-on-exec on the copies.
void wire_descriptors(const PluginLaunch& launch) {
  close(launch.read_fd);
  int output = launch.output_fd;
  int input = launch.input_fd;
  if (output < 3) output = fcntl(output, F_DUPFD_CLOEXEC, 3);
  if (input < 3) input = fcntl(input, F_DUPFD_CLOEXEC, 3);
  dup2(output, STDOUT_FILENO);
  dup2(output, STDERR_FILENO);
  dup2(input, STDIN_FILENO);
  // The shell path's child lives on beside the shell, so close-on-exec alone
  // would leave these open in it.
  close(output);
  close(input);
}

// The plugin must not start with the executor's handlers (a shell path child
// would run them) or with the signals the executor held back for the fork.
void restore_signals() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (const int signal_number : {SIGALRM, SIGINT, SIGQUIT, SIGTERM}) {
    sigaction(signal_number, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void limit_stack() {
  const rlimit limit{PLUGIN_STACK_LIMIT, PLUGIN_STACK_LIMIT};
  setrlimit(RLIMIT_STACK, &limit);
}

// The shell call's own wait status: a signal death (or a failed call, -1)
// becomes 127, anything else the shell's exit status.
[[noreturn]] void run_shell(const char* command_line) {
  const int status = std::system(command_line);
  if ((status & 0x7f) != 0) _exit(127);
  _exit((status >> 8) & 0xff);
}

[[noreturn]] void run_direct(char* command_line) {
  char** words = split_command_line(command_line);
  execv(words[0], words);
  _exit(127);
}

}  // namespace

void run_plugin_child(const PluginLaunch& launch) {
  drop_root();
  // Lead a group of its own, so a time-out can kill the plugin with all its
  // descendants.
  setpgid(0, 0);
  wire_descriptors(launch);
  restore_signals();
  limit_stack();
  if (launch.use_shell) run_shell(launch.command_line);
  run_direct(launch.command_line);
}
