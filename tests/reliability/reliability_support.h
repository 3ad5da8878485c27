// SPDX-License-Identifier: Apache-2.0
#pragma once

// Shared fixtures of the reliability tests: hostile plugin command lines,
// clean-up of processes a plugin leaves behind, a strict reader of result
// files, and snapshots of the executor's resources.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/executor_process.h"
#include "support/result_files.h"
#include "support/temp_dir.h"

// The hostile plugin's command line for `mode_and_arguments`.
std::string hostile(const std::string& mode_and_arguments);

// What the executor keeps of a hostile flood of 16383 bytes or more: its
// first 16383 bytes.
std::string flood_output();

// A file into which hostile plugins write the pids they leave behind. Every
// listed process still alive is killed (by pid) when the object goes.
class PidFile {
 public:
  PidFile();
  ~PidFile();
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;
  const std::string& path() const { return path_; }
  std::vector<pid_t> pids() const;
  // Waits up to `limit` until the file lists at least `count` pids.
  bool wait_for(size_t count, std::chrono::milliseconds limit) const;

 private:
  TempDir dir_;
  std::string path_;
};

// A result file read strictly: every line of the format in its order, the
// output line last, nothing behind it.
struct ParsedResult {
  bool complete = false;
  std::string why;  // what is wrong when not complete
  std::string host_name;
  bool has_service = false;
  std::string service_description;
  pid_t executor_pid = 0;
  int return_code = 0;
  std::string output;  // unescaped
};
ParsedResult parse_result(const std::string& content);

// Fails unless every marker in `dir` stands beside a complete result file.
// Result files without a marker are allowed (they are not taken up).
::testing::AssertionResult markers_only_on_complete_files(const std::string& dir);

// Every complete result in `dir` that has a marker, by host name (host names
// are unique in the tests that use it).
std::vector<ParsedResult> marked_results(const std::string& dir);

// What the executor holds at one moment.
struct ProcessSnapshot {
  int open_descriptors = -1;
  long resident_kib = -1;
  int children = 0;  // live and zombie
  int zombie_children = 0;
};
ProcessSnapshot snapshot_of(pid_t pid);
// The open descriptors of `pid` and what they name, one per line.
std::string describe_descriptors(pid_t pid);
// Waits up to `limit` until no live process is left in group `pgid`.
bool wait_group_empty(pid_t pgid, std::chrono::milliseconds limit);

// Every process whose process group is `pgid`.
std::vector<pid_t> processes_in_group(pid_t pgid);

// The executor in a network namespace of its own whose only way out is one
// end of a veth pair, with a fixed neighbour entry for 198.51.100.1: echo
// requests to it leave and are dropped by the other end, never answered and
// never refused, so a built-in run lasts until its deadline.
std::vector<std::string> silent_network_launcher();

// An executor on a fresh result directory with the given time-outs.
struct ExecutorFixture {
  // `launcher` runs first and is handed the executor's command line (for
  // example env, to set its working folder and environment).
  ExecutorFixture(int host_timeout, int service_timeout, std::vector<std::string> launcher = {});
  // Sends one service check named `host` and waits for its marker (the
  // count of markers in the directory reaching `marker_count`).
  bool serve(const std::string& host, const std::string& command, size_t marker_count,
             std::chrono::milliseconds limit);
  // The same as a host check: the plain requests around a hostile one go
  // this way, under the host time-out, so a loaded machine cannot time them out.
  bool serve_host(const std::string& host, const std::string& command, size_t marker_count,
                  std::chrono::milliseconds limit);
  ParsedResult result_for(const std::string& host) const;

  TempDir dir;
  std::unique_ptr<ExecutorProcess> executor;
};

using namespace std::chrono_literals;
