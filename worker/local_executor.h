// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/unique_fd.h"

// The variable in an executor's environment (and so in its plugins') that
// holds its time-out in seconds.
inline constexpr char kCheckTimeoutVariable[] = "FASTPROBE_CHECK_TIMEOUT";

// One fastprobe executor that the worker started and feeds over pipes, the
// way a core does: it waits for the prompt "*", writes the four request lines
// and waits for the next prompt, which the executor writes only after the
// result file and its marker are complete. Both time-outs of the executor are
// the one `timeout` it was started with.
class LocalExecutor {
 public:
  // Starts `program` on `result_dir` in a process group of its own (so a
  // terminal's Ctrl-C reaches the worker, which finishes the running checks,
  // and not the executors) and waits up to `limit` for its first prompt.
  // Returns null with `error` set when it does not start or prompt.
  static std::unique_ptr<LocalExecutor> start(const std::string& program,
                                              const std::string& result_dir, int timeout,
                                              std::chrono::milliseconds limit,
                                              std::string* error);
  ~LocalExecutor();
  LocalExecutor(const LocalExecutor&) = delete;
  LocalExecutor& operator=(const LocalExecutor&) = delete;

  enum class RunEnd {
    kDone,      // prompted again: the result file is complete (or was lost)
    kNotTaken,  // the executor was gone (or talked out of turn) before the request,
                // or left without reading all of it
    kEnded,     // the executor went away after it was handed the request
    kStuck,     // no prompt within the limit
  };
  // Writes one request (four lines, each ending in a line feed) and waits up
  // to `limit` for the prompt that follows its result. An idle executor says
  // nothing: one whose output has ended or holds a byte before the request
  // is dead or was written to by somebody else, and is not handed the
  // request.
  RunEnd run(const std::string& request_lines, std::chrono::milliseconds limit);

  // As run, for a check that may take `timeout`, which can be shorter than
  // the executor's own. When it passes before the prompt, the executor gets
  // SIGALRM, as from its own alarm: it kills the check's process group and
  // writes its time-out result (with its own time-out in the text), and
  // `*alarmed` is set. The alarm is repeated each second, in case the first
  // came before the plugin started; without a prompt within `grace` of the
  // time-out the executor is kStuck.
  RunEnd run(const std::string& request_lines, std::chrono::milliseconds timeout,
             std::chrono::milliseconds grace, bool* alarmed);

  // The path of the one finished result file in the result directory (the
  // file whose ".ok" marker exists), when the directory holds that file, its
  // marker and nothing else. False otherwise, with `why` (if given) saying
  // what the directory holds.
  bool find_result(std::string* path, std::string* why = nullptr) const;

  // Ends the input and waits up to `limit` for the executor to leave; then
  // kills its process group and removes what is left in its directory, so
  // that no file of its outlives it. Idempotent.
  void stop(std::chrono::milliseconds limit);

  int timeout() const { return timeout_; }
  const std::string& result_dir() const { return result_dir_; }
  pid_t pid() const { return pid_; }

 private:
  LocalExecutor(pid_t pid, UniqueFd input, UniqueFd output, std::string result_dir, int timeout);
  bool wait_prompt(std::chrono::milliseconds limit, bool* ended);
  bool quiet_while_idle() const;
  // Writes the request; kDone when all of it went in.
  RunEnd hand_over(const std::string& request_lines);
  // How a run ends whose executor's output ended: kNotTaken when part of
  // the request was never read, kEnded otherwise.
  RunEnd ended() const;

  pid_t pid_;  // -1 once reaped
  UniqueFd input_;
  UniqueFd output_;
  std::string result_dir_;
  int timeout_;
};
