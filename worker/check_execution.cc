// SPDX-License-Identifier: Apache-2.0
#include "worker/check_execution.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "worker/executor_request.h"
#include "worker/private_directory.h"
#include "worker/worker_log.h"

namespace {

// Beyond the job's time-out, what an executor may take to kill the plugin's
// group, collect its output and write the result file.
constexpr int kGraceSeconds = 5;
// The longest time-out the worker runs a check with: a day. A job asking for
// more runs with this one (and is reported timed out after it), so that the
// worker's waits stay far from the range of its numbers.
constexpr int kLongestTimeout = ExecutorPool::kLongestTimeout;

CheckExecution failed_check(const CheckJob& job, double start, int return_code,
                            const std::string& output, const std::string& source) {
  ResultFileRecord record;
  record.host_name = job.host_name;
  record.service_description = job.service_description;
  record.has_service = !is_host_job(job);
  record.start_time = start;
  record.finish_time = wall_clock_seconds();
  record.return_code = return_code;
  record.output = output;
  CheckExecution execution;
  execution.message = make_check_result(job, record, source);
  return execution;
}

std::string job_name(const CheckJob& job) {
  return is_host_job(job) ? job.host_name : job.host_name + "/" + job.service_description;
}

}  // namespace

double wall_clock_seconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec / 1000) / 1e6;
}

namespace {

// The answer of an executor to the request `lines`: its one result file,
// written for this request. False with `why` set otherwise.
bool take_answer(const LocalExecutor& executor, const std::string& lines, std::string* path,
                 ResultFileRecord* record, std::string* why) {
  if (!executor.find_result(path, why)) return false;
  if (!read_result_file(*path, record, why)) return false;
  return answers_request(lines, *record, why);
}

// The request `lines` of `job` run on an executor of `pool`; `leased_at` is
// when the executor that ran it (or last tried to) was leased, untouched
// when none was. The executor goes back to the pool on return.
CheckExecution run_on_executor(const CheckJob& job, ExecutorPool& pool, const std::string& source,
                               const std::string& lines, double start,
                               std::chrono::steady_clock::time_point* leased_at) {
  std::string why;
  const int timeout = std::min(job.timeout, kLongestTimeout);
  ExecutorLease executor;
  LocalExecutor::RunEnd end = LocalExecutor::RunEnd::kNotTaken;
  bool alarmed = false;
  // A request that never reached a live executor is handed to another one:
  // the check has not run. Every executor that fails so leaves the pool, so
  // after as many tries as the pool holds executors (all of them idle and
  // dead, as after a kill of every idle one) a fresh one is started.
  const size_t hand_over_tries = pool.size() + 1;
  for (size_t tries = 0; end == LocalExecutor::RunEnd::kNotTaken && tries < hand_over_tries;
       ++tries) {
    executor = pool.acquire(timeout, &why);
    if (!executor) {
      log_line("check " + job_name(job) + " not run: no executor: " + why);
      return failed_check(job, start, 3, "(fastprobe-worker: no executor: " + why + ")\n", source);
    }
    *leased_at = std::chrono::steady_clock::now();
    // Whatever lies in an idle executor's directory was not written for
    // this request.
    if (const int stray = empty_directory(executor->result_dir()); stray > 0) {
      log_line("removed " + std::to_string(stray) + " file(s) that no check of executor " +
               std::to_string(executor->pid()) + " wrote from " + executor->result_dir());
    }
    end = executor->run(lines, std::chrono::seconds(timeout), std::chrono::seconds(kGraceSeconds),
                        &alarmed);
    if (end == LocalExecutor::RunEnd::kNotTaken) {
      log_line("check " + job_name(job) + ": idle executor " + std::to_string(executor->pid()) +
               " was gone or spoke out of turn before the request; replacing it");
      executor.retire();
      executor.end();  // before the next acquire, which may wait for it
    }
  }
  if (end == LocalExecutor::RunEnd::kNotTaken) {
    return failed_check(job, start, 3, "(fastprobe-worker: no executor took the check)\n", source);
  }
  if (end == LocalExecutor::RunEnd::kStuck) {
    log_line("check " + job_name(job) + ": executor " + std::to_string(executor->pid()) +
             " gave no result within " + std::to_string(timeout + kGraceSeconds) +
             " s; replacing it");
    executor.retire();
    return failed_check(job, start, 3, timed_out_text(timeout), source);
  }
  if (end == LocalExecutor::RunEnd::kEnded) {
    log_line("check " + job_name(job) + ": executor " + std::to_string(executor->pid()) +
             " went away during the check");
    executor.retire();
    return failed_check(job, start, 3, "(fastprobe executor went away during the check)\n",
                        source);
  }
  // A prompt without this request's result file: the prompt was not the
  // executor's (a plugin can write to its executor's output), or files were
  // planted beside it. The executor may still be running the check and would
  // answer the next request with this one's result: it is replaced.
  std::string path;
  ResultFileRecord record;
  if (!take_answer(*executor, lines, &path, &record, &why)) {
    log_line("check " + job_name(job) + ": executor " + std::to_string(executor->pid()) +
             " prompted without this check's result (" + why + "); replacing it");
    executor.retire();
    return failed_check(job, start, 3,
                        "(fastprobe executor answered without this check's result: " + why +
                            "; executor replaced)\n",
                        source);
  }
  // The executor ended the check at the job's time-out on the worker's
  // alarm; its text names its own, longer time-out.
  if (alarmed && is_timed_out_result(record.return_code, record.output)) {
    record.output = timed_out_text(timeout);
  }
  CheckExecution execution;
  execution.message = make_check_result(job, record, source);
  // The result file waits outside the executor's directory until its result
  // is accepted, and the executor is free for the next check at once. Should
  // the move fail, the executor is replaced and its file goes with it (the
  // result itself is already read).
  if (!set_aside_result(executor->result_dir(), path, &execution.result_path)) executor.retire();
  return execution;
}

}  // namespace

CheckExecution execute_check_job(const CheckJob& job, ExecutorPool& pool,
                                 const std::string& source) {
  const double start = wall_clock_seconds();
  std::string lines, why;
  if (!format_executor_request(job, new_request_ticket(), &lines, &why)) {
    log_line("check " + job_name(job) + " not run: " + why);
    return failed_check(job, start, 3, "(fastprobe-worker: " + why + ")\n", source);
  }
  std::chrono::steady_clock::time_point leased_at{};
  CheckExecution execution = run_on_executor(job, pool, source, lines, start, &leased_at);
  if (leased_at != std::chrono::steady_clock::time_point{}) {
    execution.executor_busy = std::chrono::steady_clock::now() - leased_at;
  }
  return execution;
}

void finish_check_execution(CheckExecution& execution, bool done) {
  if (done && !execution.result_path.empty()) unlink(execution.result_path.c_str());
}
