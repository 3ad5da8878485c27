// SPDX-License-Identifier: Apache-2.0
#include "support/executor_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "protocol/request_format.h"

namespace {

// Writes to a child that has ended must fail with EPIPE, not kill the test.
// Children get the default back before exec.
const bool sigpipe_ignored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

[[noreturn]] void start_child(const ExecutorOptions& options, const char* path, char** argv,
                              char** envp, int input, int output, int error) {
  setpgid(0, 0);
  umask(options.umask);
  // Plugins that die of signals must leave no core files behind.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (options.open_file_limit != 0) {
    const rlimit limit{options.open_file_limit, options.open_file_limit};
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // dup2 clears close-on-exec on the copies; the pipes' own ends close at exec.
  dup2(input, 0);
  dup2(output, 1);
  dup2(error, 2);
  // Only what the core would hand over: no descriptor of the test runner.
  close_range(3, ~0U, 0);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    std::signal(signal_number, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(path, argv, envp);
  _exit(126);
}

}  // namespace

ExecutorProcess::ExecutorProcess(const ExecutorOptions& options) {
  (void)sigpipe_ignored;
  // Everything the child needs is built before the fork.
  std::vector<std::string> words = options.launcher;
  if (words.empty()) {
    words.push_back(options.argument0.empty() ? options.program : options.argument0);
  } else {
    words.push_back(options.program);
  }
  for (const auto& argument : options.arguments) words.push_back(argument);
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string path = options.launcher.empty() ? options.program : options.launcher[0];
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    for (const auto& extra : options.environment) {
      replaced |= text.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
    }
    if (!replaced) environment.push_back(text);
  }
  for (const auto& extra : options.environment) environment.push_back(extra);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) start_child(options, path.c_str(), argv.data(), envp.data(), in[0], out[1], err[1]);
  setpgid(pid_, pid_);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  input_fd_ = in[1];
  output_fd_ = out[0];
  error_fd_ = err[0];
}

ExecutorProcess::~ExecutorProcess() {
  if (input_fd_ >= 0) close(input_fd_);
  if (!wait_status_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (output_fd_ >= 0) close(output_fd_);
  if (error_fd_ >= 0) close(error_fd_);
}

bool ExecutorProcess::send(std::string_view text) {
  while (!text.empty()) {
    const ssize_t count = write(input_fd_, text.data(), text.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(count));
  }
  return true;
}

void ExecutorProcess::close_input() {
  if (input_fd_ >= 0) close(input_fd_);
  input_fd_ = -1;
}

void ExecutorProcess::collect(int ms) {
  pollfd fds[2] = {{output_fd_, POLLIN, 0}, {error_fd_, POLLIN, 0}};
  if (poll(fds, 2, ms) <= 0) return;
  char buffer[4096];
  for (auto& entry : fds) {
    if (entry.fd < 0 || (entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t count = read(entry.fd, buffer, sizeof buffer);
    if (count <= 0) {
      // End of file: stop polling this descriptor.
      int& fd = entry.fd == output_fd_ ? output_fd_ : error_fd_;
      close(fd);
      fd = -1;
      continue;
    }
    (entry.fd == output_fd_ ? output_ : error_output_).append(buffer, static_cast<size_t>(count));
  }
}

bool ExecutorProcess::wait_for_prompts(size_t count, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    size_t prompts = 0;
    for (char c : output_) prompts += c == '*';
    if (prompts >= count) return true;
    if (Clock::now() >= deadline || output_fd_ < 0) return false;
    collect(std::min(remaining_ms(deadline), 50));
  }
}

std::optional<int> ExecutorProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!wait_status_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      wait_status_ = status;
      break;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    if (output_fd_ >= 0 || error_fd_ >= 0) {
      collect(std::min(remaining_ms(deadline), 10));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Output written just before the end is still in the pipes.
  while (output_fd_ >= 0 || error_fd_ >= 0) collect(100);
  return wait_status_;
}

std::string format_request(const RequestLines& request) {
  return format_request_lines(request.host_name, request.service_description, request.latency,
                              request.command_line);
}

bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close_paren = line.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= line.size() ||
         line[close_paren + 2] == 'Z' || line[close_paren + 2] == 'X';
}

bool wait_process_ended(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!process_ended(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
