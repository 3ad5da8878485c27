// SPDX-License-Identifier: Apache-2.0
#include "runner/plugin_spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/split_command_line.h"
#include "runner/check_records.h"
#include "runner/raw_syscall.h"
#include "runner/signal_dispatcher.h"

namespace {

// Everything the child reads, written by the executor before the spawn. The
// child shares this memory, so it must find all of it ready: it makes raw
// system calls on these values and nothing else.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  bool drop_root;
  uid_t uid;
  gid_t gid;
  int output_fd;
  int input_fd;
  bool hangup_ignored;  // SIGHUP was ignored when the executor started
};

// The kernel's own layout of a signal action (not the C library's).
struct KernelSignalAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

struct KernelLimit {
  uint64_t soft;
  uint64_t hard;
};

// The executor's handler (it must never run in the child, which shares the
// executor's memory) is on every executor signal (signal_dispatcher.h); the
// child puts each back to its default, SIGHUP to what the executor
// inherited. Besides, the signals the executor ignores or resets for itself.
// Every other disposition was inherited from the executor's caller and stays.
constexpr int kOwnSignalsToDefault[] = {SIGXFSZ, SIGCHLD};

constexpr KernelLimit kStackLimit{PLUGIN_STACK_LIMIT, PLUGIN_STACK_LIMIT};

ChildPlan plan;
// The direct path splits a copy, so the request's command line stays as it is.
char command_words[COMMAND_LINE_SIZE];
static_assert(sizeof command_words - 1 <= MAX_SPLIT_TEXT_LENGTH, "a word would be dropped");
char shell_name[] = "sh";
char shell_option[] = "-c";
char* shell_argv[4];
// The child's own stack: it runs beside the executor's frames, which it must
// not overwrite. Only a few hundred bytes of it are ever touched.
alignas(64) char child_stack[16384];

[[noreturn]] CHILD_SAFE void end_child(int status) {
  for (;;) raw_syscall(SYS_exit_group, status);
}

// Moves a descriptor out of 0..2 (the executor may have been started with
// some of those closed, so the pipe can be fd 1), so that no dup below
// overwrites a source before it is used.
CHILD_SAFE int above_standard(int fd) {
  if (fd > 2) return fd;
  const long moved = raw_syscall(SYS_fcntl, fd, F_DUPFD, 3);
  return moved < 0 ? fd : static_cast<int>(moved);
}

// Without close_range (kernels before 5.9), one by one up to the limit.
CHILD_SAFE void close_above_standard() {
  if (raw_syscall(SYS_close_range, 3, ~0U, 0) == 0) return;
  KernelLimit files{};
  if (raw_syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&files)) != 0) return;
  const uint64_t end = files.soft < 1048576 ? files.soft : 1048576;
  for (uint64_t fd = 3; fd < end; ++fd) raw_syscall(SYS_close, static_cast<long>(fd));
}

