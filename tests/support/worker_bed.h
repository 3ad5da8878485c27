// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/executor_process.h"
#include "support/temp_dir.h"

// A port the kernel just had free on 127.0.0.1; 0 when it had none.
int free_port();

// A gearmand of the test's own on 127.0.0.1 and a free port, with its log and
// pid file in `dir`. It counts as started once its own process holds the
// listening socket (the kernel's socket table and its descriptors say so),
// never because some server answers on the port. Killed by its process id
// when the object goes.
class GearmanServer {
 public:
  explicit GearmanServer(const std::string& dir, int threads = 2);
  ~GearmanServer();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool running() const { return process_ != nullptr; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  // Kills the server (its queues are lost) and starts a new one on the same
  // port. False when the new one does not come up.
  void stop();
  bool start_again();

 private:
  bool start_on(int port);

  std::string dir_;
  int threads_;
  int port_ = 0;
  std::unique_ptr<ExecutorProcess> process_;
};

// A fastprobe-worker run by the test, with its own result directory and log
// file in `dir`, and the real executor. `extra` options go behind the
// standard ones.
class WorkerRun {
 public:
  WorkerRun(const std::string& dir, const std::string& name, const GearmanServer& server,
            int executors, const std::vector<std::string>& extra = {});
  // Stops the worker with SIGTERM (SIGKILL after a bounded wait) and kills
  // every process it left behind, by process id.
  ~WorkerRun();

  pid_t pid() const { return process_->pid(); }
  std::string log() const;
  const std::string& result_dir() const { return result_dir_; }
  const std::string& log_path() const { return log_path_; }

  // Waits up to `limit` until the log holds `count` lines containing `text`.
  bool wait_log(const std::string& text, size_t count, std::chrono::milliseconds limit) const;
  // Sends SIGTERM and waits for the exit; its status, or nothing.
  std::optional<int> stop(std::chrono::milliseconds limit);
  // SIGKILL to the worker alone, as a crash would end it; what it started
  // lives on and is killed when the object goes.
  void crash();

 private:
  std::string result_dir_;
  std::string log_path_;
  std::vector<pid_t> left_behind_;
  std::unique_ptr<ExecutorProcess> process_;
};

// Every process below `pid`, children first found first.
std::vector<pid_t> descendants_of(pid_t pid);

// Stops `pid` with SIGSTOP and waits up to `limit` until every thread of it
// has stopped: the signal is only sent when kill returns, and a thread still
// running may yet take a job or submit a result. False when it does not stop.
bool hold_process(pid_t pid, std::chrono::milliseconds limit);

// Runs the submitter's submit mode on `jobs` (job texts, see the submitter)
// with its `extra` arguments; true when every job went in.
bool submit_jobs(const GearmanServer& server, const std::string& jobs,
                 const std::vector<std::string>& extra = {});

// One result as the collector printed it: its keys in order, and by name.
struct CollectedResult {
  std::vector<std::string> keys;
  std::map<std::string, std::string> values;
  std::string line;
};

// Runs the collector on the result queue until `count` results came or
// `limit` passed, and returns what came.
std::vector<CollectedResult> collect_results(const GearmanServer& server, size_t count,
                                             std::chrono::milliseconds limit,
                                             const std::vector<std::string>& extra = {});

// gearmand's own counts for one queue (its text admin protocol "status"):
// the jobs it holds (waiting or running) and those running at a worker; -1
// each when it cannot be asked.
struct QueueStatus {
  long total = -1;
  long running = -1;
};
QueueStatus queue_status(const GearmanServer& server, const std::string& queue);

// A job text for the submitter.
std::string service_job(const std::string& host, const std::string& service,
                        const std::string& command, int timeout = 10);
std::string host_job(const std::string& host, const std::string& command, int timeout = 10);
