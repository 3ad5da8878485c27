// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How to start the executor (or any program) for a test.
struct ExecutorOptions {
  std::string program = FASTPROBE_BINARY;
  std::vector<std::string> arguments;  // after argument 0
  std::string argument0;               // defaults to `program`
  // Run through this command first (for example an id-changing launcher);
  // the launcher gets `program` and the arguments behind its own words.
  std::vector<std::string> launcher;
  mode_t umask = 022;
  rlim_t open_file_limit = 0;  // 0 keeps the inherited limit
  // "NAME=value" entries set on top of the test's own environment.
  std::vector<std::string> environment;
};

// A child process with its standard input, output and error on pipes, in a
// process group of its own. Every wait is bounded. The destructor kills what
// is still running (by its process group) and reaps it, also when a test fails.
class ExecutorProcess {
 public:
  explicit ExecutorProcess(const ExecutorOptions& options);
  ~ExecutorProcess();
  ExecutorProcess(const ExecutorProcess&) = delete;
  ExecutorProcess& operator=(const ExecutorProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of `text` to the child's standard input.
  bool send(std::string_view text);
  void close_input();

  // Reads standard output until it has received `count` bytes "*" in all, or
  // until `limit` has passed. True when the count was reached.
  bool wait_for_prompts(size_t count, std::chrono::milliseconds limit);

  // Waits up to `limit` for the child to end, collecting its output meanwhile.
  // Returns its wait status, or nothing when it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

  const std::string& output() const { return output_; }
  const std::string& error_output() const { return error_output_; }

 private:
  // Takes in what standard output and error have ready, waiting at most `ms`.
  void collect(int ms);

  pid_t pid_ = -1;
  int input_fd_ = -1;
  int output_fd_ = -1;
  int error_fd_ = -1;
  std::optional<int> wait_status_;
  std::string output_;
  std::string error_output_;
};

// One request as the core writes it; each field gets its line feed appended.
struct RequestLines {
  std::string host_name;
  std::string service_description;  // empty for a host check
  std::string latency;
  std::string command_line;
};
std::string format_request(const RequestLines& request);

// True when `pid` has ended (gone, or a zombie nobody reaped yet).
bool process_ended(pid_t pid);
// Polls process_ended for up to `limit`.
bool wait_process_ended(pid_t pid, std::chrono::milliseconds limit);
