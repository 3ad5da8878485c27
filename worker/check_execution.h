// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <string>

#include "worker/check_job.h"
#include "worker/check_result_message.h"
#include "worker/executor_pool.h"

// One job run on a local executor. Its result file stays on disk, beside
// the executors' directories, until the result has been accepted by the job
// server (finish_check_execution), so that nothing of a taken job is lost
// before.
struct CheckExecution {
  CheckResultMessage message;
  std::string result_path;  // empty when the executor left no result file
  // How long the check held its executor, from lease to return; zero when
  // it had none.
  std::chrono::steady_clock::duration executor_busy{};
};

// Runs `job` on an executor of `pool` with the job's time-out and turns the
// outcome into its result message, with `source` as the worker's name. A job
// that cannot run (no executor, a command line the executor cannot take, an
// executor that goes away or gives no result in time) still gets a result:
// return code 3 and a text that says what happened. An executor that does
// not answer within the time-out and a grace period counts as a time-out of
// the check and is replaced.
CheckExecution execute_check_job(const CheckJob& job, ExecutorPool& pool,
                                 const std::string& source);

// Removes the result file when the result is `done` with (accepted by the
// job server, or refused for good); else it stays for whoever looks into the
// result directory.
void finish_check_execution(CheckExecution& execution, bool done);

// Wall-clock seconds with microseconds.
double wall_clock_seconds();
