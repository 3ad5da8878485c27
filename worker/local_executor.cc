// SPDX-License-Identifier: Apache-2.0
#include "worker/local_executor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "protocol/result_file_format.h"
#include "worker/executor_registry.h"
#include "worker/private_directory.h"

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1000));
}

// A descriptor that turns readable when the child `pid` ends (pidfds are
// close-on-exec); invalid where the kernel has no pidfd_open (before 5.3).
UniqueFd open_pidfd(pid_t pid) {
  return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

// Reaps the child `pid` once it ends, waiting until `deadline` at most; true
// when it is reaped (by this call, or already by somebody else). Without a
// pidfd its end is looked for every few milliseconds.
bool reap_before(pid_t pid, const UniqueFd& end, Clock::time_point deadline, int* status) {
  for (;;) {
    const pid_t reaped = waitpid(pid, status, WNOHANG);
    if (reaped == pid || (reaped < 0 && errno == ECHILD)) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (end.valid()) {
      pollfd ended{end.get(), POLLIN, 0};
      // Its end, a signal or the deadline: look again.
      poll(&ended, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

// The executor starts clean: default dispositions and an empty mask (the
// worker blocks its stop signals and ignores SIGPIPE), only its two pipes
// and standard error. The capability the installed executor file carries is
// granted by the exec itself; nothing here raises or drops any.
// The worker's environment and the executor's time-out, which its plugins
// inherit: a plugin that outlives its executor is killed by the worker once
// this time-out and a grace have passed since the plugin started.
std::vector<std::string> executor_environment(int timeout) {
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::strncmp(*variable, kCheckTimeoutVariable, std::strlen(kCheckTimeoutVariable)) != 0 ||
        (*variable)[std::strlen(kCheckTimeoutVariable)] != '=') {
      variables.emplace_back(*variable);
    }
  }
  variables.push_back(std::string(kCheckTimeoutVariable) + "=" + std::to_string(timeout));
  return variables;
}

pid_t spawn_executor(const std::string& program, const std::string& result_dir, int timeout,
                     int input, int output, int* error_number) {
  const std::string seconds = std::to_string(timeout);
  std::vector<std::string> variables = executor_environment(timeout);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()),
                             const_cast<char*>(result_dir.c_str()),
                             const_cast<char*>(seconds.c_str()),
                             const_cast<char*>(seconds.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  // Gearmand connections and other executors' pipes stay behind, also those
  // another thread opens without close-on-exec at this very moment.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  // Started and registered at once: the reaper of orphaned plugins leaves
  // registered executors to their owner.
  {
    const auto guard = lock_executor_registry();
    *error_number =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    if (*error_number == 0) register_executor(pid, timeout);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return *error_number == 0 ? pid : -1;
}

}  // namespace

std::unique_ptr<LocalExecutor> LocalExecutor::start(const std::string& program,
                                                    const std::string& result_dir, int timeout,
                                                    std::chrono::milliseconds limit,
                                                    std::string* error) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  UniqueFd in_read(in[0]), in_write(in[1]);
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  UniqueFd out_read(out[0]), out_write(out[1]);
  int error_number = 0;
  const pid_t pid =
      spawn_executor(program, result_dir, timeout, in_read.get(), out_write.get(), &error_number);
  if (pid < 0) {
    *error = "cannot start " + program + ": " + std::strerror(error_number);
    return nullptr;
  }
  // The child's ends: held here they would hide the executor's end from us.
  in_read.reset();
  out_write.reset();
  std::unique_ptr<LocalExecutor> executor(new LocalExecutor(
      pid, std::move(in_write), std::move(out_read), result_dir, timeout));
  bool ended = false;
  if (!executor->wait_prompt(limit, &ended)) {
    *error = program + (ended ? " ended before its first prompt" : " gave no first prompt");
    return nullptr;
  }
  return executor;
}

LocalExecutor::LocalExecutor(pid_t pid, UniqueFd input, UniqueFd output, std::string result_dir,
                             int timeout)
    : pid_(pid),
      input_(std::move(input)),
      output_(std::move(output)),
      result_dir_(std::move(result_dir)),
      timeout_(timeout) {}

LocalExecutor::~LocalExecutor() { stop(std::chrono::milliseconds(2000)); }

bool LocalExecutor::wait_prompt(std::chrono::milliseconds limit, bool* ended) {
  const auto deadline = Clock::now() + limit;
  *ended = false;
  for (;;) {
    pollfd readable{output_.get(), POLLIN, 0};
    const int ready = poll(&readable, 1, remaining_ms(deadline));
    if (ready > 0) {
      char byte = 0;
      const ssize_t count = read(output_.get(), &byte, 1);
      if (count == 1 && byte == '*') return true;
      if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) {
        *ended = true;
        return false;
      }
    } else if (ready < 0 && errno != EINTR) {
      *ended = true;
      return false;
    }
    if (Clock::now() >= deadline) return false;
  }
}

// Between its prompt and the next request the executor writes nothing: its
// output is readable only when it has ended (an idle executor killed) or
// when somebody else wrote there (a plugin's process through its executor's
// descriptor).
bool LocalExecutor::quiet_while_idle() const {
  pollfd readable{output_.get(), POLLIN, 0};
  return poll(&readable, 1, 0) == 0;
}

LocalExecutor::RunEnd LocalExecutor::hand_over(const std::string& request_lines) {
  if (!quiet_while_idle()) return RunEnd::kNotTaken;
  size_t written = 0;
  while (written < request_lines.size()) {
    const ssize_t count =
        write(input_.get(), request_lines.data() + written, request_lines.size() - written);
    if (count < 0 && errno == EINTR) continue;
    // EPIPE (SIGPIPE is ignored by the worker): nobody reads the request.
    if (count <= 0) return written == 0 ? RunEnd::kNotTaken : RunEnd::kEnded;
    written += static_cast<size_t>(count);
  }
  return RunEnd::kDone;
}

// An executor killed while idle can still look alive when its request is
// written: its descriptors close only once it has left, which on a busy
// machine comes a while after the signal. Its output then ends with the
// request still lying in the pipe, never read: the check did not run, and
// may go to another executor. One that read the last byte of its request may
// have started the plugin.
LocalExecutor::RunEnd LocalExecutor::ended() const {
  int unread = 0;
  if (ioctl(input_.get(), FIONREAD, &unread) == 0 && unread > 0) return RunEnd::kNotTaken;
  return RunEnd::kEnded;
}

LocalExecutor::RunEnd LocalExecutor::run(const std::string& request_lines,
                                         std::chrono::milliseconds limit) {
  if (const RunEnd handed = hand_over(request_lines); handed != RunEnd::kDone) return handed;
  bool ended = false;
  if (wait_prompt(limit, &ended)) return RunEnd::kDone;
  return ended ? this->ended() : RunEnd::kStuck;
}

LocalExecutor::RunEnd LocalExecutor::run(const std::string& request_lines,
                                         std::chrono::milliseconds timeout,
                                         std::chrono::milliseconds grace, bool* alarmed) {
  *alarmed = false;
  if (const RunEnd handed = hand_over(request_lines); handed != RunEnd::kDone) return handed;
  bool ended = false;
  if (wait_prompt(timeout, &ended)) return RunEnd::kDone;
  if (ended) return this->ended();
  // The executor's alarm handler kills the running plugin's group and does
  // nothing when no plugin runs, so an alarm that comes while the executor
  // reads the request or writes the result changes nothing. The built-in
  // check ends its run with the report of what it has, as at its own
  // time-out.
  const auto give_up = Clock::now() + grace;
  for (;;) {
    kill(pid_, SIGALRM);
    *alarmed = true;
    const auto left = give_up - Clock::now();
    const auto step = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(1000),
        std::chrono::duration_cast<std::chrono::milliseconds>(left));
    if (step.count() <= 0) return RunEnd::kStuck;
    if (wait_prompt(step, &ended)) return RunEnd::kDone;
    if (ended) return this->ended();
  }
}