// Runs on child_stack with every signal blocked. Failures of the set-up
// calls after the drop of root are ignored: the command runs with what was
// set up.
CHILD_UNINSTRUMENTED int plugin_child(void* argument) {
  const ChildPlan& p = *static_cast<const ChildPlan*>(argument);
  // Group first: once the user id is given up, the group id can no longer be.
  // Every id is named, real, effective and saved: a child of a set-user-id
  // executor starts with the real user as its effective user (see
  // spawn_plugin) and root only as its saved one, which setuid would leave
  // until the exec. Setting all three to the real ids needs no privilege.
  if (p.drop_root && (raw_syscall(SYS_setresgid, p.gid, p.gid, p.gid) != 0 ||
                      raw_syscall(SYS_setresuid, p.uid, p.uid, p.uid) != 0)) {
    end_child(127);
  }
  // Lead a group of its own, so a time-out kills the plugin with all its
  // descendants.
  raw_syscall(SYS_setpgid, 0, 0);
  const int output = above_standard(p.output_fd);
  const int input = above_standard(p.input_fd);
  // dup3 leaves close-on-exec off on the copies.
  raw_syscall(SYS_dup3, output, STDOUT_FILENO, 0);
  raw_syscall(SYS_dup3, output, STDERR_FILENO, 0);
  raw_syscall(SYS_dup3, input, STDIN_FILENO, 0);
  close_above_standard();
  const KernelSignalAction default_action{};  // SIG_DFL, no flags
  const KernelSignalAction ignore_action{SIG_IGN, 0, nullptr, 0};
  for (const int signal_number : EXECUTOR_SIGNALS) {
    const bool ignore = signal_number == SIGHUP && p.hangup_ignored;
    raw_syscall(SYS_rt_sigaction, signal_number,
                reinterpret_cast<long>(ignore ? &ignore_action : &default_action), 0, sizeof(uint64_t));
  }
  for (const int signal_number : kOwnSignalsToDefault) {
    raw_syscall(SYS_rt_sigaction, signal_number, reinterpret_cast<long>(&default_action), 0,
                sizeof(uint64_t));
  }
  const uint64_t no_signals = 0;
  raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&no_signals), 0,
              sizeof(uint64_t));
  raw_syscall(SYS_prlimit64, 0, RLIMIT_STACK, reinterpret_cast<long>(&kStackLimit), 0);
  raw_syscall(SYS_execve, reinterpret_cast<long>(p.path), reinterpret_cast<long>(p.argv),
              reinterpret_cast<long>(p.envp));
  end_child(127);
}

void prepare_plan(const PluginLaunch& launch) {
  if (launch.use_shell) {
    shell_argv[0] = shell_name;
    shell_argv[1] = shell_option;
    shell_argv[2] = const_cast<char*>(launch.command_line);
    shell_argv[3] = nullptr;
    plan.path = "/bin/sh";
    plan.argv = shell_argv;
  } else {
    const size_t length = strnlen(launch.command_line, sizeof command_words - 1);
    std::memcpy(command_words, launch.command_line, length);
    command_words[length] = '\0';
    char** words = split_command_line(command_words);
    // Direct execution is chosen only for a line that starts with a slash,
    // so there is always a first word.
    plan.path = words[0] != nullptr ? words[0] : "";
    plan.argv = words;
  }
  plan.envp = environ;
  plan.drop_root = geteuid() == 0;
  plan.uid = getuid();
  plan.gid = getgid();
  plan.output_fd = launch.output_fd;
  plan.input_fd = launch.input_fd;
  plan.hangup_ignored = ignored_before_dispatcher(SIGHUP);
}

}  // namespace

pid_t spawn_plugin(const PluginLaunch& launch) {
  prepare_plan(launch);
  // No handler of the executor may run in the child before it has put the
  // defaults back; the child unblocks only then.
  sigset_t all;
  sigfillset(&all);
  sigset_t previous;
  sigprocmask(SIG_SETMASK, &all, &previous);
  // The kernel counts every process against its real user, but lets a
  // creator with root's capabilities past RLIMIT_NPROC. A set-user-id root
  // executor therefore creates the child as its real user, without them, so
  // that user's process limit refuses the start (EAGAIN) as it does for an
  // executor the user runs without root. Root stays the saved user, to be
  // taken back once clone returns; every signal is held meanwhile.
  const bool as_real_user = plan.drop_root && plan.uid != 0;
  pid_t pid = -1;
  if (!as_real_user || seteuid(plan.uid) == 0) {
    // CLONE_VFORK: the executor waits here until the child has exec'd or
    // ended, so the plan and the stack are free again when clone returns.
    pid = clone(plugin_child, child_stack + sizeof child_stack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                &plan);
  }
  const int clone_error = errno;
  // Cannot fail: the saved user id is root.
  if (as_real_user) (void)!seteuid(0);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  errno = clone_error;
  return pid;
}
