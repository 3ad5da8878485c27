// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Processes that the network test bed starts inside its namespaces. Every
// child gets SIGKILL when the test process dies (PR_SET_PDEATHSIG), so a
// crashed or interrupted test leaves none of them behind, and with them the
// bed's namespaces vanish.

// A descriptor closed when it goes out of scope.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept;
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { reset(); }

  int get() const { return fd_; }
  [[nodiscard]] int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;  // -1 when empty
};

// How to start a child: its namespace, identity and standard streams.
struct SpawnOptions {
  int netns_fd = -1;       // setns into this network namespace; -1 keeps the caller's
  bool new_netns = false;  // unshare a fresh network namespace instead
  uid_t run_as_uid = 0;    // with drop_privileges, real and effective user and group
  gid_t run_as_gid = 0;
  bool drop_privileges = false;
  bool pipe_stdin = false;        // otherwise /dev/null
  bool pipe_stdout = false;       // otherwise /dev/null
  bool stderr_to_stdout = false;  // otherwise /dev/null
};

// One child process; killed with SIGKILL and reaped when it goes out of
// scope unless it has been reaped already.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  // Starts argv[0], an absolute path. An empty argv starts a holder that
  // does nothing but wait for the end of its standard input (pipe_stdin).
  // Returns once the child has exec'd (or, for a holder, has entered its
  // namespace). False, with a reason in `error`, when that failed.
  bool start(const std::vector<std::string>& argv, const SpawnOptions& options, std::string& error);

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_.get(); }
  int stdout_fd() const { return stdout_.get(); }
  void close_stdin() { stdin_.reset(); }

  // Waits at most `timeout_ms` for the child to end. True when it ended;
  // `status` then holds its wait status.
  bool wait_exit(int timeout_ms, int* status = nullptr);
  // SIGKILL and reap; a no-op once the child is reaped.
  void kill_and_reap();
  bool running() const { return pid_ > 0; }

  // Reads standard output until end of file or `timeout_ms`; false on time-out.
  bool read_all_output(int timeout_ms, std::string& output);
  // Reads standard output up to and including the first line feed.
  bool read_line(int timeout_ms, std::string& line);

 private:
  pid_t pid_ = -1;  // -1 when none or reaped
  ScopedFd stdin_;
  ScopedFd stdout_;
};

struct CommandResult {
  bool finished = false;  // false: killed at the time-out
  int exit_code = -1;     // exit status, or -1 when it did not exit normally
  std::string output;     // standard output and standard error together
};

// Runs a command to its end (bounded by `timeout_ms`) in a namespace.
CommandResult run_command(const std::vector<std::string>& argv, int netns_fd, int timeout_ms,
                          const std::string& input = "");

// Milliseconds on the monotonic clock.
long long monotonic_ms();