bool LocalExecutor::find_result(std::string* path, std::string* why) const {
  DIR* stream = opendir(result_dir_.c_str());
  if (stream == nullptr) {
    if (why != nullptr) *why = "cannot read " + result_dir_ + ": " + std::strerror(errno);
    return false;
  }
  // The executor's result file and its marker, nothing else.
  std::string file, marker;
  size_t entries = 0;
  while (const dirent* entry = readdir(stream)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    ++entries;
    if (is_result_name(name)) file = name;
    if (is_marker_name(name)) marker = name;
  }
  closedir(stream);
  const bool found = entries == 2 && !file.empty() && marker == file + kResultMarkerSuffix;
  if (found) {
    *path = result_dir_ + "/" + file;
  } else if (why != nullptr) {
    *why = entries == 0 ? "no result file"
                        : std::to_string(entries) + " files where one result and its marker belong";
  }
  return found;
}

void LocalExecutor::stop(std::chrono::milliseconds limit) {
  if (pid_ < 0) return;
  input_.reset();
  const UniqueFd end(open_pidfd(pid_));
  int status = 0;
  if (!reap_before(pid_, end, Clock::now() + limit, &status)) {
    // The executor passes SIGTERM on to its running plugin and leaves.
    kill(pid_, SIGTERM);
    if (!reap_before(pid_, end, Clock::now() + std::chrono::milliseconds(1000), &status)) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  unregister_executor(pid_);
  pid_ = -1;
  output_.reset();
  empty_directory(result_dir_);
}
