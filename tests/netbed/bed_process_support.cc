// SPDX-License-Identifier: Apache-2.0
#include "netbed/bed_process_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int ScopedFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void ScopedFd::reset(int fd) {
  int saved_errno = errno;
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  errno = saved_errno;
}

long long monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// Runs in the forked child: only async-signal-safe calls up to exec.
[[noreturn]] void exec_child(char* const* argv, const SpawnOptions& options, pid_t parent,
                             int stdin_read, int stdout_write, int report_write) {
  auto fail = [report_write](int step) {
    int value[2] = {step, errno};
    (void)!write(report_write, value, sizeof value);
    _exit(127);
  };
  // Dies with the test process; a parent gone before this line is caught by
  // the check after it.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(1);
  if (getppid() != parent) _exit(127);
  if (options.netns_fd >= 0 && setns(options.netns_fd, CLONE_NEWNET) != 0) fail(2);
  if (options.new_netns && unshare(CLONE_NEWNET) != 0) fail(2);
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) fail(3);
  int out = stdout_write >= 0 ? stdout_write : null_fd;
  if (dup2(stdin_read >= 0 ? stdin_read : null_fd, 0) < 0 || dup2(out, 1) < 0 ||
      dup2(options.stderr_to_stdout ? out : null_fd, 2) < 0) {
    fail(3);
  }
  if (options.drop_privileges) {
    if (setgroups(0, nullptr) != 0 ||
        setresgid(options.run_as_gid, options.run_as_gid, options.run_as_gid) != 0 ||
        setresuid(options.run_as_uid, options.run_as_uid, options.run_as_uid) != 0) {
      fail(4);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (argv[0] == nullptr) {
    // A namespace holder: ready now; lives until its lifeline closes.
    close(report_write);
    for (;;) {
      char byte;
      ssize_t n = read(0, &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) _exit(0);
    }
  }
  execv(argv[0], argv);
  fail(5);
  _exit(127);
}

const char* spawn_step_name(int step) {
  switch (step) {
    case 1:
      return "prctl";
    case 2:
      return "entering the network namespace";
    case 3:
      return "standard streams";
    case 4:
      return "privilege drop";
    default:
      return "exec";
  }
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

bool ChildProcess::start(const std::vector<std::string>& argv, const SpawnOptions& options,
                         std::string& error) {
  std::vector<char*> args;
  for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int report_pipe[2] = {-1, -1};
  if ((options.pipe_stdin && pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (options.pipe_stdout && pipe2(out_pipe, O_CLOEXEC) != 0) ||
      pipe2(report_pipe, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) {
      if (fd >= 0) close(fd);
    }
    return false;
  }
  ScopedFd in_read(in_pipe[0]), in_write(in_pipe[1]);
  ScopedFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  ScopedFd report_read(report_pipe[0]), report_write(report_pipe[1]);

  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    exec_child(args.data(), options, parent, in_read.get(), out_write.get(), report_write.get());
  }
  pid_ = pid;
  report_write.reset();
  in_read.reset();
  out_write.reset();
  stdin_ = std::move(in_write);
  stdout_ = std::move(out_read);

  // The report pipe closes at exec (close-on-exec) or carries the failed step.
  int failure[2] = {0, 0};
  ssize_t n;
  do {
    n = read(report_read.get(), failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    error = std::string(spawn_step_name(failure[0])) + " failed for " + argv[0] + ": " +
            std::strerror(failure[1]);
    kill_and_reap();
    return false;
  }
  return true;
}

bool ChildProcess::wait_exit(int timeout_ms, int* status) {
  if (pid_ <= 0) return true;
  long long end = monotonic_ms() + timeout_ms;
  for (;;) {
    int wait_status = 0;
    pid_t done = waitpid(pid_, &wait_status, WNOHANG);
    if (done == pid_ || (done < 0 && errno == ECHILD)) {
      pid_ = -1;
      if (status != nullptr) *status = wait_status;
      return true;
    }
    if (monotonic_ms() >= end) return false;
    usleep(2000);
  }
}

void ChildProcess::kill_and_reap() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // A killed child is reaped within moments; the bound only guards a hang.
  wait_exit(5000);
  pid_ = -1;
}

namespace {

// Appends what `fd` has until end of file, or `stop_at_line_feed` after the
// first line feed, or the deadline. True unless the deadline came first.
bool read_until(int fd, long long deadline, bool stop_at_line_feed, std::string& text) {
  if (fd < 0) return true;
  for (;;) {
    long long left = deadline - monotonic_ms();
    if (left <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char c[4096];
    ssize_t n = read(fd, c, stop_at_line_feed ? 1 : sizeof c);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !stop_at_line_feed;
    text.append(c, static_cast<size_t>(n));
    if (stop_at_line_feed && c[0] == '\n') return true;
  }
}

}  // namespace

bool ChildProcess::read_all_output(int timeout_ms, std::string& output) {
  return read_until(stdout_.get(), monotonic_ms() + timeout_ms, false, output);
}

bool ChildProcess::read_line(int timeout_ms, std::string& line) {
  return read_until(stdout_.get(), monotonic_ms() + timeout_ms, true, line);
}

CommandResult run_command(const std::vector<std::string>& argv, int netns_fd, int timeout_ms,
                          const std::string& input) {
  CommandResult result;
  SpawnOptions options;
  options.netns_fd = netns_fd;
  options.pipe_stdin = !input.empty();
  options.pipe_stdout = true;
  options.stderr_to_stdout = true;
  ChildProcess child;
  std::string error;
  if (!child.start(argv, options, error)) {
    result.output = error;
    return result;
  }
  long long deadline = monotonic_ms() + timeout_ms;
  if (!input.empty()) {
    // The inputs are small command batches that fit the pipe.
    (void)!write(child.stdin_fd(), input.data(), input.size());
    child.close_stdin();
  }
  bool complete = child.read_all_output(timeout_ms, result.output);
  int status = 0;
  long long left = deadline - monotonic_ms();
  if (complete && child.wait_exit(static_cast<int>(left > 0 ? left : 0), &status)) {
    result.finished = true;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    child.kill_and_reap();
  }
  return result;
}
