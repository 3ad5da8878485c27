// SPDX-License-Identifier: Apache-2.0
#include "runner/plugin_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "common/unique_fd.h"
#include "runner/signal_dispatcher.h"
#include "runner/plugin_spawn.h"
#include "runner/shell_choice.h"
#include "runner/wait_status.h"

volatile std::sig_atomic_t running_plugin_pid = 0;

namespace {

// Set by kill_timed_out_plugin once it has killed a plugin; cleared before
// each spawn.
volatile std::sig_atomic_t plugin_timed_out = 0;

void report_failure(CheckOutcome& outcome, const char* what, int error) {
  const char* description = strerrordesc_np(error);
  std::snprintf(outcome.output, sizeof outcome.output, "(%s: %s)\n", what,
                description != nullptr ? description : "Unknown error");
  outcome.return_code = 3;
}

sigset_t with_signal(sigset_t mask, int signal_number) {
  sigaddset(&mask, signal_number);
  return mask;
}

sigset_t without_signal(sigset_t mask, int signal_number) {
  sigdelset(&mask, signal_number);
  return mask;
}

sigset_t with_signals(sigset_t mask, const sigset_t& signals) {
  sigorset(&mask, &mask, &signals);
  return mask;
}

// Reads until end of file or until the time-out has fired. The first
// `capacity` bytes are kept; the rest is read and dropped, so a verbose plugin
// never meets a closed pipe and ends the way it meant to. SIGALRM is blocked
// by the caller and let in only while ppoll waits (with `wait_mask`), so the
// flag is always checked before the next wait and a time-out can never slip
// in between check and wait. A read error ends the reading like end of file.
size_t read_plugin_output(int fd, char* buffer, size_t capacity, const sigset_t& wait_mask) {
  char dropped[8192];
  size_t filled = 0;
  while (plugin_timed_out == 0) {
    pollfd readable{fd, POLLIN, 0};
    if (ppoll(&readable, 1, nullptr, &wait_mask) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const bool keeping = filled < capacity;
    const ssize_t count = keeping ? read(fd, buffer + filled, capacity - filled)
                                  : read(fd, dropped, sizeof dropped);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    if (keeping) filled += static_cast<size_t>(count);
  }
  return filled;
}

// Waits until the plugin has ended, without reaping it: as long as it is a
// zombie its id cannot be taken by another process, so a signal sent to it or
// its group now still reaches nothing but the plugin's own. Returns false only
// when there is nothing to wait for.
bool wait_plugin_end(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Reaps the plugin, which has ended already.
bool reap_plugin(pid_t pid, int* wait_status) {
  while (waitpid(pid, wait_status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

void run_plugin(char* command_line, int32_t timeout, CheckOutcome& outcome) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    report_failure(outcome, "Could not create pipe for plugin", errno);
    return;
  }
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  UniqueFd null_input(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_input.valid()) {
    report_failure(outcome, "Could not open /dev/null for plugin", errno);
    return;
  }
  const PluginLaunch launch{command_line, needs_shell(command_line), write_end.get(),
                            null_input.get()};

  // Spawning: the executor's signals wait across the spawn, so a SIGINT,
  // SIGQUIT or SIGTERM that comes before running_plugin_pid is set is
  // delivered right after, and so passed on to the plugin.
  const sigset_t executor_signals = executor_signal_set();
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &executor_signals, &previous);
  plugin_timed_out = 0;
  const pid_t pid = spawn_plugin(launch);
  const int fork_error = errno;
  write_end.reset();
  null_input.reset();
  if (pid < 0) {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    report_failure(outcome, "Could not fork plugin process", fork_error);
    return;
  }
  // The child has made itself a group leader before its exec; set here as
  // well, so a time-out could never find it in the executor's group even if
  // that step failed. It fails harmlessly on a child that has exec'd.
  setpgid(pid, pid);
  running_plugin_pid = pid;

  // Reading: the time-out waits between the reads and is let in only while
  // ppoll waits, under `waiting`.
  const sigset_t reading = with_signal(previous, SIGALRM);
  sigprocmask(SIG_SETMASK, &reading, nullptr);
  if (timeout != 0) alarm(static_cast<unsigned>(timeout));
  const sigset_t waiting = without_signal(previous, SIGALRM);
  const size_t length = read_plugin_output(read_end.get(), outcome.output, OUTPUT_SIZE - 1, waiting);
  outcome.output[length] = '\0';
  read_end.reset();

  // Waiting for the end: a plugin that closed its output but runs on is
  // still bound by the alarm; the handler's direct SIGKILL ends this wait
  // even when the plugin has left its group.
  sigprocmask(SIG_SETMASK, &waiting, nullptr);
  int wait_status = 0;
  bool reaped = wait_plugin_end(pid);
  int wait_error = reaped ? 0 : errno;
  // Reaping: from the reap until running_plugin_pid is cleared the id may be
  // reused, so no handler may act on it in between; what arrives meanwhile
  // waits and then finds 0.
  const sigset_t reaping = with_signals(previous, executor_signals);
  sigprocmask(SIG_SETMASK, &reaping, nullptr);
  if (reaped && !reap_plugin(pid, &wait_status)) {
    reaped = false;
    wait_error = errno;
  }
  running_plugin_pid = 0;
  alarm(0);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (!reaped) {
    report_failure(outcome, "Could not wait for plugin process", wait_error);
    return;
  }
  map_wait_status(launch.use_shell ? shell_wait_status(wait_status) : wait_status, timeout, outcome);
}

void kill_timed_out_plugin(int) {
  const int saved_errno = errno;
  const pid_t pid = running_plugin_pid;
  if (pid != 0) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    plugin_timed_out = 1;
  }
  errno = saved_errno;
}

void forward_signal_and_exit(int signal_number) {
  const pid_t pid = running_plugin_pid;
  if (pid != 0) {
    // The whole group, so a shell and the plugin it started (and their
    // children) stop too; the plugin itself as well, in case it left.
    kill(-pid, signal_number);
    kill(pid, signal_number);
  }
  _exit(0);
}

void install_signal_handlers() {
  // SIGHUP keeps what the executor inherited; a built-in run takes it while
  // it probes.
  install_signal_dispatcher({kill_timed_out_plugin, forward_signal_and_exit,
                             forward_signal_and_exit, forward_signal_and_exit, nullptr});
}
